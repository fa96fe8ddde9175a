#!/usr/bin/env python3
"""Checks a built Windows executable as a file: its PE headers, imports and resources.

usage: windows_files_test.py QUILLMAR_EXE x86|x64 QUILLMAR_ICO SHELL_ICO

objdump (binutils) reads the headers, the import table and the code (for the stack protector and
the checked calls, with the symbol table's names); wrestool and icotool (icoutils) read the
resources. The icon must be the one drawn into QUILLMAR_ICO. SHELL_ICO, which the setup installs
for the shell, must hold every size Windows shows, drawn from the same image.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from xml.etree import ElementTree

FORMATS = {"x86": "pei-i386", "x64": "pei-x86-64"}
# DLLs that every Windows has; anything else (libstdc++, libgcc, winpthread, libssp) would need
# shipping. ADVAPI32 is the stack protector's: libssp draws the guard's value from CryptGenRandom.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "comdlg32.dll", "shell32.dll", "ole32.dll",
               "msvcrt.dll", "advapi32.dll"}
# The calls the program is built on, each in its wide form: every path and text passes as UTF-16,
# and DLLs are limited to the system folder before any is loaded. Every file call takes the \\?\
# form that GetFullPathNameW gives, the output is moved into place by a rename of its open handle
# (SetFileInformationByHandle), kept through a hard link where its mark for deletion cannot be
# lifted, and handed off by ShellExecuteExW, which can be told to finish before the run ends.
REQUIRED_IMPORTS = {"GetOpenFileNameW", "MessageBoxW", "ShellExecuteExW", "GetTempPathW",
                    "CreateFileW", "SetFileInformationByHandle", "CreateHardLinkW",
                    "GetFullPathNameW", "FindFirstFileW", "_wfopen", "MultiByteToWideChar",
                    "WideCharToMultiByte", "SetDefaultDllDirectories", "SetDllDirectoryW",
                    "CoInitializeEx"}
# Their ANSI forms read and write names in the ANSI code page, which turns a name outside it into
# another one (best fit) or into question marks; MessageBoxA would show the Polish texts wrongly.
# ShellExecuteW returns before the hand-off may be complete, and a move by name (MoveFileExW)
# fails while a scanner holds the closed private file.
REFUSED_IMPORTS = {"GetOpenFileNameA", "MessageBoxA", "ShellExecuteA", "ShellExecuteExA",
                   "ShellExecuteW", "GetTempPathA", "CreateFileA", "MoveFileExA", "MoveFileA",
                   "MoveFileExW", "MoveFileW", "CreateHardLinkA", "FindFirstFileA", "DeleteFileA",
                   "GetFullPathNameA", "SetDllDirectoryA", "fopen", "_open", "remove", "rename",
                   "__getmainargs"}
# What libssp's set-up of the stack protector's guard imports: the value from CryptGenRandom, else
# read from /dev/urandom through _open, a fixed name in ASCII. The program's own code calls none.
STACK_PROTECTOR_IMPORTS = {"CryptAcquireContextA", "CryptGenRandom", "CryptReleaseContext",
                           "_open"}
# The loader's hardening: a relocatable image at a random address, no code run from data pages,
# and for 64 bits the whole address space for that randomness.
DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA = 0x40, 0x100, 0x20
HARDENING = {"x86": DYNAMIC_BASE | NX_COMPAT, "x64": DYNAMIC_BASE | NX_COMPAT | HIGH_ENTROPY_VA}
RELOCATIONS_STRIPPED = 0x1

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def tool(*command, text=True):
    """The tool's standard output; a missing tool or a failure ends the test as failed."""
    if not shutil.which(command[0]):
        sys.exit(f"FAIL: {command[0]} is not installed (scripts/test installs it)")
    result = subprocess.run(command, capture_output=True, text=text)
    if result.returncode != 0:
        sys.exit(f"FAIL: {' '.join(command)} exited with {result.returncode}: {result.stderr}")
    return result.stdout


def check_protection(exe, arch):
    """The stack protector and the checked calls, with their runtime (libssp) inside the program:
    its own functions call __stack_chk_fail, which the guard's check ends in, and a __*_chk form of
    a call whose buffer's size the compiler knew. objdump names them from the symbol table; 32-bit
    names carry one more leading underscore."""
    calls = set()
    caller = None
    for line in tool("objdump", "-d", exe).splitlines():
        function = re.match(r"[0-9a-f]+ <(.+)>:$", line)
        callee = re.search(r"\scall\s+[0-9a-f]+ <([^>+]+)>$", line)
        if function:
            caller = function.group(1)
        elif callee and caller:
            calls.add(tuple(name[1:] if arch == "x86" else name for name in (caller, callee.group(1))))
    runtime = {caller for caller, _ in calls if re.fullmatch(r"__\w+_chk|__stack_chk_fail_local",
                                                            caller)}
    own = {(caller, callee) for caller, callee in calls if caller not in runtime}
    protected = {caller for caller, callee in own if callee == "__stack_chk_fail"}
    check(protected, "no function calls __stack_chk_fail: no stack protector")
    checked = {callee for _, callee in own if re.fullmatch(r"__\w+_chk", callee)}
    check(checked, "no function calls a checked __*_chk form: no fortified calls")
    # The program's own functions: C++ names, and the C entry points.
    program = {caller for caller, _ in calls if caller.startswith("_Z") or caller in ("main", "wmain")}
    libssp_only = {callee for caller, callee in calls if caller in program and
                   callee.lstrip("_") in {name.lstrip("_") for name in STACK_PROTECTOR_IMPORTS}}
    check(not libssp_only, f"the program itself calls {sorted(libssp_only)}")
    defined = set(tool("nm", "--defined-only", exe).split())
    runtime_symbols = {"__stack_chk_guard", "__stack_chk_fail"} | checked
    if arch == "x86":
        runtime_symbols = {"_" + name for name in runtime_symbols}
    check(runtime_symbols <= defined,
          f"not linked into the program: {sorted(runtime_symbols - defined)}")
    return protected, checked


def check_headers(exe, arch):
    header = tool("objdump", "-f", exe)
    check(f"file format {FORMATS[arch]}" in header, f"not a {FORMATS[arch]} file:\n{header}")
    private = tool("objdump", "-p", exe)
    subsystem = [line.split() for line in private.splitlines() if line.startswith("Subsystem")]
    check(subsystem == [["Subsystem", "00000002", "(Windows", "GUI)"]],
          f"subsystem is not Windows GUI: {subsystem}")

    check_hardening(private, arch)

    dlls = set()
    functions = set()
    for line in private.splitlines():
        line = line.strip()
        if line.startswith("DLL Name:"):
            dlls.add(line.split(":", 1)[1].strip().lower())
        parts = line.split()
        # An imported function's row: address, hint and name, e.g. "105fc 657 MessageBoxW".
        if dlls and len(parts) == 3 and parts[1].isdigit():
            functions.add(parts[2])
    check(dlls == SYSTEM_DLLS, f"imported DLLs {sorted(dlls)}, expected {sorted(SYSTEM_DLLS)}")
    check(REQUIRED_IMPORTS <= functions, f"missing imports {sorted(REQUIRED_IMPORTS - functions)}")
    refused = REFUSED_IMPORTS - STACK_PROTECTOR_IMPORTS
    check(not refused & functions, f"imports {sorted(refused & functions)}")


def header_field(private, name):
    """A numeric field of objdump's PE header listing, such as "DllCharacteristics 00000160"."""
    values = [line.split()[1] for line in private.splitlines() if line.split()[:1] == [name]]
    if not check(len(values) == 1, f"objdump shows no single {name} field"):
        return 0
    return int(values[0], 16)


def check_hardening(private, arch):
    flags = header_field(private, "DllCharacteristics")
    check(flags & HARDENING[arch] == HARDENING[arch],
          f"DllCharacteristics {flags:#06x} lack {HARDENING[arch] & ~flags:#06x}")
    # A dynamic base needs the relocations that let the loader move the image.
    characteristics = header_field(private, "Characteristics")
    check(not characteristics & RELOCATIONS_STRIPPED,
          f"Characteristics {characteristics:#06x}: the relocations are stripped")


ASSEMBLY = "{urn:schemas-microsoft-com:asm.v1}"
SECURITY = "{urn:schemas-microsoft-com:asm.v3}"


def check_manifest(manifest):
    """The manifest asks to run as the invoker, so that Windows does not virtualise the 32-bit
    program's file writes (a write to a protected folder would land in the VirtualStore, and the
    editor be handed a file that is not there); and it holds nothing else, such as visual styles
    or a DPI setting, which would change how the windows look."""
    try:
        root = ElementTree.fromstring(manifest)
    except ElementTree.ParseError as error:
        check(False, f"the manifest is no XML: {error}")
        return
    check(root.tag == ASSEMBLY + "assembly" and root.get("manifestVersion") == "1.0",
          f"the manifest's root is {root.tag} {root.attrib}")
    path = [ASSEMBLY + "assembly", SECURITY + "trustInfo", SECURITY + "security",
            SECURITY + "requestedPrivileges", SECURITY + "requestedExecutionLevel"]
    elements = [(element.tag, dict(element.attrib)) for element in root.iter()]
    expected = [(tag, {}) for tag in path[:-1]] + [(path[-1], {"level": "asInvoker",
                                                               "uiAccess": "false"})]
    expected[0] = (path[0], {"manifestVersion": "1.0"})
    check(elements == expected, f"the manifest holds {elements}, expected {expected}")


def check_resources(exe, ico_path):
    listing = tool("wrestool", "-l", exe)
    resources = sorted(tuple(field.split("=")[1] for field in line.split()[:2])
                       for line in listing.splitlines())
    # Icon image 1 (type 3), icon group 106 (type 14) and manifest 1 (type 24), in one language
    # each, nothing else.
    if not check(resources == [("14", "106"), ("24", "1"), ("3", "1")],
                 f"resources are not exactly icon group 106, icon 1 and manifest 1:\n{listing}"):
        return
    check_manifest(tool("wrestool", "-x", "--raw", "-t24", "-n1", exe, text=False))

    group = tool("wrestool", "-x", "--raw", "-t14", "-n106", exe, text=False)
    check(len(group) == 6 + 14, f"icon group holds {len(group)} bytes, not one entry")
    reserved, kind, count = struct.unpack_from("<HHH", group)
    entry = struct.unpack_from("<BBBBHHIH", group, 6)
    width, height, colours, _, planes, bits, size, image_id = entry
    check((reserved, kind, count) == (0, 1, 1), f"icon group type {kind} with {count} images")
    check((width, height, colours, planes, bits, image_id) == (32, 32, 0, 1, 24, 1),
          f"group entry {width}x{height}, {planes} planes of {bits} bits, {colours} colours, "
          f"image {image_id}")

    image = tool("wrestool", "-x", "--raw", "-t3", "-n1", exe, text=False)
    header_size, bmp_width, bmp_height, bmp_planes, bmp_bits = struct.unpack_from("<IiiHH", image)
    # A 32x32 24-bit image followed by its 1-bit mask; the header counts both in the height.
    check((header_size, bmp_width, bmp_height, bmp_planes, bmp_bits) == (40, 32, 64, 1, 24),
          f"icon image header {header_size, bmp_width, bmp_height, bmp_planes, bmp_bits}")
    check(len(image) == 40 + 32 * 32 * 3 + 32 * 4 == size,
          f"icon image of {len(image)} bytes, group says {size}")
    with open(ico_path, "rb") as drawn:
        check(image == drawn.read()[22:], "the embedded image is not the one drawn in quillmar.ico")

    with tempfile.TemporaryDirectory() as folder:
        extracted = os.path.join(folder, "group106.ico")
        tool("wrestool", "-x", "-t14", "-n106", "-o", extracted, exe)
        icons = tool("icotool", "-l", extracted)
    check(icons.split() ==
          "--icon --index=1 --width=32 --height=32 --bit-depth=24 --palette-size=0".split(),
          f"icotool lists {icons!r}")


# The sizes at which Windows' shell shows a program's icon, at every display scale.
SHELL_SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def bitmap_pixels(image, size):
    """The rows, top first, of a 32-bit icon bitmap's (b, g, r, a) pixels."""
    colour = image[40:40 + size * size * 4]
    rows = [[tuple(colour[i:i + 4]) for i in range(start, start + size * 4, 4)]
            for start in range(0, len(colour), size * 4)]
    return rows[::-1]


def check_shell_icon(shell_ico, ico_path):
    """SHELL_ICO has one image of each shell size, 32-bit with its alpha, the 256-pixel one as
    PNG; its 32-pixel image is the program's own, and its 64-pixel one that image with each pixel
    made a square of four, as sharp as it."""
    listing = tool("icotool", "-l", shell_ico).split("\n")
    sizes = [re.search(r"--width=(\d+) --height=(\d+) --bit-depth=(\d+)", line).groups()
             for line in listing if line]
    check(sizes == [(str(size), str(size), "32") for size in SHELL_SIZES],
          f"{shell_ico} holds the images {sizes}, expected 32-bit ones of {SHELL_SIZES}")
    with open(shell_ico, "rb") as f:
        data = f.read()
    images = {}
    for index in range(struct.unpack_from("<H", data, 4)[0]):
        width, _, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        images[width or 256] = data[offset:offset + length]
    check(images.get(256, b"").startswith(PNG_SIGNATURE), "the 256-pixel image is no PNG")
    for size in SHELL_SIZES[:-1]:
        header = struct.unpack_from("<IiiHH", images.get(size, b"\0" * 16))
        check(header == (40, size, 2 * size, 1, 32), f"the {size}-pixel image's header is {header}")
    if failures:
        return
    with open(ico_path, "rb") as f:
        program = f.read()[22:]
    # The program's 32x32 image: 24-bit BGR rows bottom-up, then the mask, 1 for see-through.
    colour, mask = program[40:40 + 32 * 32 * 3], program[40 + 32 * 32 * 3:]
    drawn = [[None if mask[y * 4 + x // 8] >> (7 - x % 8) & 1 else tuple(colour[i:i + 3])
              for x, i in enumerate(range(y * 96, y * 96 + 96, 3))] for y in range(32)][::-1]
    shell_32 = bitmap_pixels(images[32], 32)
    seen = [[None if a == 0 else (b, g, r) for b, g, r, a in row] for row in shell_32]
    check(seen == drawn, "the 32-pixel image is not the program's icon")
    check(all(a in (0, 255) for row in shell_32 for *_, a in row), "the 32-pixel image is blurred")
    doubled = [[p for p in row for _ in (0, 1)] for row in shell_32 for _ in (0, 1)]
    check(bitmap_pixels(images[64], 64) == doubled,
          "the 64-pixel image is not the 32-pixel one with its pixels doubled")


def main():
    if len(sys.argv) != 5 or sys.argv[2] not in FORMATS:
        sys.exit(__doc__)
    exe, arch, ico_path, shell_ico = sys.argv[1:]
    check_headers(exe, arch)
    protected, checked = check_protection(exe, arch)
    check_resources(exe, ico_path)
    check_shell_icon(shell_ico, ico_path)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print(f"{exe}: {FORMATS[arch]}, Windows GUI, hardened, system DLLs and wide calls only, "
          f"{len(protected)} functions with the stack protector, checked calls {sorted(checked)}, "
          "icon group 106 with image 1, a manifest that runs it as the invoker; the shell's icon "
          f"at {SHELL_SIZES}")


if __name__ == "__main__":
    main()
