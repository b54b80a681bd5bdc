// The private copy's place: a directory that nobody but root can change any
// part of the path of, found by walking its path from the root, and the
// copy's own directory in it.
#pragma once

#include <sys/stat.h>

#include "guard.h"

namespace broker {

// A directory that only root can change: owned by root, and neither its
// group nor others may write it. A sticky bit does not make up for a write
// bit: it only keeps writers from removing each other's entries, and any of
// them can still add one.
bool rootOnlyDirectory(const struct stat& st);

// The copy's own directory: root's, mode 0700 exactly (nobody else may even
// search it).
bool copyDirectory(const struct stat& st);

// Opens the directory at the absolute `path` by walking it from the root,
// each element opened relative to the one before without following a link
// (O_DIRECTORY | O_NOFOLLOW) and examined on its own descriptor, so that
// what is examined is what is opened: every directory from "/" down to
// `path` itself must be rootOnlyDirectory. The last one's descriptor;
// nothing when any of them fails, and when `path` is not absolute or has an
// empty, "." or ".." element. Once this holds, nobody but root can change
// what `path` names, nor what any name below it names, until root changes
// the chain. Plain system calls only (the watchdog walks it too).
zguard::fd openRootOnlyPath(const char* path);

// Removes every entry of the directory `dir` (files, and directories that
// are empty); true when it is empty then.
bool emptyDirectory(int dir);

}  // namespace broker
