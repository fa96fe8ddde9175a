#!/usr/bin/env python3
"""Checks a built Windows executable as a file: its PE headers, imports and resources.

usage: windows_files_test.py QUILLMAR_EXE x86|x64 QUILLMAR_ICO SHELL_ICO [unittest options]

objdump (binutils) reads the headers, the import table and the code (for the stack protector and
the checked calls, with the symbol table's names); wrestool and icotool (icoutils) read the
resources: the icon, which must be the one drawn into QUILLMAR_ICO, and the manifest. SHELL_ICO,
which the setup installs for the shell, must hold every size Windows shows, drawn from the same
image.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

from harness import read
from test_support import main, requires

TOOLS = ["objdump", "nm", "wrestool", "icotool"]
MISSING = [name for name in TOOLS if not shutil.which(name)]
MISSING_REASON = f"{', '.join(MISSING)} not installed (scripts/test installs them)"
EXE = ARCH = ICO = SHELL_ICO = ""

FORMATS = {"x86": "pei-i386", "x64": "pei-x86-64"}
# DLLs that every Windows has; anything else (libstdc++, libgcc, winpthread, libssp) would need
# shipping. ADVAPI32 is the stack protector's: libssp draws the guard's value from CryptGenRandom.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "comdlg32.dll", "shell32.dll", "ole32.dll",
               "msvcrt.dll", "advapi32.dll"}
# The calls the program is built on, each in its wide form: every path and text passes as UTF-16,
# and DLLs are limited to the system folder before any is loaded. Every file call takes the \\?\
# form that GetFullPathNameW gives, the output is moved into place by a rename of its open handle
# (SetFileInformationByHandle), which also sets and lifts its mark for deletion, and handed off by
# ShellExecuteExW, which can be told to finish before the run ends.
REQUIRED_IMPORTS = {"GetOpenFileNameW", "MessageBoxW", "ShellExecuteExW", "GetTempPathW",
                    "CreateFileW", "SetFileInformationByHandle", "GetFullPathNameW", "FindFirstFileW", "_wfopen", "MultiByteToWideChar",
                    "WideCharToMultiByte", "SetDefaultDllDirectories", "SetDllDirectoryW",
                    "CoInitializeEx"}
# Their ANSI forms read and write names in the ANSI code page, which turns a name outside it into
# another one (best fit) or into question marks; MessageBoxA would show the Polish texts wrongly.
# ShellExecuteW returns before the hand-off may be complete, and a move by name (MoveFileExW)
# fails while a scanner holds the closed private file; a hard link would be a second name of the
# private file, which a run killed before it is marked would leave.
REFUSED_IMPORTS = {"GetOpenFileNameA", "MessageBoxA", "ShellExecuteA", "ShellExecuteExA",
                   "ShellExecuteW", "GetTempPathA", "CreateFileA", "MoveFileExA", "MoveFileA",
                   "MoveFileExW", "MoveFileW", "CreateHardLinkA", "CreateHardLinkW", "FindFirstFileA", "DeleteFileA",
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

ASSEMBLY = "{urn:schemas-microsoft-com:asm.v1}"
SECURITY = "{urn:schemas-microsoft-com:asm.v3}"


def tool(*command, text=True):
    """The tool's standard output; a failure fails the case."""
    result = subprocess.run(command, capture_output=True, text=text)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} exited with {result.returncode}: "
                             f"{result.stderr}")
    return result.stdout


@requires(not MISSING, MISSING_REASON)
class Headers(unittest.TestCase):
    """The PE headers and the import table, as objdump shows them."""

    @classmethod
    def setUpClass(cls):
        cls.private = tool("objdump", "-p", EXE)

    def header_field(self, name):
        """A numeric field of objdump's PE header listing, such as "DllCharacteristics
        00000160"."""
        values = [line.split()[1] for line in self.private.splitlines()
                  if line.split()[:1] == [name]]
        self.assertEqual(len(values), 1, f"objdump shows no single {name} field")
        return int(values[0], 16)

    def test_format_and_subsystem(self):
        """A PE file for the architecture, of the Windows GUI subsystem."""
        header = tool("objdump", "-f", EXE)
        self.assertIn(f"file format {FORMATS[ARCH]}", header)
        subsystem = [line.split() for line in self.private.splitlines()
                     if line.startswith("Subsystem")]
        self.assertEqual(subsystem, [["Subsystem", "00000002", "(Windows", "GUI)"]])

    def test_loader_hardening(self):
        """A dynamic base, NX compatibility and for x64 high-entropy addresses, with the
        relocations that let the loader move the image."""
        flags = self.header_field("DllCharacteristics")
        self.assertEqual(flags & HARDENING[ARCH], HARDENING[ARCH],
                         f"DllCharacteristics {flags:#06x} lack {HARDENING[ARCH] & ~flags:#06x}")
        characteristics = self.header_field("Characteristics")
        self.assertFalse(characteristics & RELOCATIONS_STRIPPED,
                         f"Characteristics {characteristics:#06x}: the relocations are stripped")

    def test_imports(self):
        """System DLLs alone, every call the program is built on in its wide form, and none of
        the refused ones."""
        dlls = set()
        functions = set()
        # A DLL's name is followed by a line naming its rows' columns, which binutils changed
        # (2.40: "vma:  Hint/Ord Member-Name Bound-To", 2.43: "vma:  Ordinal  Hint  Member-Name
        # Bound-To"); each function's name is read from the column so named, up to a blank line.
        lines = self.private.splitlines()
        name_column = None
        for previous, line in zip([""] + lines, lines):
            parts = line.split()
            if line.strip().startswith("DLL Name:"):
                dlls.add(line.split(":", 1)[1].strip().lower())
            elif previous.strip().startswith("DLL Name:"):
                self.assertIn("Member-Name", parts, f"objdump's columns: {line}")
                name_column = parts.index("Member-Name")
            elif not parts:
                name_column = None
            elif name_column is not None:
                self.assertGreater(len(parts), name_column, f"an import without a name: {line}")
                functions.add(parts[name_column])
        self.assertEqual(dlls, SYSTEM_DLLS)
        self.assertEqual(REQUIRED_IMPORTS - functions, set(), "missing imports")
        self.assertEqual((REFUSED_IMPORTS - STACK_PROTECTOR_IMPORTS) & functions, set(),
                         "refused imports")


@requires(not MISSING, MISSING_REASON)
class Protection(unittest.TestCase):
    """The stack protector and the checked calls, with their runtime (libssp) inside the program.
    objdump names the calls from the symbol table; 32-bit names carry one more leading
    underscore."""

    @classmethod
    def setUpClass(cls):
        calls = set()
        caller = None
        for line in tool("objdump", "-d", EXE).splitlines():
            function = re.match(r"[0-9a-f]+ <(.+)>:$", line)
            callee = re.search(r"\scall\s+[0-9a-f]+ <([^>+]+)>$", line)
            if function:
                caller = function.group(1)
            elif callee and caller:
                calls.add(tuple(name[1:] if ARCH == "x86" else name
                                for name in (caller, callee.group(1))))
        runtime = {caller for caller, _ in calls
                   if re.fullmatch(r"__\w+_chk|__stack_chk_fail_local", caller)}
        cls.calls = calls
        # The calls made outside the runtime's own functions.
        cls.own = {(caller, callee) for caller, callee in calls if caller not in runtime}
        cls.checked = {callee for _, callee in cls.own if re.fullmatch(r"__\w+_chk", callee)}

    def test_stack_protector(self):
        """Functions of the program call __stack_chk_fail, which the guard's check ends in."""
        protected = {caller for caller, callee in self.own if callee == "__stack_chk_fail"}
        self.assertTrue(protected, "no function calls __stack_chk_fail: no stack protector")

    def test_checked_calls(self):
        """Functions of the program call a __*_chk form of a call whose buffer's size the
        compiler knew."""
        self.assertTrue(self.checked, "no function calls a checked __*_chk form")

    def test_program_calls_nothing_of_the_guard_set_up(self):
        """The program's own functions (C++ names, and the C entry points) call none of what
        libssp's set-up of the guard imports."""
        program = {caller for caller, _ in self.calls
                   if caller.startswith("_Z") or caller in ("main", "wmain")}
        guard_imports = {name.lstrip("_") for name in STACK_PROTECTOR_IMPORTS}
        called = {callee for caller, callee in self.calls
                  if caller in program and callee.lstrip("_") in guard_imports}
        self.assertEqual(called, set(), "the program itself calls them")

    def test_runtime_linked_in(self):
        """The guard, its failure and the checked forms called are defined in the program."""
        defined = set(tool("nm", "--defined-only", EXE).split())
        runtime_symbols = {"__stack_chk_guard", "__stack_chk_fail"} | self.checked
        if ARCH == "x86":
            runtime_symbols = {"_" + name for name in runtime_symbols}
        self.assertEqual(runtime_symbols - defined, set(), "not linked into the program")


@requires(not MISSING, MISSING_REASON)
class Resources(unittest.TestCase):
    """The resource table: the icon and the manifest, nothing else."""

    def resource(self, kind, number):
        return tool("wrestool", "-x", "--raw", f"-t{kind}", f"-n{number}", EXE, text=False)

    def test_only_icon_and_manifest(self):
        """Icon image 1 (type 3), icon group 106 (type 14) and manifest 1 (type 24), in one
        language each, nothing else."""
        listing = tool("wrestool", "-l", EXE)
        resources = sorted(tuple(field.split("=")[1] for field in line.split()[:2])
                           for line in listing.splitlines())
        self.assertEqual(resources, [("14", "106"), ("24", "1"), ("3", "1")], listing)

    def test_manifest(self):
        """The manifest asks to run as the invoker, so that Windows does not virtualise the 32-bit
        program's file writes (a write to a protected folder would land in the VirtualStore, and
        the editor be handed a file that is not there); and it holds nothing else, such as visual
        styles or a DPI setting, which would change how the windows look."""
        root = ElementTree.fromstring(self.resource(24, 1))
        path = [ASSEMBLY + "assembly", SECURITY + "trustInfo", SECURITY + "security",
                SECURITY + "requestedPrivileges", SECURITY + "requestedExecutionLevel"]
        elements = [(element.tag, dict(element.attrib)) for element in root.iter()]
        expected = [(tag, {}) for tag in path[:-1]] + [(path[-1], {"level": "asInvoker",
                                                                   "uiAccess": "false"})]
        expected[0] = (path[0], {"manifestVersion": "1.0"})
        self.assertEqual(elements, expected)

    def test_icon(self):
        """Icon group 106 holds one entry, image 1: the 32x32 24-bit image drawn into
        QUILLMAR_ICO with its 1-bit mask, as icotool lists it too."""
        group = self.resource(14, 106)
        self.assertEqual(len(group), 6 + 14, "the icon group is not one entry")
        self.assertEqual(struct.unpack_from("<HHH", group), (0, 1, 1), "icon group type, count")
        width, height, colours, _, planes, bits, size, image_id = struct.unpack_from(
            "<BBBBHHIH", group, 6)
        self.assertEqual((width, height, colours, planes, bits, image_id), (32, 32, 0, 1, 24, 1),
                         "group entry: width, height, colours, planes, bits, image")
        image = self.resource(3, 1)
        # A 32x32 24-bit image followed by its 1-bit mask; the header counts both in the height.
        self.assertEqual(struct.unpack_from("<IiiHH", image), (40, 32, 64, 1, 24),
                         "icon image header")
        self.assertEqual((len(image), size), (40 + 32 * 32 * 3 + 32 * 4,) * 2,
                         "icon image size, and the size the group gives")
        self.assertTrue(image == read(ICO)[22:],
                        "the embedded image is not the one drawn in quillmar.ico")
        with tempfile.TemporaryDirectory() as folder:
            extracted = os.path.join(folder, "group106.ico")
            tool("wrestool", "-x", "-t14", "-n106", "-o", extracted, EXE)
            icons = tool("icotool", "-l", extracted)
        self.assertEqual(
            icons.split(),
            "--icon --index=1 --width=32 --height=32 --bit-depth=24 --palette-size=0".split())

# The sizes at which Windows' shell shows a program's icon, at every display scale.
SHELL_SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def bitmap_pixels(image, size):
    """The rows, top first, of a 32-bit icon bitmap's (b, g, r, a) pixels."""
    colour = image[40:40 + size * size * 4]
    rows = [[tuple(colour[i:i + 4]) for i in range(start, start + size * 4, 4)]
            for start in range(0, len(colour), size * 4)]
    return rows[::-1]


@requires(not MISSING, MISSING_REASON)
class ShellIcon(unittest.TestCase):
    """SHELL_ICO has one image of each shell size, 32-bit with its alpha, the 256-pixel one as
    PNG; its 32-pixel image is the program's own, and its 64-pixel one that image with each pixel
    made a square of four, as sharp as it."""

    @classmethod
    def setUpClass(cls):
        data = read(SHELL_ICO)
        cls.images = {}
        for index in range(struct.unpack_from("<H", data, 4)[0]):
            width, _, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", data,
                                                                      6 + 16 * index)
            cls.images[width or 256] = data[offset:offset + length]

    def test_sizes(self):
        """One 32-bit image of each shell size, as icotool lists them."""
        listing = tool("icotool", "-l", SHELL_ICO).split("\n")
        sizes = [re.search(r"--width=(\d+) --height=(\d+) --bit-depth=(\d+)", line).groups()
                 for line in listing if line]
        self.assertEqual(sizes, [(str(size), str(size), "32") for size in SHELL_SIZES])

    def test_formats(self):
        """The 256-pixel image is PNG, every other one a 32-bit bitmap of its size."""
        self.assertTrue(self.images.get(256, b"").startswith(PNG_SIGNATURE),
                        "the 256-pixel image is no PNG")
        for size in SHELL_SIZES[:-1]:
            header = struct.unpack_from("<IiiHH", self.images.get(size, b"\0" * 16))
            self.assertEqual(header, (40, size, 2 * size, 1, 32), f"the {size}-pixel header")

    def test_drawn_from_the_program_icon(self):
        """The 32-pixel image is the program's icon, not blurred, and the 64-pixel one is it
        with its pixels doubled."""
        program = read(ICO)[22:]
        # The program's 32x32 image: 24-bit BGR rows bottom-up, then the mask, 1 for see-through.
        colour, mask = program[40:40 + 32 * 32 * 3], program[40 + 32 * 32 * 3:]
        drawn = [[None if mask[y * 4 + x // 8] >> (7 - x % 8) & 1 else tuple(colour[i:i + 3])
                  for x, i in enumerate(range(y * 96, y * 96 + 96, 3))] for y in range(32)][::-1]
        shell_32 = bitmap_pixels(self.images[32], 32)
        seen = [[None if a == 0 else (b, g, r) for b, g, r, a in row] for row in shell_32]
        self.assertTrue(seen == drawn, "the 32-pixel image is not the program's icon")
        self.assertTrue(all(a in (0, 255) for row in shell_32 for *_, a in row),
                        "the 32-pixel image is blurred")
        doubled = [[p for p in row for _ in (0, 1)] for row in shell_32 for _ in (0, 1)]
        self.assertTrue(bitmap_pixels(self.images[64], 64) == doubled,
                        "the 64-pixel image is not the 32-pixel one with its pixels doubled")


if __name__ == "__main__":
    if len(sys.argv) < 5 or sys.argv[2] not in FORMATS:
        sys.exit(__doc__)
    EXE, ARCH, ICO, SHELL_ICO = sys.argv[1:5]
    main(argv=sys.argv[:1] + sys.argv[5:])
