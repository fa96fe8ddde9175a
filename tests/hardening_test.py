#!/usr/bin/env python3
"""The hardening the Linux program was built with, as its ELF file shows it to readelf and objdump:
a position-independent executable, full RELRO (the relocations made read-only once they are bound,
all at start-up), a stack that cannot be executed, the stack protector, and glibc's checked
calls. On x86 every global function of the program starts with endbr64 (-fcf-protection); Debian
12's own start-up files lack it, so the file carries no IBT property to read instead. Stack clash
protection leaves no mark here: it probes only frames larger than a page, and the program has none.

Usage: hardening_test.py PROGRAM

package_test.py checks the program in the Debian packages with check_hardened too, and the armhf
one, like the QEMU test, with check_64_bit_file_calls.
"""

import re
import shutil
import subprocess
import sys
import unittest

from test_support import main, requires

HAS_BINUTILS = all(shutil.which(tool) for tool in ("readelf", "objdump", "nm"))
BINUTILS_REASON = "readelf, objdump and nm (binutils) are needed"

# glibc's _FORTIFY_SOURCE=2 turns every call of these into its __*_chk form, whatever the buffers.
ALWAYS_CHECKED = {"printf", "fprintf", "vprintf", "vfprintf", "dprintf", "vdprintf"}

# What the C library's start-up files put in .text besides the program's own functions.
STARTUP_FUNCTIONS = {"_start", "_init", "_fini"}


def tool(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def imported_functions(program):
    """The names of the dynamic symbols program takes from its libraries, without versions."""
    names = set()
    for line in tool("readelf", "--dyn-syms", "--wide", program).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


def dynamic_flags(program):
    """The words of the FLAGS and FLAGS_1 entries of program's dynamic section."""
    flags = set()
    for line in tool("readelf", "--dynamic", "--wide", program).splitlines():
        match = re.search(r"\((FLAGS|FLAGS_1)\)\s+(?:Flags:)?(.*)", line)
        if match:
            flags.update(match.group(2).split())
    return flags


def segments(program):
    """Program's segment types, each with its flags (R, W, E) as readelf shows them."""
    found = {}
    for line in tool("readelf", "--program-headers", "--wide", program).splitlines():
        match = re.match(r"\s+(GNU_\w+|LOAD)\s+(?:\S+\s+){5}([RWE ]{3})\s", line)
        if match:
            found.setdefault(match.group(1), set()).add(match.group(2).replace(" ", ""))
    return found


def first_instructions(program):
    """The first instruction of every global function the program defines in .text."""
    defined = {fields[2] for fields in map(str.split, tool("nm", "-g", "--defined-only", program)
                                           .splitlines()) if len(fields) == 3 and fields[1] == "T"}
    first = {}
    name = None
    for line in tool("objdump", "-d", "--no-show-raw-insn", program).splitlines():
        match = re.match(r"[0-9a-f]+ <(.+)>:$", line)
        if match:
            name = match.group(1)
        elif name and line.startswith(" ") and "\t" in line:
            first[name] = line.split("\t")[1].split()[0]
            name = None
    return {name: instruction for name, instruction in first.items()
            if name in defined and name not in STARTUP_FUNCTIONS}


def check_hardened(case, program, control_flow_marks=True):
    """Checks program's file with case's assertions, one subtest for each kind of hardening.
    control_flow_marks asks for endbr64 too, on x86; it needs the symbols of an unstripped file."""
    header = tool("readelf", "--file-header", "--wide", program)
    flags = dynamic_flags(program)
    found = segments(program)
    imports = imported_functions(program)

    with case.subTest("position-independent executable"):
        case.assertRegex(header, r"Type:\s+DYN ")
        case.assertIn("PIE", flags)
    with case.subTest("full RELRO: a read-only segment, every symbol bound at start-up"):
        case.assertIn("GNU_RELRO", found)
        case.assertTrue({"BIND_NOW", "NOW"} & flags, f"dynamic flags: {flags}")
    with case.subTest("no executable stack"):
        case.assertEqual(found.get("GNU_STACK"), {"RW"})
    with case.subTest("stack protector"):
        case.assertIn("__stack_chk_fail", imports)
    with case.subTest("fortified calls"):
        checked = {name for name in imports if re.fullmatch(r"__\w+_chk", name)}
        case.assertTrue(checked - {"__stack_chk_fail"}, f"no checked call among {sorted(imports)}")
        case.assertEqual(ALWAYS_CHECKED & imports, set(), "calls that fortification checks always")
    if control_flow_marks and re.search(r"Machine:\s+(Advanced Micro Devices X86-64|Intel 80386)",
                                        header):
        with case.subTest("every global function starts with endbr64"):
            first = first_instructions(program)
            case.assertIn("main", first)
            unmarked = {name for name, instruction in first.items() if instruction != "endbr64"}
            case.assertEqual(unmarked, set())


# The C library's calls whose plain forms take 32-bit file offsets and times on a 32-bit processor,
# and the forms that a build with 64-bit ones calls instead.
CALLS_OF_32_BITS = {"fopen", "open", "openat", "stat", "fstat", "lstat", "fstatat", "fcntl", "glob",
                    "lseek", "ftruncate", "ftello", "fseeko"}
CALLS_OF_64_BITS = {"fopen64", "open64", "__stat64_time64", "__fstat64_time64", "__lstat64_time64"}


def check_64_bit_file_calls(case, program):
    """The 32-bit program calls the C library's file calls only in their forms with 64-bit offsets
    and times (_FILE_OFFSET_BITS=64, _TIME_BITS=64)."""
    calls = imported_functions(program)
    case.assertEqual(calls & CALLS_OF_32_BITS, set())
    case.assertEqual(CALLS_OF_64_BITS - calls, set())


PROGRAM = sys.argv.pop(1) if __name__ == "__main__" and len(sys.argv) > 1 else "build/linux/quillmar"


@requires(HAS_BINUTILS, BINUTILS_REASON)
class Hardening(unittest.TestCase):
    def test_program_is_hardened(self):
        check_hardened(self, PROGRAM)


if __name__ == "__main__":
    main()
