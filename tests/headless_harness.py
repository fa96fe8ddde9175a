"""What the headless end-to-end tests share: a private tree per case, a recording xdg-open first on
PATH, and waiting for a run and the opener it started. Without a display a message box becomes one
line on standard error."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import PROMPT_TIMEOUT, assert_same_bytes, expected_output, how_it_ended

TEMP_NAME = "NFO_in_temp.txt"

# Orphaned openers are handed to this process, so they can be waited for like its own children.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

RECORDING_OPENER = """#!/bin/sh
# Stands in for the desktop's opener: keeps its folder and argument, and the file's bytes now.
record=$(mktemp "$QUILLMAR_TEST_HANDOFFS/handoff.XXXXXX")
cat -- "$1" > "$record.content" 2>/dev/null
printf '%s\\t%s' "$PWD" "$1" > "$record"
"""


def wait_for_group(group, deadline):
    """Waits until every process of the run's process group (the program, its opener) has ended."""
    while True:
        try:
            os.waitpid(-group, os.WNOHANG)
        except ChildProcessError:
            pass
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return
        if time.monotonic() > deadline:
            os.killpg(group, 9)
            raise AssertionError("a process of the run is still alive")
        time.sleep(0.01)


class private_tree_case(unittest.TestCase):
    """A private tree per case: work/ for inputs, tmp/ as TMPDIR, outside/ for anything else,
    handoffs/ for the opener's records."""

    prefix = "quillmar_"
    opener = RECORDING_OPENER

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.work = self.folder("work")
        self.tmp = self.folder("tmp")
        self.outside = self.folder("outside")
        self.handoffs = self.folder("handoffs")
        bin_folder = self.folder("bin")
        opener = os.path.join(bin_folder, "xdg-open")
        with open(opener, "w") as f:
            f.write(self.opener)
        os.chmod(opener, 0o755)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(PATH=bin_folder + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                        TMPDIR=self.tmp, QUILLMAR_TEST_HANDOFFS=self.handoffs)
        self.temp_output = os.path.join(self.tmp, TEMP_NAME)

    def folder(self, *parts):
        path = os.path.join(self.top, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def finish(self, process, timeout=PROMPT_TIMEOUT):
        """Waits for a run and its opener, up to timeout seconds; returns its stderr after checking
        that it wrote nothing else and exited with 0."""
        deadline = time.monotonic() + timeout
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.communicate()
            self.fail(f"the run did not end within {timeout} s: something blocked it")
        wait_for_group(process.pid, deadline)
        self.assertEqual(process.returncode, 0,
                         f"the run {how_it_ended(process.returncode)}; it said "
                         f"{err.decode(errors='replace')!r}")
        self.assertEqual(out, b"")
        return err.decode()

    def handed_off(self):
        """(path, bytes at hand-off) for every hand-off so far; a relative path is resolved from
        the opener's folder."""
        records = []
        for name in sorted(os.listdir(self.handoffs)):
            if not name.endswith(".content"):
                record = os.path.join(self.handoffs, name)
                folder, path = self.read(record).decode().split("\t", 1)
                if not os.path.isabs(path):
                    path = os.path.normpath(os.path.join(folder, path))
                records.append((path, self.read(record + ".content")))
        return records

    def assert_converted(self, err, output, data):
        """The run ended silently and handed off output, which holds exactly data's conversion."""
        self.assertEqual(err, "")
        self.assert_bytes(self.read(output), expected_output(data), output)
        handed = self.handed_off()
        self.assertEqual([path for path, _ in handed], [output])
        self.assert_bytes(handed[0][1], expected_output(data), "the file when it was handed off")

    def assert_failed(self, err, message):
        """The run said message and handed nothing off."""
        self.assertEqual(err, message)
        self.assertEqual(self.handed_off(), [])

    def assert_bytes(self, actual, expected, what):
        """Compares two outputs, saying where they part rather than printing megabytes."""
        assert_same_bytes(self, actual, expected, what)

    def assert_no_strays(self, *folders):
        """No private or partial file is left in the folders the run wrote to (by default the
        folder of the inputs and the temporary folder)."""
        for folder in folders or (self.work, self.tmp):
            for name in os.listdir(folder):
                self.assertFalse(name.startswith(".quillmar"), os.path.join(folder, name))
