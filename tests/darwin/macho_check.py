#!/usr/bin/env python3
"""Checks the executables of the macOS cross build by their Mach-O load commands.

    tests/darwin/macho_check.py [--absent TEXT]... FILE...
    tests/darwin/macho_check.py --archive LIBRARY.a...

Each FILE must be a 64-bit arm64 Mach-O executable, position-independent,
built for macOS with deployment target 13.0 (LC_BUILD_VERSION), linking
libSystem and nothing but libSystem and libc++, binding each undefined
symbol to one of those libraries by name (two-level namespace, no lookup in
whatever is loaded), with no run-path or loader environment entries, and
with the ad-hoc signature that arm64 macOS needs to run it at all. No TEXT given with --absent (such as the build directory) may
occur in it. With --archive, each FILE is a static library whose every
object must be a 64-bit arm64 Mach-O object built for macOS with
deployment target 13.0. Prints one line per file; exits 1 when any check
fails.
"""
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_ARM64 = 0x0100000C
MH_EXECUTE = 2
MH_TWOLEVEL = 0x80
MH_FORCE_FLAT = 0x100
MH_PIE = 0x200000
LC_REQ_DYLD = 0x80000000
LC_SYMTAB = 0x2
LC_DYSYMTAB = 0xB
LC_CODE_SIGNATURE = 0x1D
LC_BUILD_VERSION = 0x32
LC_MAIN = 0x28 | LC_REQ_DYLD
LC_RPATH = 0x1C | LC_REQ_DYLD
LC_DYLD_ENVIRONMENT = 0x27
DYLIB_COMMANDS = {
    0x0C: "LC_LOAD_DYLIB",
    0x18 | LC_REQ_DYLD: "LC_LOAD_WEAK_DYLIB",
    0x1F | LC_REQ_DYLD: "LC_REEXPORT_DYLIB",
    0x20: "LC_LAZY_LOAD_DYLIB",
    0x23 | LC_REQ_DYLD: "LC_LOAD_UPWARD_DYLIB",
}
PLATFORM_MACOS = 1
MINOS = (13 << 16)  # 13.0.0, as xxxx.yy.zz in nibbles
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
ALLOWED_DYLIBS = {LIBSYSTEM, "/usr/lib/libc++.1.dylib"}
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2


def cstring(data, offset):
    end = data.index(b"\0", offset)
    return data[offset:end].decode("utf-8", "replace")


def adhoc_signed(data, offset, size):
    """True when the embedded signature's code directory is ad hoc."""
    blob = data[offset:offset + size]
    if len(blob) < 12:
        return False
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return False
    for i in range(count):
        _, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        if at + 16 <= len(blob):
            cd_magic, _, _, flags = struct.unpack_from(">IIII", blob, at)
            if cd_magic == CSMAGIC_CODEDIRECTORY:
                return bool(flags & CS_ADHOC)
    return False


def check(path, absent):
    """Returns (problems, summary) for one file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 32:
        return ["not a Mach-O file"], ""
    magic, cputype, _, filetype, ncmds, _, flags, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != MH_MAGIC_64:
        return ["not a 64-bit little-endian Mach-O file"], ""
    problems = []
    if cputype != CPU_TYPE_ARM64:
        problems.append(f"CPU type {cputype:#x}, not arm64")
    if filetype != MH_EXECUTE:
        problems.append(f"file type {filetype}, not an executable")
    if not flags & MH_PIE:
        problems.append("not position-independent (no MH_PIE)")
    if not flags & MH_TWOLEVEL or flags & MH_FORCE_FLAT:
        problems.append("not bound in the two-level namespace")
    dylibs, builds, has_main, signature, symtab, undefined = [], [], False, None, None, None
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd in DYLIB_COMMANDS:
            (name_at,) = struct.unpack_from("<I", data, offset + 8)
            dylibs.append(cstring(data, offset + name_at))
        elif cmd == LC_BUILD_VERSION:
            builds.append(struct.unpack_from("<II", data, offset + 8))
        elif cmd == LC_MAIN:
            has_main = True
        elif cmd == LC_SYMTAB:
            symtab = struct.unpack_from("<IIII", data, offset + 8)  # symoff, nsyms, stroff, strsize
        elif cmd == LC_DYSYMTAB:
            undefined = struct.unpack_from("<II", data, offset + 8 + 16)  # iundefsym, nundefsym
        elif cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", data, offset + 8)
        elif cmd == LC_RPATH:
            problems.append(f"run-path entry {cstring(data, offset + struct.unpack_from('<I', data, offset + 8)[0])}")
        elif cmd == LC_DYLD_ENVIRONMENT:
            problems.append("loader environment entry (LC_DYLD_ENVIRONMENT)")
        offset += size
    if builds != [(PLATFORM_MACOS, MINOS)]:
        shown = ", ".join(f"platform {p} minos {m >> 16}.{(m >> 8) & 0xFF}.{m & 0xFF}" for p, m in builds)
        problems.append(f"LC_BUILD_VERSION is [{shown}], not macOS with minos 13.0")
    if not has_main:
        problems.append("no entry point (LC_MAIN)")
    if LIBSYSTEM not in dylibs:
        problems.append("does not link libSystem")
    for name in dylibs:
        if name not in ALLOWED_DYLIBS:
            problems.append(f"links {name}")
    # Each undefined symbol names the library it comes from (an ordinal into
    # the libraries above); 0xfe and 0xff would mean a lookup at run time in
    # whatever is loaded.
    allowed_ordinals = {i + 1 for i, name in enumerate(dylibs) if name in ALLOWED_DYLIBS}
    bound = 0
    if symtab is None or undefined is None:
        problems.append("no symbol table")
    else:
        symoff, _, stroff, _ = symtab
        first, count = undefined
        for i in range(first, first + count):
            strx, _, _, desc, _ = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
            ordinal = (desc >> 8) & 0xFF
            if ordinal not in allowed_ordinals:
                problems.append(f"symbol {cstring(data, stroff + strx)} from library ordinal {ordinal:#x}")
            else:
                bound += 1
    if signature is None:
        problems.append("no code signature (arm64 macOS runs no unsigned code)")
    elif not adhoc_signed(data, *signature):
        problems.append("the code signature is not the linker's ad-hoc one")
    for text in absent:
        if text.encode() in data:
            problems.append(f"contains '{text}'")
    summary = (f"arm64 executable, PIE, macOS 13.0, links {' '.join(dylibs)} "
               f"({bound} imported symbols, each bound to its library), ad-hoc signature")
    return problems, summary


MH_OBJECT = 1


def archive_members(data):
    """(name, bytes) of each member of an ar archive but its symbol table."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    at = 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode("ascii", "replace").strip()
        size = int(header[48:58].decode("ascii").strip())
        body = data[at + 60:at + 60 + size]
        if name.startswith("#1/"):  # the BSD form: the name opens the member
            n = int(name[3:])
            name, body = body[:n].rstrip(b"\0").decode("utf-8", "replace"), body[n:]
        if not name.startswith(("__.SYMDEF", "/")) and name != "//":
            yield name, body
        at += 60 + size + (size & 1)


def check_archive(path):
    """Returns (problems, summary) for one static library."""
    with open(path, "rb") as f:
        data = f.read()
    problems, count = [], 0
    for name, body in archive_members(data):
        count += 1
        magic, cputype, _, filetype, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", body, 0)
        if magic != MH_MAGIC_64 or cputype != CPU_TYPE_ARM64 or filetype != MH_OBJECT:
            problems.append(f"{name} is not an arm64 Mach-O object")
            continue
        builds, offset = [], 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", body, offset)
            if cmd == LC_BUILD_VERSION:
                builds.append(struct.unpack_from("<II", body, offset + 8))
            offset += size
        if builds != [(PLATFORM_MACOS, MINOS)]:
            problems.append(f"{name} is not built for macOS 13.0")
    if count == 0:
        problems.append("no objects")
    return problems, f"{count} arm64 Mach-O objects for macOS 13.0"


def main(argv):
    absent, files, archives = [], [], False
    args = iter(argv)
    for a in args:
        if a == "--absent":
            absent.append(next(args))
        elif a == "--archive":
            archives = True
        else:
            files.append(a)
    if not files:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failed = False
    for path in files:
        try:
            problems, summary = check_archive(path) if archives else check(path, absent)
        except (OSError, ValueError, struct.error) as e:
            problems, summary = [f"unreadable: {e}"], ""
        if problems:
            failed = True
            print(f"macho: {path}: FAILED: " + "; ".join(problems))
        else:
            print(f"macho: {path}: {summary}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
