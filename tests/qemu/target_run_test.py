#!/usr/bin/env python3
"""The Linux program built for another processor, run end to end under QEMU user mode: real files,
no display (so a message is one line on standard error), and a recording xdg-open first on PATH.

    target_run_test.py PROCESSOR FAILING_FUSE EMULATOR... QUILLMAR

PROCESSOR is what the program must be built for (aarch64, s390x, arm, ppc64le, riscv64).
FAILING_FUSE is the host program that serves a file whose reads fail; mounting it needs root, and
without root that case is skipped (failed under CI=true).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from hardening_test import BINUTILS_REASON, HAS_BINUTILS, check_64_bit_file_calls  # noqa: E402
import harness  # noqa: E402
from harness import (BOM, expected_output, message_line, mount_failing_fuse,  # noqa: E402
                     sub_case, unmount_failing_fuse)
from headless_harness import private_tree_case  # noqa: E402
from test_support import main, requires  # noqa: E402

PROCESSOR, FAILING_FUSE = sys.argv[1:3]
RUN = sys.argv[3:]  # the emulator and its options, then the program
del sys.argv[1:]

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NO_FILE = message_line(harness.NO_FILE)
WRITE_ERROR = message_line(harness.WRITE_ERROR)
READ_ERROR = message_line(harness.READ_ERROR)

# The ELF class (1 for 32-bit, 2 for 64-bit), byte order (1 little, 2 big) and machine number of
# each processor's programs.
ELF_MACHINE = {"aarch64": (2, 1, 183), "s390x": (2, 2, 22), "arm": (1, 1, 40),
               "ppc64le": (2, 1, 21), "riscv64": (2, 1, 243)}

def mixed_text(size):
    """Text art as it comes: runs of letters with CR LF and bare LF, frames, blocks, every byte."""
    pieces = [b"Release notes ", b"\r\n", b"\xc9\xcd\xcd\xbb", b"\n", b"Za\xbe\xa2\xe7 ",
              b"\xdb\xdc\xdd\xde\xdf", b"\r", bytes(range(256)), b"plain ASCII text, " * 3]
    out = bytearray()
    state = 1
    while len(out) < size:
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        out += pieces[(state >> 33) % len(pieces)]
    return bytes(out[:size])


def read(path):
    with open(path, "rb") as f:
        return f.read()


class target_program(unittest.TestCase):
    def test_is_built_for_the_processor(self):
        header = read(RUN[-1])[:20]
        word_size, byte_order, machine = ELF_MACHINE[PROCESSOR]
        self.assertEqual(header[:4], b"\x7fELF")
        self.assertEqual((header[4], header[5]), (word_size, byte_order))
        self.assertEqual(int.from_bytes(header[18:20], "little" if byte_order == 1 else "big"),
                         machine)


class run_fixture(private_tree_case):
    prefix = "quillmar_target_"

    def run_quillmar(self, argument, cwd=None):
        """Runs the program on argument and its opener to the end; returns its stderr."""
        return self.finish(subprocess.Popen([*RUN, argument], env=self.env, cwd=cwd or self.work,
                                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, start_new_session=True))

    def assert_converted(self, err, output, data):
        super().assert_converted(err, output, data)
        self.assert_no_strays()

    def assert_failed(self, err, message, *outputs):
        super().assert_failed(err, message)
        for output in outputs:
            self.assertFalse(os.path.isfile(output), output)
        self.assert_no_strays()

class converts(run_fixture):
    def test_files_convert_byte_exact_beside_the_input(self):
        # Sizes across the 16-byte chunks of the fast path and the 64 KiB reads.
        cases = [
            ("every byte value, twice", bytes(range(256)) * 2),
            ("the bundled sample", read(os.path.join(SOURCE, "examples", "release.nfo"))),
            ("empty", b""),
            ("plain ASCII with CR LF, 15 to 17 bytes a line", b"".join(
                b"x" * n + b"\r\n" for n in range(13, 16)) * 100),
            ("bare LF and lone CR", b"one\ntwo\rthree\r\r\nfour\n\r"),
            ("text art over three reads", mixed_text(3 * 65536 + 17)),
        ]
        for name, data in cases:
            with sub_case(name):
                self.setUp()
                source = self.write(os.path.join(self.work, "art.nfo"), data)
                self.assert_converted(self.run_quillmar(source), source + ".txt", data)

    def test_relative_path_is_handed_off_from_the_working_folder(self):
        data = b"\xc9\xcd\xbb\r\n\xc8\xcd\xbc"
        self.write(os.path.join(self.work, "art.nfo"), data)
        self.assert_converted(self.run_quillmar("art.nfo", cwd=self.work),
                              os.path.join(self.work, "art.nfo.txt"), data)

    def test_falls_back_to_the_temporary_folder(self):
        data = mixed_text(5000)
        source = self.write(os.path.join(self.work, "art.nfo"), data)
        os.mkdir(source + ".txt")  # the output cannot be created beside the input
        self.assert_converted(self.run_quillmar(source), self.temp_output, data)
        self.assertEqual(os.listdir(source + ".txt"), [])


class messages(run_fixture):
    def test_missing_input(self):
        source = os.path.join(self.work, "missing.nfo")
        self.assert_failed(self.run_quillmar(source), NO_FILE, source + ".txt", self.temp_output)

    def test_no_place_for_the_output(self):
        source = self.write(os.path.join(self.work, "art.nfo"), b"art\r\n")
        os.mkdir(source + ".txt")
        os.mkdir(self.temp_output)
        self.assert_failed(self.run_quillmar(source), WRITE_ERROR)
        self.assertEqual(os.listdir(source + ".txt"), [])
        self.assertEqual(os.listdir(self.temp_output), [])

    @requires(os.geteuid() == 0, "mounting a FUSE file system needs root")
    def test_reads_fail_part_way(self):
        # The kernel does the reading for the emulated program, as for any other.
        data = mixed_text(100_000)
        backing = self.write(os.path.join(self.top, "backing"), data)
        mount_point = self.folder("mnt")
        log = os.path.join(self.top, "fuse.log")
        daemon = mount_failing_fuse(FAILING_FUSE, backing, 50000, mount_point, log)
        if daemon is None:
            self.fail("the FUSE file system did not mount: " + self.read(log).decode())
        self.addCleanup(unmount_failing_fuse, daemon, mount_point)
        # Through a link in the work folder, so the output would go beside the link.
        source = os.path.join(self.work, "broken.nfo")
        os.symlink(os.path.join(mount_point, "input.nfo"), source)
        self.assert_failed(self.run_quillmar(source), READ_ERROR, source + ".txt", self.temp_output)



GiB = 1 << 30
# What follows the zero bytes of the large input, from just before its 4 GiB on: text art and
# every byte value, then its last line.
LARGE_INPUT_TAIL = b"4 GiB: " + mixed_text(2000) + b"\r\nlast line\r\n"
# A run of it takes over a minute under QEMU; this bound is reached only by a hang.
LARGE_RUN_TIMEOUT = 1200
# GNU time, which reports a run's peak memory (package time).
TIME = shutil.which("time", path="/usr/bin:/bin") or "/usr/bin/time"

# Where sizes and offsets are 32 bits unless the build asks for 64, an input past 4 GiB.
if ELF_MACHINE[PROCESSOR][0] == 1:
    class large_input(run_fixture):
        prefix = "quillmar_target_large_"

        def setUp(self):
            super().setUp()
            # The output is handed off by its path alone: copying 4 GiB would double the run.
            with open(os.path.join(self.top, "bin", "xdg-open"), "w") as f:
                f.write('#!/bin/sh\nrecord=$(mktemp "$QUILLMAR_TEST_HANDOFFS/handoff.XXXXXX")\n'
                        ': > "$record.content"\nprintf \'%s\\t%s\' "$PWD" "$1" > "$record"\n')

        def run_measured(self, argument):
            """Runs the program on argument and its opener to the end; returns its stderr and its
            peak resident memory in KiB, which GNU time reads from the kernel for QEMU (a process
            forked from this one would count this one's memory too)."""
            report = os.path.join(self.top, "peak")
            process = subprocess.Popen([TIME, "-f", "%M", "-o", report, *RUN, argument],
                                       env=self.env, cwd=self.work, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       start_new_session=True)
            err = self.finish(process, LARGE_RUN_TIMEOUT)
            return err, int(self.read(report))

        @requires(HAS_BINUTILS, BINUTILS_REASON)
        def test_program_calls_the_forms_with_64_bit_offsets_and_times(self):
            # What QEMU cannot show: its kernel is the host's, which writes any 32-bit program's
            # files past 2 GiB, while a 32-bit kernel stops one opened without large-file support.
            check_64_bit_file_calls(self, RUN[-1])

        @requires(shutil.disk_usage(tempfile.gettempdir()).free > 5 * GiB,
                  "the output of the large input needs 4 GiB of free disk in the temporary folder")
        @requires(os.access(TIME, os.X_OK), "GNU time is needed (scripts/test installs it)")
        def test_sparse_input_past_4_gib_converts_with_flat_memory(self):
            # The input's size and any count of its bytes overflow 32 bits; its zero bytes cost no
            # disk, and each comes out as one byte, so the output's offsets follow the input's.
            size = 4 * GiB - 7 + len(LARGE_INPUT_TAIL)
            source = os.path.join(self.work, "large.nfo")
            with open(source, "wb") as f:
                f.truncate(size)
                f.seek(2 * GiB - 7)
                f.write(b"2 GiB: ")
                f.seek(size - len(LARGE_INPUT_TAIL))
                f.write(LARGE_INPUT_TAIL)
            # The memory of a run of a few blocks, which starts the writer's thread too.
            small = self.write(os.path.join(self.work, "small.nfo"), mixed_text(3 * 65536 + 17))
            err, small_peak = self.run_measured(small)
            self.assertEqual(err, "")
            started = time.monotonic()
            err, large_peak = self.run_measured(source)
            print(f"\n  {size} bytes converted under QEMU in {time.monotonic() - started:.1f} s, "
                  f"peak {large_peak} KiB (a small input: {small_peak} KiB)", flush=True)
            self.assertEqual(err, "")
            output = source + ".txt"
            self.assertEqual(sorted(path for path, _ in self.handed_off()),
                             [output, small + ".txt"])
            tail = expected_output(LARGE_INPUT_TAIL)[3:]
            self.assertEqual(os.path.getsize(output), 3 + size - len(LARGE_INPUT_TAIL) + len(tail))
            with open(output, "rb") as f:
                self.assertEqual(f.read(3 + 65536), BOM + bytes(65536))
                f.seek(3 + 2 * GiB - 7)
                self.assertEqual(f.read(7), b"2 GiB: ")
                f.seek(-len(tail), os.SEEK_END)
                self.assertEqual(f.read(), tail)
            self.assertLessEqual(large_peak, small_peak + 4096, "memory grew with the input")
            self.assert_no_strays()


if __name__ == "__main__":
    main()
