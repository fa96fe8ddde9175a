#!/usr/bin/env python3
"""Faults injected into real runs of the program, each checked for what the user is told and what is
on disk afterwards.

    reliability_test.py QUILLMAR FAILING_FUSE CHOOSER_PROBE

Runs without a display, so a message box becomes one line on standard error. A recording xdg-open
first on PATH keeps each path it is handed and a copy of that file's bytes at that moment. Every run
has a time limit, so a run that blocks fails the test. Mounting (tmpfs, FUSE) and files owned by
another user need root; without it those cases are skipped (failed under CI=true).
"""

import contextlib
import errno
import fcntl
import hashlib
import os
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

from desktop_harness import choose_in_open_dialog, enter_in_open_dialog
from harness import (PROMPT_TIMEOUT, TIMEOUT, Screen, expected_output, how_it_ended,
                     message_line, mount_failing_fuse, start_display, stop_display, sub_case,
                     unmount_failing_fuse, wait_until)
import harness
from headless_harness import private_tree_case, wait_for_group
from test_support import IN_CI, main, requires

QUILLMAR = ""
FAILING_FUSE = ""
PROBE = ""
NO_UNNAMED_FILES = ""  # preloaded: folders as on a file system without O_TMPFILE

NO_FILE = message_line(harness.NO_FILE)
WRITE_ERROR = message_line(harness.WRITE_ERROR)
READ_ERROR = message_line(harness.READ_ERROR)
IS_ROOT = os.geteuid() == 0
OTHER_USER = 65534  # nobody

# Replaces the file at argv[2] by a new one from folder argv[1], as fast as it can, until killed.
REPLACE_OVER_AND_OVER = """
import os, sys
folder, target = sys.argv[1:3]
replacement = os.path.join(folder, "replacement")
while True:
    with open(replacement, "w") as f:
        f.write("another run's output")
    os.rename(replacement, target)
"""
# Runs that look at the fallback file while it is replaced: about one in a hundred met the race.
RACING_RUNS = 1000

def open_fifo_for_writing(path, process):
    """The FIFO at path opened for writing once process has opened it for reading; fails, rather
    than waits for ever, when process ends first."""
    def opened():
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
            return None

    fd = wait_until(opened, PROMPT_TIMEOUT, process, interval=0.01)
    if fd is None:
        process.kill()
        process.communicate()
        raise AssertionError(f"the run never opened its input: {how_it_ended(process.returncode)}")
    os.set_blocking(fd, True)
    return os.fdopen(fd, "wb")


def signal_name(signal_number):
    """SIGTERM, or SIGRTMIN+7 for a real-time signal, which Python names only at its ends."""
    if signal.SIGRTMIN < signal_number < signal.SIGRTMAX:
        return f"SIGRTMIN+{signal_number - signal.SIGRTMIN}"
    return signal.Signals(signal_number).name


def sample(size, seed):
    """Bytes of every value, line ends among them, different for each seed."""
    state = seed * 2654435761 + 1
    out = bytearray()
    while len(out) < size:
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        out.append(state >> 56)
        if state % 37 == 0:
            out += b"\r\n"
    return bytes(out[:size])


def snapshot(top, leave_out=()):
    """Every entry under top with its type, owner, mode and, for files, content and time; folders
    in leave_out are not entered. Walks by folder descriptor, so depth is no limit."""
    entries = {}
    for folder, names, files, folder_fd in os.fwalk(top):
        names[:] = [name for name in names if os.path.join(folder, name) not in leave_out]
        for name in names + files:
            path = os.path.join(folder, name)
            if path in leave_out:
                continue
            s = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
            entry = (stat.S_IFMT(s.st_mode), s.st_mode, s.st_uid, s.st_nlink)
            if stat.S_ISREG(s.st_mode):
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=folder_fd)
                with os.fdopen(fd, "rb") as f:
                    entry += (hashlib.sha256(f.read()).hexdigest(), s.st_mtime_ns)
            elif stat.S_ISLNK(s.st_mode):
                entry += (os.readlink(name, dir_fd=folder_fd),)
            elif not stat.S_ISDIR(s.st_mode):
                entry += (s.st_mtime_ns,)
            entries[path] = entry
    return entries


def output_of(process, folder):
    """The size of the output file the run has open in folder, or None while it has none."""
    fds = f"/proc/{process.pid}/fd"
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
            if os.path.dirname(target) == folder and not target.endswith(".nfo"):
                return os.stat(os.path.join(fds, fd)).st_size
        except FileNotFoundError:
            pass
    return None


class run_fixture(private_tree_case):
    """A private tree per test; outside/ holds the targets of links."""

    prefix = "quillmar_reliability_"

    def snapshot(self, *outputs):
        """The tree but the output places named, the test's own records and the FUSE mount."""
        unwatched = [self.handoffs, os.path.join(self.top, "mnt"), os.path.join(self.top, "desktop")]
        return snapshot(self.top, {*outputs, *unwatched})

    def start(self, *arguments, unnamed_files=True, umask=None, stderr=subprocess.PIPE,
              program=None, file_size_limit=None, user=None):
        """Starts a run (under program, when given, with arguments its own); without
        unnamed_files, as on a file system that has no O_TMPFILE; with file_size_limit, under
        that limit of bytes per file (ulimit -f); with user, as that user (and group)."""
        env = self.env
        if not unnamed_files:
            # The sanitizers' runtime would insist on coming first among the preloaded libraries.
            env = dict(env, LD_PRELOAD=NO_UNNAMED_FILES,
                       ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")

        def prepare():
            if umask is not None:
                os.umask(umask)
            if file_size_limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            # A signal whose default dumps core (SIGQUIT, SIGXCPU) leaves no core file.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
        return subprocess.Popen([program or QUILLMAR, *arguments], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=stderr, start_new_session=True,
                                preexec_fn=prepare)

    def run_quillmar(self, *arguments, **options):
        return self.finish(self.start(*arguments, **options))

    def mount_tmpfs(self, path, size):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "quillmar_test",
                        path], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", path])
        return path

    def fill(self, folder):
        """Fills the file system of folder until not one more byte fits."""
        with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
            try:
                while True:
                    f.write(b"\0")
            except OSError:
                pass


@requires(IS_ROOT, "mounting a FUSE file system needs root")
class read_error_part_way(run_fixture):
    """The input's reads fail from an offset on, as a breaking drive's do."""

    # Several of the program's 64 KiB blocks, so that a fault can come after the first ones.
    size = 400_000

    def mount_failing_input(self, fail_at):
        data = sample(self.size, 1)
        backing = self.write(os.path.join(self.outside, "backing"), data)
        mount_point = self.folder("mnt")
        log = os.path.join(self.outside, "fuse.log")
        daemon = mount_failing_fuse(FAILING_FUSE, backing, fail_at, mount_point, log)
        if daemon is None:
            self.fail("the FUSE file system did not mount: " + self.read(log).decode())
        self.addCleanup(unmount_failing_fuse, daemon, mount_point)
        return data, os.path.join(mount_point, "input.nfo")

    def test_failing_reads(self):
        # Through a link in a writable folder the output goes beside it; on the read-only mount
        # itself it goes to the temporary folder. Without a fault both convert completely.
        cases = [
            ("part-way, output beside the input", 50_000, True),
            ("part-way, output in the temporary folder", 50_000, False),
            ("after five blocks, output beside the input", 5 * 65_536 + 1_000, True),
            ("at the first byte, output beside the input", 0, True),
            ("no fault, output beside the input", self.size, True),
            ("no fault, output in the temporary folder", self.size, False),
        ]
        for name, fail_at, through_link in cases:
            with sub_case(name):
                self.setUp()
                data, mounted = self.mount_failing_input(fail_at)
                source = mounted
                if through_link:
                    source = os.path.join(self.work, "broken.nfo")
                    os.symlink(mounted, source)
                output = source + ".txt" if through_link else self.temp_output
                before = self.snapshot(output)
                err = self.run_quillmar(source)
                if fail_at < self.size:
                    self.assert_failed(err, READ_ERROR)
                    self.assertFalse(os.path.lexists(output))
                else:
                    self.assert_converted(err, output, data)
                self.assertEqual(self.snapshot(output), before)
                self.assert_no_strays(self.work, self.tmp)


class disk_full(run_fixture):
    """Writing the output fails: the output's file system fills up, the disk fails as the output
    is synced or closed, or the output reaches the file-size limit."""

    earlier = b"an earlier, complete output\r\n"

    def traced_calls(self, trace):
        """The fsync and close calls in an strace log, in order."""
        return [line for line in self.read(trace).decode().splitlines()
                if re.match(r"(fsync|close)\(", line)]

    def strace_run(self, source, trace, unnamed_files, *options):
        """A run on source under strace, which logs its fsync and close calls into trace."""
        # LeakSanitizer stops the program with ptrace at its end, which strace holds.
        self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        return self.run_quillmar("-o", trace, "-e", "trace=fsync,close", *options, "--", QUILLMAR,
                                 source, program="strace", unnamed_files=unnamed_files)

    def output_close(self, source, traces, unnamed_files):
        """Which close call of a run on source is the output's, the first close of the descriptor
        that it syncs first, as strace sees them in a run that converts; the earlier output is put
        back afterwards."""
        trace = os.path.join(traces, "closes")
        self.assertEqual(self.strace_run(source, trace, unnamed_files), "")
        calls = self.traced_calls(trace)
        first_sync = next(i for i, line in enumerate(calls) if line.startswith("fsync("))
        output_fd = calls[first_sync][len("fsync("):].split(")")[0]
        output_close = next(i for i in range(first_sync, len(calls))
                            if calls[i].startswith(f"close({output_fd})"))
        for name in os.listdir(self.handoffs):
            os.unlink(os.path.join(self.handoffs, name))
        self.write(source + ".txt", self.earlier)
        return [line.split("(")[0] for line in calls[:output_close]].count("close") + 1

    def test_write_fails(self):
        # Caught: the small output on a disk already full failed at its write, never reaching the
        # late failures it was meant for; they are injected where they happen now (strace).
        # Caught: a run that reached the file-size limit was ended by SIGXFSZ, with no message, and
        # a named private file stayed.
        # The syncs: the output's before its move, then after it the moved file's and its
        # folder's. A failure after the move leaves the complete output in its place, unopened;
        # the output's close comes after all three and has nothing left to report.
        # (case, input, how the write fails, the failing call's number, whether the new output
        # stays in place)
        cases = [("the disk fills up during the conversion", b"\xdb" * 100_000, "full disk", 0,
                  False),
                 ("the disk fails as the output is synced", sample(100_000, 4), "fsync", 1, False),
                 ("the disk fails as the moved output is synced", sample(100_000, 4), "fsync", 2,
                  True),
                 ("the disk fails as the output's folder is synced", sample(100_000, 4), "fsync",
                  3, True),
                 ("the disk fails as the output is closed", sample(100_000, 4), "close", 0, True),
                 ("the file-size limit is reached", b"\xdb" * 300_000, "file-size limit", 0,
                  False)]
        for name, data, how, number, moved in cases:
            for unnamed_files in (True, False):
                with sub_case(name, output="unnamed" if unnamed_files else "named"):
                    self.setUp()
                    folder = self.work
                    traces = self.folder("traces")
                    if how == "full disk":
                        if not IS_ROOT:
                            self.assertFalse(IN_CI, "mounting a tmpfs needs root")
                            self.skipTest("mounting a tmpfs needs root")
                        folder = self.mount_tmpfs(os.path.join(self.work, "disk"), "128k")
                    elif how != "file-size limit" and not shutil.which("strace"):
                        self.assertFalse(IN_CI, "needs strace")
                        self.skipTest("needs strace")
                    source = self.write(os.path.join(folder, "art.nfo"), data)
                    self.write(source + ".txt", self.earlier)
                    if how in ("fsync", "close"):
                        when = number if how == "fsync" else self.output_close(source, traces,
                                                                              unnamed_files)
                        trace = os.path.join(traces, "injected")
                        before = self.snapshot(traces, source + ".txt")
                        err = self.strace_run(source, trace, unnamed_files,
                                              "-e", f"inject={how}:error=EIO:when={when}")
                        # The failure fell on the call meant: the sync of that number, or the
                        # output's close, the last of the three syncs' descriptor's calls.
                        calls = self.traced_calls(trace)
                        failed = [i for i, line in enumerate(calls) if "(INJECTED)" in line]
                        synced = [i for i, line in enumerate(calls) if line.startswith("fsync(")]
                        self.assertEqual(len(failed), 1, "strace failed no call")
                        self.assertTrue(calls[failed[0]].startswith(how + "("), calls[failed[0]])
                        if how == "fsync":
                            self.assertEqual(failed[0], synced[number - 1])
                        else:
                            self.assertGreater(failed[0], synced[-1])
                    else:
                        limit = 200 * 1024 if how == "file-size limit" else None
                        before = self.snapshot(traces, source + ".txt")
                        err = self.run_quillmar(source, unnamed_files=unnamed_files,
                                                file_size_limit=limit)
                    self.assertEqual(self.read(source), data)
                    if how == "close":
                        self.assert_converted(err, source + ".txt", data)
                    elif moved:
                        self.assert_failed(err, WRITE_ERROR)
                        self.assert_bytes(self.read(source + ".txt"), expected_output(data),
                                          "the moved output")
                    else:
                        self.assert_failed(err, WRITE_ERROR)
                        self.assertEqual(self.read(source + ".txt"), self.earlier)
                    self.assertEqual(self.snapshot(traces, source + ".txt"), before)
                    self.assert_no_strays(folder, self.tmp)

    @requires(IS_ROOT, "mounting a tmpfs needs root")
    def test_full_temporary_folder(self):
        data = b"\xdb" * 100_000
        source = self.write(os.path.join(self.work, "art.nfo"), data)
        os.mkdir(source + ".txt")  # the output cannot be created beside the input
        self.mount_tmpfs(self.tmp, "128k")
        before = self.snapshot()
        err = self.run_quillmar(source)
        self.assert_failed(err, WRITE_ERROR)
        self.assertFalse(os.path.lexists(self.temp_output))
        self.assertEqual(self.snapshot(), before)
        self.assert_no_strays(self.tmp)


class things_at_the_output_places(run_fixture):
    """Links, FIFOs, folders and files of others where an output would go."""

    data = b"\xc9\xcd\xbb\r\nZa\xbe\xa2\xe7 g\xd8\xa9l\xa5 ja\xab\xa4\r\n\xc8\xcd\xbc\n"

    def make(self, kind, path):
        """Puts a thing of kind at path; what it points at lies outside both output places."""
        target = self.write(os.path.join(self.outside, "victim.txt"), b"not to be touched\n")
        if kind == "link to a file":
            os.symlink(target, path)
        elif kind == "dangling link":
            os.symlink(os.path.join(self.outside, "missing.txt"), path)
        elif kind == "link to a folder":
            os.symlink(self.outside, path)
        elif kind == "FIFO":
            os.mkfifo(path)
        elif kind == "folder":
            os.mkdir(path)
        elif kind == "hard link to another file":
            os.link(target, path)
        elif kind == "file of another user":
            self.write(path, b"another user's file\n")
            os.chown(path, OTHER_USER, OTHER_USER)

    def test_beside_the_input(self):
        # Each counts as an output that cannot be created there: the temporary folder is used.
        for kind in ["link to a file", "dangling link", "link to a folder", "FIFO", "folder"]:
            with sub_case(kind):
                self.setUp()
                source = self.write(os.path.join(self.work, "art.nfo"), self.data)
                self.make(kind, source + ".txt")
                before = self.snapshot(self.temp_output)
                err = self.run_quillmar(source)
                self.assert_converted(err, self.temp_output, self.data)
                self.assertEqual(self.snapshot(self.temp_output), before)
                self.assert_no_strays(self.work, self.tmp)

    def test_in_the_temporary_folder(self):
        self.assert_temporary_place_refused(["link to a file", "dangling link", "link to a folder",
                                             "FIFO", "folder", "hard link to another file"])

    @requires(IS_ROOT, "a file of another user needs root to make")
    def test_file_of_another_user_in_the_temporary_folder(self):
        self.assert_temporary_place_refused(["file of another user"])

    def assert_temporary_place_refused(self, kinds):
        # With the place beside the input taken by a folder, each ends the run in "Błąd zapisu.".
        for kind in kinds:
            with sub_case(kind):
                self.setUp()
                source = self.write(os.path.join(self.work, "art.nfo"), self.data)
                os.mkdir(source + ".txt")
                self.make(kind, self.temp_output)
                before = self.snapshot()
                err = self.run_quillmar(source)
                self.assert_failed(err, WRITE_ERROR)
                self.assertEqual(self.snapshot(), before)
                self.assert_no_strays(self.work, self.tmp)

    def test_the_input_itself_at_an_output_place(self):
        # Caught: the output replacing its own input, which then lost its bytes. The fallback
        # file converted while the place beside it is blocked, directly or through a link, ends
        # in "Błąd zapisu."; a second name of the input beside it sends the output to the fallback.
        # (case, input, what blocks the place beside it, whether the fallback takes the output)
        cases = [("the fallback file itself", None, "folder", False),
                 ("a link to the fallback file", "link.nfo", "folder", False),
                 ("a second name of the input beside it", "art.nfo", "hard link", True)]
        for name, source_name, blocker, falls_back in cases:
            with sub_case(name):
                self.setUp()
                source = self.write(self.temp_output, self.data)
                if source_name == "link.nfo":
                    source = os.path.join(self.work, source_name)
                    os.symlink(self.temp_output, source)
                elif source_name:
                    source = self.write(os.path.join(self.work, source_name), self.data)
                if blocker == "folder":
                    os.mkdir(source + ".txt")
                else:
                    os.link(source, source + ".txt")
                expected = self.temp_output if falls_back else None
                before = self.snapshot(expected)
                err = self.run_quillmar(source)
                if falls_back:
                    self.assert_converted(err, expected, self.data)
                else:
                    self.assert_failed(err, WRITE_ERROR)
                self.assertEqual(self.read(source), self.data)
                self.assertEqual(self.snapshot(expected), before)
                self.assert_no_strays(self.work, self.tmp)

    def test_output_place_taken_while_the_run_converts(self):
        # A FIFO as input holds the run mid-conversion while a folder takes the output's place.
        source = os.path.join(self.work, "slow.nfo")
        os.mkfifo(source)
        process = self.start(source)
        with open(source, "wb") as writer:
            writer.write(self.data)
            writer.flush()
            deadline = time.monotonic() + PROMPT_TIMEOUT
            while output_of(process, self.work) is None:
                self.assertLess(time.monotonic(), deadline, "no output was started")
                time.sleep(0.01)
            os.mkdir(source + ".txt")
        self.assert_failed(self.finish(process), WRITE_ERROR)
        self.assertEqual(os.listdir(source + ".txt"), [])
        self.assert_no_strays(self.work, self.tmp)

    def test_earlier_outputs_are_replaced(self):
        for place in ["beside the input", "in the temporary folder"]:
            with sub_case(place):
                self.setUp()
                source = self.write(os.path.join(self.work, "art.nfo"), self.data)
                output = source + ".txt"
                if place == "in the temporary folder":
                    os.mkdir(output)
                    output = self.temp_output
                self.write(output, b"an earlier, longer output " * 100)
                err = self.run_quillmar(source)
                self.assert_converted(err, output, self.data)
                self.assert_no_strays(self.work, self.tmp)


def nested_path(top, length, name="a.nfo", create=True, content=None):
    """A path top/.../name of exactly length bytes, its folders created unless told otherwise (and
    the file, given its content). They are made one inside the other, so the whole may be longer
    than the kernel takes in one path."""
    segments = []
    left = length - len(top) - 1
    # The last name leaves room for ".txt" within the 255 bytes a name may have.
    while left > 251:
        step = min(200, left - 251)
        segments.append("d" * step)
        left -= step + 1
    segments.append("f" * (left - len(name)) + name)
    if create:
        os.makedirs(top, exist_ok=True)
        folder = os.open(top, os.O_RDONLY)
        for segment in segments[:-1]:
            try:
                os.mkdir(segment, dir_fd=folder)
            except FileExistsError:
                pass
            inner = os.open(segment, os.O_RDONLY, dir_fd=folder)
            os.close(folder)
            folder = inner
        if content is not None:
            file = os.open(segments[-1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644,
                           dir_fd=folder)
            os.write(file, content)
            os.close(file)
        os.close(folder)
    path = os.path.join(top, *segments)
    assert len(path.encode()) == length
    return path


class long_input_paths(run_fixture):
    """The output path beside the input holds at most 2047 bytes."""

    def test_lengths(self):
        data = b"long\r\npath\xb0\n"
        for length, beside in [(2043, True), (2044, False), (4000, False)]:
            with sub_case(length=length):
                self.setUp()
                source = self.write(nested_path(self.work, length), data)
                output = source + ".txt" if beside else self.temp_output
                err = self.run_quillmar(source)
                self.assert_converted(err, output, data)
                if not beside:
                    self.assertFalse(os.path.lexists(source + ".txt"))
                self.assert_no_strays(os.path.dirname(source), self.tmp)

    def test_missing_long_input(self):
        for length in [2043, 2044, 4000, 5000]:
            with sub_case(length=length):
                self.setUp()
                source = nested_path(self.work, length, create=length < 4000)
                err = self.run_quillmar(source)
                self.assert_failed(err, NO_FILE)
                self.assertFalse(os.path.lexists(self.temp_output))


class open_dialog_case(run_fixture):
    """Runs that are given their file in the real Open dialog under Xvfb, entered in its location
    field as "~/" and the rest."""

    @classmethod
    def setUpClass(cls):
        cls.xvfb, display = start_display()
        cls.screen = Screen(dict(os.environ, DISPLAY=display))

    @classmethod
    def tearDownClass(cls):
        stop_display(cls.xvfb)

    def start_with_dialog(self, command, home):
        """Starts command with HOME at home; returns it and its Open dialog."""
        # GTK keeps its recent files and caches in the XDG folders, which lie outside the snapshot.
        desktop = self.folder("desktop")
        self.env.update(DISPLAY=self.screen.env["DISPLAY"], HOME=home,
                        GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
                        XDG_DATA_HOME=os.path.join(desktop, "data"),
                        XDG_CONFIG_HOME=os.path.join(desktop, "config"),
                        XDG_CACHE_HOME=os.path.join(desktop, "cache"))
        process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        dialog = self.screen.wait_for_window("^Open$", process)
        if dialog is None:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            _, err = process.communicate()
            self.fail(f"no Open dialog; the run ended with {process.returncode} and said "
                      f"{err.decode(errors='replace')!r}")
        return process, dialog

    def choose(self, command, home, relative):
        """Starts command with HOME at home and chooses ~/relative in its Open dialog."""
        process, dialog = self.start_with_dialog(command, home)
        self.assertTrue(choose_in_open_dialog(self.screen, dialog, "~/" + relative),
                        "the dialog did not take the file")
        return process


@requires(shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("xclip"),
          "needs Xvfb, xdotool and xclip")
class open_dialog_path_lengths(open_dialog_case):
    """Long paths entered in the Open dialog.

    The kernel takes no path of 4096 bytes or more, so on Linux no existing file can be confirmed
    under a path of 5399 or 5400 bytes: the dialog says that it cannot show the folder. The
    chooser's own rule, that a path is delivered only with its NUL within the buffer, is tried at a
    length the kernel takes, with the probe's buffer sized to the byte."""

    def assert_no_sanitizer_report(self, err):
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def test_chooser_delivers_a_path_only_with_its_NUL_in_the_buffer(self):
        data = b"x\r\n"
        home = nested_path(self.work, 3800, name="h", create=False)
        source = nested_path(home, 4000, content=data)
        for capacity, delivered in [(4001, True), (4000, False)]:
            with sub_case(capacity=capacity):
                probe = self.choose([PROBE, str(capacity)], home, source[len(home) + 1:])
                out, err = probe.communicate(timeout=TIMEOUT)
                self.assert_no_sanitizer_report(err.decode(errors="replace"))
                self.assertEqual(probe.returncode, 0 if delivered else 10)
                self.assertEqual(out.decode(), source if delivered else "")

    def test_paths_the_kernel_cannot_take_are_not_chosen(self):
        home = nested_path(self.work, 3800, name="h", create=False)
        for length in [5399, 5400]:
            with sub_case(length=length):
                source = nested_path(home, length, content=b"x\r\n")
                before = self.snapshot()
                process, dialog = self.start_with_dialog([QUILLMAR], home)
                known = self.screen.windows("")
                # The dialog has acted on the path once it has closed and the run has gone on to
                # its end, taking it, or shows a window of its own, its message that it cannot.
                acted = enter_in_open_dialog(
                    self.screen, dialog, "~/" + source[len(home) + 1:],
                    lambda: (self.screen.gone(dialog, 0) and process.poll() is not None) or
                    [w for w in self.screen.windows("") if w not in known])
                self.assertIsNotNone(acted, "the dialog did not act on the path")
                self.assertIsNot(acted, True, "the dialog took a path it cannot open")
                message = acted[0]
                # The program's own box would mean the dialog let the path through.
                self.assertNotIn(message, self.screen.windows(harness.BOX),
                                 "the dialog took a path it cannot open")
                self.assertTrue(self.screen.press_until(message, "Return",
                                                        lambda: self.screen.gone(message, 0)),
                                "the message stayed")
                self.assertTrue(self.screen.press_until(dialog, "Escape",
                                                        lambda: self.screen.gone(dialog, 0)),
                                "the dialog stayed")
                err = self.finish(process)
                self.assert_no_sanitizer_report(err)
                self.assertNotIn(harness.CAPTION + ":", err)
                self.assertEqual(self.handed_off(), [])
                self.assertEqual(self.snapshot(), before)


def private_files(folder):
    return [name for name in os.listdir(folder) if name.startswith(".quillmar")]


@requires(shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("xclip") and
          shutil.which("strace"), "needs Xvfb, xdotool, xclip and strace")
class ended_after_the_open_dialog(open_dialog_case):
    """SIGTERM after a file was chosen in the Open dialog, when GLib has threads of its own that
    do not hold the ending signals back while the run names or renames its private file: the
    kernel gives such a thread the signal then. Caught: a handler on that thread acting on the
    name record while the main thread changes it, which leaves the private file behind (or
    removes a half name)."""

    data = sample(4_000_000, 16)
    earlier = b"an earlier, complete output\r\n"

    def end_after_choice(self, when, named=False):
        """Chooses art.nfo and sends the run SIGTERM: when seconds after the private file's first
        sight, or "naming" (the run under strace, its one linkat, which names the unnamed private
        file, held a second on its way back: the kill lands while the main thread holds the
        signals back), or "never". Returns the seconds from the private file's first sight to the
        run's end (None when it was never seen)."""
        source = self.write(os.path.join(self.work, "art.nfo"), self.data)
        self.write(source + ".txt", self.earlier)
        if named:
            # The sanitizers' runtime would insist on coming first among the preloaded libraries.
            self.env.update(LD_PRELOAD=NO_UNNAMED_FILES, ASAN_OPTIONS=self.env.get(
                "ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        command = [QUILLMAR]
        if when == "naming":
            command = ["strace", "-f", "-o", os.devnull, "-e", "trace=linkat", "-e",
                       "inject=linkat:delay_exit=1000000", QUILLMAR]
            # LeakSanitizer stops the program with ptrace at its end, which strace holds.
            self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        before = self.snapshot(source + ".txt")
        process, dialog = self.start_with_dialog(command, self.work)
        # The file is chosen beside this thread, which watches for the private file meanwhile.
        chosen = []
        chooser = threading.Thread(target=lambda: chosen.append(
            choose_in_open_dialog(self.screen, dialog, "~/art.nfo")))
        chooser.start()
        deadline = time.monotonic() + TIMEOUT
        seen = None
        while process.poll() is None and time.monotonic() < deadline:
            if seen is None and private_files(self.work):
                seen = time.monotonic()
            if when == "naming" and seen is not None:
                children = f"/proc/{process.pid}/task/{process.pid}/children"
                os.kill(int(self.read(children).split()[0]), signal.SIGTERM)
                break
            if when not in ("naming", "never") and seen and time.monotonic() - seen >= when:
                os.kill(process.pid, signal.SIGTERM)
                break
            time.sleep(0.001)
        process.communicate(timeout=TIMEOUT)
        ended = time.monotonic()
        wait_for_group(process.pid, deadline)
        chooser.join()
        self.assertEqual(chosen, [True], "the dialog did not take the file")
        self.assertIn(process.returncode, (0, -signal.SIGTERM))
        if when == "naming":
            self.assertIsNotNone(seen, "the private file was never seen")
            self.assertEqual(process.returncode, -signal.SIGTERM)
        output = self.read(source + ".txt")
        if process.returncode == 0:
            self.assert_bytes(output, expected_output(self.data), "the output")
        else:
            self.assertTrue(output in (self.earlier, expected_output(self.data)),
                            "the output is neither the earlier one nor the new one")
        self.assertEqual(self.read(source), self.data)
        self.assertEqual(self.snapshot(source + ".txt"), before)
        self.assert_no_strays(self.work, self.tmp)
        return seen and ended - seen

    def test_sigterm_while_the_private_file_is_named(self):
        for round in range(3):
            with sub_case(round=round):
                self.setUp()
                self.end_after_choice("naming")

    def test_sigterm_at_random_moments_after_the_choice(self):
        # With named private files, whose names the handler has to remove; the moments lie
        # between the private file's first sight and a little after the run's end.
        # On a loaded machine the look may miss a short run's private file: it is tried again.
        for _ in range(3):
            took = self.end_after_choice("never", named=True)
            if took is not None:
                break
            self.setUp()
        self.assertIsNotNone(took, "the private file was never seen in three runs")
        moments = random.Random(16)
        for when in [moments.uniform(0, took * 1.05) for _ in range(16)]:
            with sub_case(when=when):
                self.setUp()
                self.end_after_choice(when, named=True)


class ended_part_way(run_fixture):
    """Runs ended by a signal while they convert: a FIFO as input, held open by the test, lets it
    choose the moment. Nothing of the run may be left, and an earlier output stays as it was."""

    data = sample(4_000_000, 3)
    earlier = b"an earlier, complete output\r\n" * 50
    # The moments: the output just created; half the input converted; all of it read but the end
    # of the input not yet seen.
    moments = {"output created": 0, "half converted": len(data) // 2, "all read": len(data)}

    def end_at(self, signal_number, moment, unnamed_files):
        source = os.path.join(self.work, "art.nfo")
        os.mkfifo(source)
        self.write(source + ".txt", self.earlier)
        process = self.start(source, unnamed_files=unnamed_files)
        with open(source, "wb") as writer:
            sent = self.moments[moment]
            writer.write(self.data[:sent])
            writer.flush()
            deadline = time.monotonic() + PROMPT_TIMEOUT
            # The output open, and most of what was sent converted: the run waits for more.
            least = sent // 2
            while (size := output_of(process, self.work)) is None or size < least:
                self.assertIsNone(process.poll(), "the run ended by itself")
                self.assertLess(time.monotonic(), deadline, "the run did not convert")
                time.sleep(0.005)
            os.kill(process.pid, signal_number)
            try:
                ended = process.wait(timeout=PROMPT_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                ended = f"still running {PROMPT_TIMEOUT} s after {signal_name(signal_number)}"
            self.assertEqual(ended, -signal_number)
        process.communicate()
        self.assertEqual(self.read(source + ".txt"), self.earlier)
        self.assertEqual(sorted(os.listdir(self.work)), ["art.nfo", "art.nfo.txt"])
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertEqual(self.handed_off(), [])

    def test_each_signal_at_each_moment(self):
        # An unnamed output leaves nothing even after SIGKILL; a named one is removed on every
        # signal that ends a process unless it is caught. Caught: SIGQUIT (Ctrl-\\), SIGUSR1 and
        # the rest below SIGHUP left the named private file behind.
        cases = [(signal_number, True) for signal_number in
                 (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP)]
        cases += [(signal_number, False) for signal_number in
                  (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                   signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGPOLL,
                   signal.SIGXCPU, signal.SIGPWR, signal.SIGSTKFLT, signal.SIGPIPE,
                   signal.SIGRTMIN, signal.SIGRTMIN + 7, signal.SIGRTMAX)]
        for signal_number, unnamed_files in cases:
            for moment in self.moments:
                kind = "unnamed" if unnamed_files else "named"
                with sub_case(f"{signal_name(signal_number)}, {moment}, {kind} output"):
                    self.setUp()
                    self.end_at(signal_number, moment, unnamed_files)


class permissions(run_fixture):
    """An output keeps the permission bits of the one it replaces; a new one gets the umask's."""

    def test_modes(self):
        # earlier output's mode (None: no earlier output), umask, the output's mode afterwards
        cases = [(0o600, 0o022, 0o600), (0o664, 0o077, 0o664), (0o640, 0o000, 0o640),
                 (None, 0o027, 0o640), (None, 0o022, 0o644), (None, 0o077, 0o600)]
        for earlier, umask, expected in cases:
            for unnamed_files in (True, False):
                for place in ("beside the input", "in the temporary folder"):
                    name = f"earlier {earlier and oct(earlier)}, umask {oct(umask)}, {place}, " \
                           f"{'unnamed' if unnamed_files else 'named'} output"
                    with sub_case(name):
                        self.setUp()
                        source = self.write(os.path.join(self.work, "art.nfo"), b"art\r\n")
                        output = source + ".txt"
                        if place == "in the temporary folder":
                            os.mkdir(output)
                            output = self.temp_output
                        if earlier is not None:
                            self.write(output, b"earlier")
                            os.chmod(output, earlier)
                        err = self.run_quillmar(source, umask=umask, unnamed_files=unnamed_files)
                        self.assert_converted(err, output, b"art\r\n")
                        self.assertEqual(stat.S_IMODE(os.lstat(output).st_mode), expected)
                        self.assert_no_strays(self.work, self.tmp)


@requires(shutil.which("strace"), "needs strace")
class made_durable(run_fixture):
    """The output reaches the disk before it takes its place, as strace sees the calls."""

    def test_synced_before_it_is_named_and_moved(self):
        # The unnamed file is named by its descriptor (AT_EMPTY_PATH), which a kernel before 6.10
        # grants only a privileged process, or else through /proc; the first linkat, by
        # descriptor, is refused here as such a kernel refuses it. Caught: without /proc every
        # such run ended in "Błąd zapisu.". Where it cannot be named, a named copy of it is made,
        # synced and moved instead. After the move the moved file and its folder are synced, also
        # in the temporary folder. Caught: the folder was never synced after the move, so that a
        # power cut lost the new output.
        refused = ["-e", "inject=linkat:error=ENOENT:when=1"]
        moved = ["rename", "fsync", "fsync"]
        # (case, unnamed files, /proc there, strace's options, the calls that succeed, the output
        # in the temporary folder)
        cases = [("unnamed", True, True, [], ["fsync", "linkat", *moved], False),
                 ("unnamed, naming by descriptor refused", True, True, refused,
                  ["fsync", "linkat", *moved], False),
                 ("named", False, True, [], ["fsync", *moved], False),
                 ("unnamed, no /proc", True, False, [], ["fsync", "linkat", *moved], False),
                 ("unnamed, no /proc, naming by descriptor refused", True, False, refused,
                  ["fsync", "fsync", *moved], False),
                 ("unnamed, in the temporary folder", True, True, [], ["fsync", "linkat", *moved],
                  True),
                 ("named, in the temporary folder", False, True, [], ["fsync", *moved], True)]
        for name, unnamed_files, proc, options, steps, in_temp in cases:
            with sub_case(name):
                self.setUp()
                if not proc and not IS_ROOT:
                    self.assertFalse(IN_CI, "hiding /proc in a mount namespace needs root")
                    self.skipTest("hiding /proc in a mount namespace needs root")
                data = sample(100_000, 9)
                source = os.path.join(self.work, "art.nfo")
                output = self.temp_output if in_temp else source + ".txt"
                if in_temp:
                    os.mkdir(source + ".txt")
                # An earlier output's bits stay, whichever way the output is named.
                self.write(output, b"earlier")
                os.chmod(output, 0o604)
                if not proc and options == refused:
                    # A run that has to make a named copy first removes what killed ones left.
                    self.write(os.path.join(self.work, ".quillmar-Left12"), b"a killed run's")
                trace = os.path.join(self.outside, "trace")
                # LeakSanitizer stops the program with ptrace at its end, which strace holds.
                self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                # The opens tell which descriptor is the moved file's and which its folder's.
                command = ["strace", "-o", trace, "-e",
                           "trace=fsync,linkat,rename,renameat2,open,openat", *options, "--",
                           QUILLMAR, source]
                if proc:
                    self.write(source, data)
                    err = self.run_quillmar(*command[1:], program=command[0],
                                            unnamed_files=unnamed_files)
                else:
                    # The run in a mount namespace of its own, where an empty tmpfs covers /proc
                    # once it has started: the sanitizers' runtime reads its options from /proc as
                    # the program starts. A FIFO as input holds the run until then.
                    # In a chroot "/" is no mount point, whose propagation unshare cannot change;
                    # /proc alone is made private in the namespace, so that the tmpfs over it
                    # never reaches this machine's /proc. nsenter takes the run's root, which a
                    # chroot has moved.
                    os.mkfifo(source)
                    process = self.start("--mount", "--propagation", "unchanged", *command,
                                         program="unshare", unnamed_files=unnamed_files)
                    with open_fifo_for_writing(source, process) as writer:
                        subprocess.run(["nsenter", "--target", str(process.pid), "--mount",
                                        "--root", "sh", "-c", "mount --make-rprivate /proc && "
                                        "mount -t tmpfs quillmar_no_proc /proc"], check=True)
                        writer.write(data)
                    err = self.finish(process)
                self.assert_converted(err, output, data)
                self.assertEqual(stat.S_IMODE(os.lstat(output).st_mode), 0o604)
                lines = self.read(trace).decode().splitlines()
                # Through /proc only once naming by descriptor was refused; without /proc that
                # fails too.
                through_proc = [line for line in lines if '"/proc/self/fd/' in line]
                if options != refused:
                    self.assertEqual(through_proc, [])
                elif not proc:
                    self.assertTrue(through_proc and all("= -1 ENOENT" in line
                                                         for line in through_proc), through_proc)
                else:
                    self.assertTrue(through_proc and all("= 0" in line for line in through_proc),
                                    through_proc)
                calls = [line.split("(")[0] for line in lines
                         if line.startswith(("fsync(", "linkat(", "rename")) and "= 0" in line]
                self.assertEqual(calls, steps)
                self.assert_synced_after_the_move(lines, os.path.dirname(output))
                self.assert_no_strays(self.work, self.tmp)

    def assert_synced_after_the_move(self, lines, folder):
        """After the rename in an strace log (lines), the moved file is synced by the descriptor
        that was opened on or linked to its private name, then folder is opened and synced."""
        lines = [re.sub(r"\s+= ", " = ", line) for line in lines]
        moved = next(i for i, line in enumerate(lines) if re.match(r"rename\(.* = 0$", line))
        private = re.escape(re.match(r'rename\("([^"]*)"', lines[moved]).group(1))
        named = [match.group(1) for line in lines[:moved] for match in [
            re.match(rf'open(?:at)?\((?:AT_FDCWD, )?"{private}", .* = (\d+)$', line) or
            re.match(rf'linkat\((\d+), "", AT_FDCWD, "{private}", .* = 0$', line) or
            re.match(rf'linkat\(AT_FDCWD, "/proc/self/fd/(\d+)", AT_FDCWD, "{private}", .* = 0$',
                     line)] if match]
        self.assertEqual(len(named), 1, f"no one descriptor bore the private name: {lines}")
        after = lines[moved + 1:]
        self.assertIn(f"fsync({named[0]}) = 0", after, f"the moved file is not synced: {after}")
        synced = after.index(f"fsync({named[0]}) = 0")
        opened = [(i, match.group(1)) for i, line in enumerate(after) for match in [
            re.match(rf'open(?:at)?\((?:AT_FDCWD, )?"{re.escape(folder)}", '
                     r'[^)]*O_DIRECTORY[^)]*\) = (\d+)$', line)] if match]
        self.assertTrue(opened and opened[0][0] > synced,
                        f"the folder is not opened after the moved file's sync: {after}")
        self.assertIn(f"fsync({opened[0][1]}) = 0", after[opened[0][0]:],
                      f"the folder is not synced: {after}")


class closed_standard_error(run_fixture):
    """A message for a reader that has gone away, or for no standard error at all."""

    def test_message_to_a_closed_pipe_or_a_closed_stream(self):
        missing = os.path.join(self.work, "missing.nfo")
        for how in ("pipe whose reader is gone", "closed standard error"):
            with sub_case(how):
                if how == "closed standard error":
                    process = subprocess.Popen(["sh", "-c", 'exec "$0" "$1" 2>&-', QUILLMAR,
                                                missing], env=self.env, start_new_session=True)
                else:
                    reader, writer = os.pipe()
                    os.close(reader)
                    process = self.start(missing, stderr=writer)
                    os.close(writer)
                self.assertEqual(process.wait(timeout=PROMPT_TIMEOUT), 0)
                self.assertEqual(os.listdir(self.work), [])

    def test_conversion_with_standard_streams_closed(self):
        # The output must not take a closed stream's number, where a stray message would land.
        source = self.write(os.path.join(self.work, "art.nfo"), sample(10_000, 5))
        process = subprocess.Popen(["sh", "-c", 'exec "$0" "$1" <&- >&- 2>&-', QUILLMAR, source],
                                   env=self.env, start_new_session=True)
        self.assertEqual(process.wait(timeout=PROMPT_TIMEOUT), 0)
        wait_for_group(process.pid, time.monotonic() + PROMPT_TIMEOUT)
        self.assert_converted("", source + ".txt", self.read(source))


class many_runs_at_once(run_fixture):
    """Runs started together; every hand-off sees a complete, exact output."""

    def start_all(self, sources, gap=0.0):
        processes = []
        for source in sources:
            processes.append(self.start(source))
            time.sleep(gap)
        for process in processes:
            self.assertEqual(self.finish(process), "")

    def time_one_run(self, source):
        """How long one run on source takes; its records are cleared afterwards."""
        began = time.monotonic()
        self.assertEqual(self.run_quillmar(source), "")
        took = time.monotonic() - began
        for name in os.listdir(self.handoffs):
            os.unlink(os.path.join(self.handoffs, name))
        return took

    def test_64_runs_on_different_files(self):
        inputs = {}
        for i in range(64):
            folder = self.folder("work", f"set{i}")
            inputs[self.write(os.path.join(folder, f"art{i}.nfo"), sample(50_000 + 997 * i, i))] = i
        self.start_all(list(inputs))
        outputs = {source + ".txt": expected_output(self.read(source)) for source in inputs}
        handed = self.handed_off()
        self.assertEqual(sorted(path for path, _ in handed), sorted(outputs))
        for path, content in handed:
            self.assert_bytes(content, outputs[path], path + " when it was handed off")
        for output, expected in outputs.items():
            self.assert_bytes(self.read(output), expected, output)
            self.assert_no_strays(os.path.dirname(output))

    def test_8_runs_on_the_same_file(self):
        data = sample(2_000_000, 7)
        source = self.write(os.path.join(self.work, "art.nfo"), data)
        # Started a quarter of a run apart, so that some runs begin writing while others have
        # just handed their output off.
        self.start_all([source] * 8, gap=self.time_one_run(source) / 4)
        handed = self.handed_off()
        self.assertEqual([path for path, _ in handed], [source + ".txt"] * 8)
        for _, content in handed:
            self.assert_bytes(content, expected_output(data), "the output when it was handed off")
        self.assert_bytes(self.read(source + ".txt"), expected_output(data), "the output")
        self.assert_no_strays(self.work)

    def test_8_runs_into_the_temporary_file(self):
        # Different inputs whose outputs all go to the one fallback file: each hand-off sees one
        # of the outputs whole, never a mixture or a cut one.
        sources = []
        for i in range(8):
            source = self.write(os.path.join(self.work, f"art{i}.nfo"), sample(500_000 + i, i))
            os.mkdir(source + ".txt")
            sources.append(source)
        self.start_all(sources, gap=self.time_one_run(sources[0]) / 4)
        possible = {expected_output(self.read(source)) for source in sources}
        handed = self.handed_off()
        self.assertEqual(len(handed), 8)
        for path, content in handed:
            self.assertEqual(path, self.temp_output)
            self.assertTrue(content in possible, f"a hand-off saw {len(content)} bytes that are "
                            "none of the outputs")
        self.assertTrue(self.read(self.temp_output) in possible, "the fallback file is mixed")
        self.assert_no_strays(self.tmp)

    @requires(shutil.which("strace"), "needs strace")
    def test_earlier_output_not_found_for_a_moment(self):
        # Caught: on ntfs-3g, a run whose access check met the earlier output just as another
        # run's output took its place found no file (ENOENT), and sent its output to the temporary
        # folder. strace stands in for that moment: the check's first answer is ENOENT.
        data = sample(100_000, 4)
        source = self.write(os.path.join(self.work, "art.nfo"), data)
        self.write(source + ".txt", b"an earlier output\r\n")
        trace = os.path.join(self.folder("traces"), "access")
        # LeakSanitizer stops the program with ptrace at its end, which strace holds.
        self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        err = self.run_quillmar("-o", trace, "-e", "trace=faccessat,faccessat2", "-e",
                                "inject=faccessat,faccessat2:error=ENOENT:when=1", "--", QUILLMAR,
                                source, program="strace")
        checks = [line for line in self.read(trace).decode().splitlines()
                  if f'"{source}.txt"' in line]
        self.assertIn("(INJECTED)", checks[0] if checks else "", checks)
        self.assertTrue(len(checks) > 1 and checks[1].endswith("= 0"), checks)
        self.assert_converted(err, source + ".txt", data)
        self.assert_no_strays(self.work)
        self.assertFalse(os.path.exists(self.temp_output))

    def test_runs_while_the_fallback_file_is_replaced_over_and_over(self):
        # Caught: a run that looked at the fallback file just as another run's output took its
        # place saw the file replaced, with no link left, and ended in "Błąd zapisu.". The window
        # is a few instructions wide, so another process replaces the file without pause while
        # many runs look at it.
        source = self.write(os.path.join(self.work, "art.nfo"), b"art\r\n")
        os.mkdir(source + ".txt")
        replacer = subprocess.Popen([sys.executable, "-c", REPLACE_OVER_AND_OVER, self.tmp,
                                     self.temp_output])
        self.addCleanup(replacer.wait)
        self.addCleanup(replacer.kill)
        self.assertTrue(wait_until(lambda: os.path.exists(self.temp_output), process=replacer),
                        "the fallback file was never replaced")
        for _ in range(RACING_RUNS):
            self.assertEqual(self.run_quillmar(source), "")
        self.assertIsNone(replacer.poll(), "the replacing process ended")
        handed = self.handed_off()
        self.assertEqual([path for path, _ in handed], [self.temp_output] * RACING_RUNS)


@requires(IS_ROOT, "files of other users and runs as another user need root")
class sticky_folders(run_fixture):
    """Folders where only a file's owner, the folder's owner or root may replace a file (mode 1777,
    or a group share's 3775): an earlier output of another user there sends the output to the
    temporary folder before anything is converted. Caught: the whole conversion ran, the move was
    refused (EPERM) and the box said "Błąd zapisu."."""

    runner = OTHER_USER  # nobody, whose group is nogroup (65534)
    stranger = 65533

    def test_earlier_outputs_in_sticky_folders(self):
        # (case, the folder's mode and owner, the earlier output's owner, whether it is replaced)
        cases = [("another user's, in a folder of root's", 0o1777, 0, "stranger", False),
                 ("another user's, in a group share", 0o3775, 0, "stranger", False),
                 ("our own, in a folder of root's", 0o1777, 0, "runner", True),
                 ("another user's, in our own folder", 0o1777, "runner", "stranger", True),
                 ("another user's, in a folder without the sticky bit", 0o777, 0, "stranger",
                  True)]
        users = {"runner": self.runner, "stranger": self.stranger, 0: 0}
        for name, mode, folder_owner, earlier_owner, replaced in cases:
            with sub_case(name):
                self.setUp()
                # The runner reaches the tree, writes its temporary folder and its hand-offs.
                os.chmod(self.top, 0o755)
                os.chmod(self.handoffs, 0o777)
                os.chown(self.tmp, self.runner, self.runner)
                share = self.folder("work", "share")
                os.chown(share, users[folder_owner], self.runner)
                os.chmod(share, mode)
                source = self.write(os.path.join(share, "art.nfo"), b"art\r\n")
                earlier = self.write(source + ".txt", b"an earlier output")
                os.chown(earlier, users[earlier_owner], self.runner)
                os.chmod(earlier, 0o666)
                # A copy of the program where the runner reaches it, as a checkout in /root is not.
                program = shutil.copy(QUILLMAR, os.path.join(self.outside, "quillmar"))
                os.chmod(program, 0o755)
                os.chmod(self.outside, 0o755)
                before = self.snapshot(self.temp_output)
                err = self.run_quillmar(source, user=self.runner, program=program)
                if replaced:
                    self.assert_converted(err, earlier, b"art\r\n")
                    self.assertFalse(os.path.lexists(self.temp_output))
                else:
                    self.assert_converted(err, self.temp_output, b"art\r\n")
                    self.assertEqual(self.snapshot(self.temp_output), before)
                self.assert_no_strays(share, self.tmp)


class private_fallback(run_fixture):
    """A new fallback output in a temporary folder that others may write is its user's alone;
    replacing one's own earlier fallback keeps that file's mode."""

    def test_modes_of_the_fallback(self):
        # (the temporary folder's mode, the earlier fallback's mode (None: none), the umask, the
        # fallback's mode afterwards)
        cases = [(0o1777, None, 0o022, 0o600), (0o1777, None, 0o002, 0o600),
                 (0o775, None, 0o002, 0o600), (0o1777, 0o644, 0o022, 0o644),
                 (0o755, None, 0o022, 0o644), (0o700, None, 0o002, 0o664)]
        for folder_mode, earlier, umask, expected in cases:
            for unnamed_files in (True, False):
                name = f"folder {oct(folder_mode)}, earlier {earlier and oct(earlier)}, umask " \
                       f"{oct(umask)}, {'unnamed' if unnamed_files else 'named'} output"
                with sub_case(name):
                    self.setUp()
                    os.chmod(self.tmp, folder_mode)
                    source = self.write(os.path.join(self.work, "art.nfo"), b"art\r\n")
                    os.mkdir(source + ".txt")
                    if earlier is not None:
                        self.write(self.temp_output, b"earlier")
                        os.chmod(self.temp_output, earlier)
                    err = self.run_quillmar(source, umask=umask, unnamed_files=unnamed_files)
                    self.assert_converted(err, self.temp_output, b"art\r\n")
                    self.assertEqual(stat.S_IMODE(os.lstat(self.temp_output).st_mode), expected)
                    self.assert_no_strays(self.work, self.tmp)


class leftovers(run_fixture):
    """Private files that killed runs left where a file system has no unnamed files: a later run
    in the same folder removes those that no run holds (the lock each run keeps on its own private
    file while it writes it), and never touches another's."""

    data = sample(2_000_000, 21)

    @contextlib.contextmanager
    def held_part_way(self, source):
        """A named run on the FIFO source, given half its input and held there, with the FIFO's
        writer for the rest."""
        os.mkfifo(source)
        process = self.start(source, unnamed_files=False)
        with open_fifo_for_writing(source, process) as writer:
            writer.write(self.data[:len(self.data) // 2])
            writer.flush()
            self.assertTrue(wait_until(lambda: (output_of(process, self.work) or 0) > 0,
                                       PROMPT_TIMEOUT, process), "the run wrote nothing")
            yield process, writer

    def kill_a_named_run(self, source):
        """A named run on the FIFO source killed by SIGKILL mid-way; its private file stays."""
        with self.held_part_way(source) as (process, _):
            os.kill(process.pid, signal.SIGKILL)
            self.assertEqual(process.wait(timeout=PROMPT_TIMEOUT), -signal.SIGKILL)
        process.communicate()
        os.unlink(source)
        left = private_files(self.work)
        self.assertEqual(len(left), 1, "a killed run left no private file")
        return left[0]

    def test_leftovers_are_removed_and_held_files_kept(self):
        killed = self.kill_a_named_run(os.path.join(self.work, "killed.nfo"))
        # (name, content, seconds since its last change, whether a run holds it, whether the next
        # run removes it)
        planted = [(".quillmar-Old123", b"a complete output", 0, False, True),
                   (".quillmar-Held12", b"a run still writes", 0, True, False),
                   (".quillmar-Empty1", b"", 0, False, False),
                   (".quillmar-Empty2", b"", 2 * 3600, False, True),
                   (".quillmar-x", b"not a private file's name", 0, False, False),
                   (".quillmar-Tail12 of a long name.nfo.txt", b"a complete output", 0, False, True),
                   ("quillmar-Other1", b"not hidden: not ours", 0, False, False)]
        holder = None
        for name, content, age, held, _ in planted:
            path = self.write(os.path.join(self.work, name), content)
            if age:
                os.utime(path, (time.time() - age, time.time() - age))
            if held:
                holder = open(path, "r+b")
                self.addCleanup(holder.close)
                fcntl.lockf(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.symlink(os.path.join(self.outside, "victim"), os.path.join(self.work, ".quillmar-Link12"))
        victim = self.write(os.path.join(self.outside, "victim"), b"not to be touched")
        for unnamed_files in (False, True):
            with sub_case("unnamed" if unnamed_files else "named"):
                source = self.write(os.path.join(self.work, "art.nfo"), b"art\r\n")
                err = self.run_quillmar(source, unnamed_files=unnamed_files)
                self.assert_converted(err, source + ".txt", b"art\r\n")
                for name in os.listdir(self.handoffs):
                    os.unlink(os.path.join(self.handoffs, name))
                # The named run removes the leftovers; the unnamed one after it touches no other.
                kept = {name for name, _, _, _, removed in planted if not removed}
                kept.add(".quillmar-Link12")
                self.assertEqual(set(os.listdir(self.work)) - {"art.nfo", "art.nfo.txt"}, kept)
                self.assertNotIn(killed, os.listdir(self.work))
        self.assertEqual(self.read(victim), b"not to be touched")

    def test_a_file_another_run_writes_is_never_touched(self):
        # One run held part-way on its FIFO input while others convert beside it, then finished.
        slow = os.path.join(self.work, "slow.nfo")
        with self.held_part_way(slow) as (process, writer):
            held = private_files(self.work)
            for i in range(3):
                source = self.write(os.path.join(self.work, f"art{i}.nfo"), b"art\r\n")
                self.assertEqual(self.run_quillmar(source, unnamed_files=False), "")
                self.assertEqual(private_files(self.work), held)
            writer.write(self.data[len(self.data) // 2:])
        self.assertEqual(self.finish(process), "")
        self.assert_bytes(self.read(slow + ".txt"), expected_output(self.data), "the slow output")
        self.assert_no_strays(self.work, self.tmp)


class signals_while_reading(run_fixture):
    """A signal that does nothing (SIGXFSZ, caught so that a write past the file-size limit
    fails instead) arriving while the run waits on a pipe: the read goes on. Caught: the read
    failed (EINTR) and the box said "Błąd odczytu."."""

    def test_sigxfsz_while_the_run_waits_for_input(self):
        data = sample(300_000, 22)
        source = os.path.join(self.work, "art.nfo")
        os.mkfifo(source)
        process = self.start(source)
        with open_fifo_for_writing(source, process) as writer:
            writer.write(data[:100_000])
            writer.flush()
            self.assertTrue(wait_until(lambda: (output_of(process, self.work) or 0) > 0,
                                       PROMPT_TIMEOUT, process), "the run wrote nothing")
            for _ in range(5):
                os.kill(process.pid, signal.SIGXFSZ)
            writer.write(data[100_000:])
        self.assert_converted(self.finish(process), source + ".txt", data)


class endless_input(run_fixture):
    """The first failed write ends the run, even when the input never ends. Caught: under a
    file-size limit the run read on, hundreds of reads and failing writes, and an endless pipe
    never showed "Błąd zapisu."."""

    def test_write_error_on_an_endless_pipe(self):
        for unnamed_files in (True, False):
            with sub_case("unnamed" if unnamed_files else "named"):
                self.setUp()
                source = os.path.join(self.work, "art.nfo")
                os.mkfifo(source)
                earlier = self.write(source + ".txt", b"an earlier, complete output")
                process = self.start(source, unnamed_files=unnamed_files,
                                     file_size_limit=1024 * 1024)
                writer = open_fifo_for_writing(source, process)
                block = sample(65536, 23)
                # The pipe is fed until the run has gone; it never sees the input's end.
                deadline = time.monotonic() + PROMPT_TIMEOUT
                try:
                    while time.monotonic() < deadline:
                        writer.write(block)
                    os.killpg(process.pid, signal.SIGKILL)
                    process.communicate()
                    self.fail("the run read on after its write had failed")
                except BrokenPipeError:
                    pass
                finally:
                    try:
                        writer.close()
                    except BrokenPipeError:
                        pass
                self.assert_failed(self.finish(process), WRITE_ERROR)
                self.assertEqual(self.read(earlier), b"an earlier, complete output")
                self.assert_no_strays(self.work, self.tmp)


# Stands in for the desktop's opener, as the recording one, and also keeps what a program it
# starts inherits: its signals held back and ignored, and its open descriptors.
INSPECTING_OPENER = """#!/bin/sh
record=$(mktemp "$QUILLMAR_TEST_HANDOFFS/handoff.XXXXXX")
cat -- "$1" > "$record.content" 2>/dev/null
grep -E '^Sig(Blk|Ign):' /proc/self/status > "$QUILLMAR_TEST_INSPECTED/signals"
ls -l /proc/self/fd > "$QUILLMAR_TEST_INSPECTED/descriptors"
printf '%s\\t%s' "$PWD" "$1" > "$record"
"""


@requires(shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("xclip"),
          "needs Xvfb, xdotool and xclip")
class clean_hand_off(open_dialog_case):
    """The opener starts with every signal at its default, none held back, and no descriptor but
    the standard streams, after a command-line run as after the Open dialog. Caught: after the
    dialog, SIGPIPE ignored (GTK's) and GLib's mountinfo open, which every editor inherited."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.top, "bin", "xdg-open"), "w") as f:
            f.write(INSPECTING_OPENER)
        self.inspected = self.folder("inspected")
        self.env["QUILLMAR_TEST_INSPECTED"] = self.inspected

    def assert_clean(self):
        signals = self.read(os.path.join(self.inspected, "signals")).decode()
        self.assertEqual(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
        # ls's own listing of /proc/self/fd aside.
        listing = self.read(os.path.join(self.inspected, "descriptors")).decode()
        descriptors = [line.split()[-3] + " -> " + line.split()[-1]
                       for line in listing.splitlines()[1:]]
        inherited = [d for d in descriptors if not re.match(r"\d+ -> /proc/\d+/fd$", d)]
        self.assertEqual([d.split()[0] for d in inherited], ["0", "1", "2"], inherited)

    def test_after_a_command_line_run(self):
        # Started with a signal ignored and one held back, and a descriptor open across exec.
        source = self.write(os.path.join(self.work, "art.nfo"), b"art\r\n")
        extra = os.open(os.path.join(self.outside, "extra"), os.O_CREAT | os.O_WRONLY)
        self.addCleanup(os.close, extra)

        def prepare():
            signal.signal(signal.SIGUSR2, signal.SIG_IGN)
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGWINCH})

        process = subprocess.Popen([QUILLMAR, source], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, preexec_fn=prepare, pass_fds=(extra,))
        self.assert_converted(self.finish(process), source + ".txt", b"art\r\n")
        self.assert_clean()

    def test_after_the_open_dialog(self):
        source = self.write(os.path.join(self.work, "art.nfo"), b"art\r\n")
        process = self.choose([QUILLMAR], self.work, "art.nfo")
        # GTK may warn on standard error about the keys that closed the dialog: no message of ours.
        self.assertNotIn(harness.CAPTION + ":", self.finish(process))
        self.assertEqual(self.handed_off(), [(source + ".txt", expected_output(b"art\r\n"))])
        self.assert_clean()


if __name__ == "__main__":
    QUILLMAR, FAILING_FUSE, PROBE, NO_UNNAMED_FILES = (os.path.abspath(a) for a in sys.argv[1:5])
    main(argv=[sys.argv[0], *sys.argv[5:]])
