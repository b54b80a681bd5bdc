// <libproc.h> and <sys/proc_info.h>: the declarations the broker uses, from
// their public documentation, for the syntax check only.
#pragma once

#include <stdint.h>
#include <sys/param.h>
#include <sys/types.h>

// With this flavor proc_pidinfo fills the buffer with an array of proc_fdinfo and ignores arg.
// Each entry takes 8 bytes, so a result of 64 means 8 descriptors.
#define PROC_PIDLISTFDS 1
// Here arg is an address in the target process, and the buffer receives one
// proc_regionwithpathinfo.
#define PROC_PIDREGIONPATHINFO 8

struct proc_fdinfo {
  int32_t proc_fd;
  uint32_t proc_fdtype;
};

// The fields pack without padding: four 32-bit values put pri_offset at byte 16, and fourteen more
// after it put pri_address at 80, for 96 bytes in total.
struct proc_regioninfo {
  uint32_t pri_protection;
  uint32_t pri_max_protection;
  uint32_t pri_inheritance;
  uint32_t pri_flags;
  uint64_t pri_offset;
  uint32_t pri_behavior;
  uint32_t pri_user_wired_count;
  uint32_t pri_user_tag;
  uint32_t pri_pages_resident;
  uint32_t pri_pages_shared_now_private;
  uint32_t pri_pages_swapped_out;
  uint32_t pri_pages_dirtied;
  uint32_t pri_ref_count;
  uint32_t pri_shadow_depth;
  uint32_t pri_share_mode;
  uint32_t pri_private_pages_resident;
  uint32_t pri_shared_pages_resident;
  uint32_t pri_obj_id;
  uint32_t pri_depth;
  // Start of the region found; adding pri_size gives the arg for the next lookup, so 0x1000 plus
  // 0x4000 continues at 0x5000.
  uint64_t pri_address;
  uint64_t pri_size;
};

struct vinfo_stat {
  uint32_t vst_dev;
  uint16_t vst_mode;
  uint16_t vst_nlink;
  uint64_t vst_ino;
  uint32_t vst_uid;
  uint32_t vst_gid;
  int64_t vst_atime, vst_atimensec, vst_mtime, vst_mtimensec, vst_ctime, vst_ctimensec;
  int64_t vst_birthtime, vst_birthtimensec;
  int64_t vst_size;
  int64_t vst_blocks;
  int32_t vst_blksize;
  uint32_t vst_flags;
  uint32_t vst_gen;
  uint32_t vst_rdev;
  int64_t vst_qspare[2];
};

struct vnode_info {
  struct vinfo_stat vi_stat;
  int vi_type;
  int vi_pad;
  int32_t vi_fsid[2];
};

struct vnode_info_path {
  struct vnode_info vip_vi;
  // The array's size includes the terminating NUL.
  char vip_path[MAXPATHLEN];
};

struct proc_regionwithpathinfo {
  struct proc_regioninfo prp_prinfo;
  struct vnode_info_path prp_vip;
};

// Returns the number of bytes written to buffer, zero or less on failure, so a result shorter than
// the flavor's struct holds no complete record.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);

// The Linux struct stat used by the check names the change time st_ctim.
#define st_ctimespec st_ctim
