#!/usr/bin/env python3
"""Power cuts on real file systems: an ext4, an xfs and a btrfs image, each on a loop device of its
own, stopped as a power cut stops it (the going-down ioctl, FS_IOC_SHUTDOWN, without flushing the
log: nothing more reaches the disk), then unmounted and mounted again, which replays the log.

    power_cut_test.py QUILLMAR NO_UNNAMED_FILES [ext4 | xfs | btrfs | Class.test_name | -k WORD]

A cut right after a run has returned must keep its output whole, new or replacing an earlier one,
beside the input or in the temporary folder. A cut at a random moment of a run over an earlier
output must leave the earlier output or the whole new one, never an empty, partial or missing one;
a private file left beside it is listed and must be what the way of writing allows. So must a
cut as the run begins each step of finishing its output (strace holds it there). Both ways: the
unnamed file (O_TMPFILE) that is named once complete, and the named private file of a file system
without unnamed files (NO_UNNAMED_FILES preloaded). Needs root; each file system's time is printed.
"""

import ctypes
import errno
import fcntl
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from harness import PROMPT_TIMEOUT, TIMEOUT, expected_output, how_it_ended, sub_case, wait_until
from headless_harness import private_tree_case, wait_for_group
from reliability_test import open_fifo_for_writing, output_of, sample
from test_support import main, requires

QUILLMAR = ""
NO_UNNAMED_FILES = ""  # preloaded: folders as on a file system without O_TMPFILE

IS_ROOT = os.geteuid() == 0
LIBC = ctypes.CDLL(None, use_errno=True)

# The test runs in a mount namespace of its own, where its mounts are private: a namespace that
# another process makes while an image is mounted would hold a copy of that mount, and with it
# the stopped file system, which would then come back stopped when mounted again. Where "/" is no
# mount point (a chroot), whose propagation unshare cannot change, it runs where it is.
OWN_MOUNTS = ["unshare", "--mount", "--propagation", "private"]
if (__name__ == "__main__" and IS_ROOT and not os.environ.get("QUILLMAR_OWN_MOUNTS") and
        shutil.which("unshare") and
        subprocess.run([*OWN_MOUNTS, "true"], capture_output=True).returncode == 0):
    os.environ["QUILLMAR_OWN_MOUNTS"] = "1"
    os.execvp(OWN_MOUNTS[0], [*OWN_MOUNTS, "--", sys.executable, "-B", *sys.argv])
FS_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32): ext4's, xfs's and btrfs's going-down call
NO_LOG_FLUSH = 2  # its flag that writes nothing more, not even the log
# Sparse, so it takes only what is written; xfs takes no less than 300 MiB.
IMAGE_SIZE = 320 * 1024 * 1024
# A run long enough to be cut while it converts; the output is about 6 MB.
DATA = sample(4_000_000, 31)
NEW = expected_output(DATA)
EARLIER = b"an earlier, complete output\r\n" * 100
# The size of the run's reads.
BLOCK = 64 * 1024
# Cuts at random moments of a run, for each way of writing.
CUTS = {"unnamed": 24, "named": 12}
# Of them, those while the run waits for more input; the others fall after the input's end.
CUTS_WHILE_CONVERTING = {"unnamed": 4, "named": 2}
# The steps of finishing an output, each held by strace as it begins while the cut comes: (the
# call, which of its kind, what the run is about to do).
STEPS = {"unnamed": [("fsync", 1, "sync the output"), ("linkat", 1, "name it"),
                     ("rename", 1, "move it"), ("fsync", 2, "sync the moved file"),
                     ("fsync", 3, "sync the folder")],
         "named": [("fsync", 1, "sync the output"), ("rename", 1, "move it"),
                   ("fsync", 2, "sync the moved file"), ("fsync", 3, "sync the folder")]}


def held_at(trace, call, number):
    """Whether strace's log shows the run held as it begins the number-th call of its kind: that
    call's line is begun, not finished."""
    try:
        with open(trace) as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return False
    begun = [line for line in lines if line.startswith(call + "(")]
    return len(begun) == number and lines[-1] == begun[-1]


def private_files(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".quillmar-"))


class power_cut_cases:
    """The cases for one file system on a loop device for the whole class (mixed into a
    private_tree_case), mounted at mnt/; work/ for inputs and outputs lies on it, and for the cases
    of the fallback tmp/ as well."""

    prefix = "quillmar_power_cut_"
    file_system = ""
    make = []

    @classmethod
    def setUpClass(cls):
        cls.began = time.monotonic()
        cls.cuts = 0
        # In memory where there is a tmpfs for it: the disk's own flushes would take most of the
        # time, and a flush to the image is all that counts.
        cls.place = tempfile.mkdtemp(prefix=f"quillmar_{cls.file_system}_image_",
                                     dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        cls.addClassCleanup(shutil.rmtree, cls.place, ignore_errors=True)
        image = os.path.join(cls.place, "image")
        with open(image, "wb") as f:
            f.truncate(IMAGE_SIZE)
        cls.run_tool(*cls.make, image)
        # The first free loop device, taken and given back: others use them too.
        cls.device = cls.run_tool("losetup", "-f", "--show", image).strip()
        cls.addClassCleanup(subprocess.run, ["losetup", "-d", cls.device])
        cls.mount_point = os.path.join(cls.place, "mnt")
        os.mkdir(cls.mount_point)
        cls.mounted = cls.stopped = False
        cls.addClassCleanup(cls.unmount)
        cls.mount()
        # Whether this kernel can stop this file system so, tried once on the empty one.
        cls.cannot_cut = None
        try:
            cls.cut()
        except OSError as error:
            if error.errno not in (errno.ENOTTY, errno.EOPNOTSUPP, errno.EINVAL):
                raise
            cls.cannot_cut = (f"this kernel ({os.uname().release}) cannot stop {cls.file_system} "
                              f"as a power cut does: FS_IOC_SHUTDOWN says {error.strerror}")
        cls.power_back()

    @classmethod
    def tearDownClass(cls):
        print(f"\n{cls.file_system}: {time.monotonic() - cls.began:.1f} s, {cls.cuts} cuts",
              file=sys.stderr)

    @classmethod
    def mount(cls):
        cls.run_tool("mount", "-t", cls.file_system, cls.device, cls.mount_point)
        cls.mounted = True

    @classmethod
    def unmount(cls):
        # Told by a flag: a stopped xfs fails even stat, so that it looks unmounted.
        if cls.mounted:
            cls.run_tool("umount", cls.mount_point)
            cls.mounted = False

    @staticmethod
    def run_tool(*command):
        """Runs command; its standard output, or a failure that says what it said."""
        done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
        if done.returncode != 0:
            raise AssertionError(f"{' '.join(command)} exited with {done.returncode}: "
                                 f"{done.stderr.strip()}")
        return done.stdout

    @classmethod
    def cut(cls):
        """Stops the file system as a power cut does: what is not on the disk never gets there."""
        fd = os.open(cls.mount_point, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.ioctl(fd, FS_IOC_SHUTDOWN, struct.pack("I", NO_LOG_FLUSH))
            cls.stopped = True
        finally:
            os.close(fd)
        cls.cuts += 1

    @classmethod
    def power_back(cls):
        """Unmounts the stopped file system and mounts it again, which replays its log."""
        cls.unmount()
        cls.mount()
        cls.stopped = False
        try:
            os.stat(cls.mount_point)
        except OSError as error:
            raise AssertionError(f"{cls.file_system} came back stopped ({error.strerror}): another "
                                 "mount namespace holds the stopped one") from None

    def setUp(self):
        if self.cannot_cut:
            # A limit of the kernel, not of this machine's tools: skipped under CI=true too.
            self.skipTest(self.cannot_cut)
        super().setUp()
        # A case that failed between its cut and the power's return.
        if self.stopped:
            self.power_back()
        for name in ("work", "tmp"):
            if os.path.lexists(os.path.join(self.mount_point, name)):
                shutil.rmtree(os.path.join(self.mount_point, name))
        self.work = os.path.join(self.mount_point, "work")
        os.mkdir(self.work)

    def on_disk(self):
        """Everything written so far, on the disk before the run: only the run's own writes are
        at stake in a cut."""
        fd = os.open(self.mount_point, os.O_RDONLY | os.O_DIRECTORY)
        try:
            if LIBC.syncfs(fd) != 0:
                raise OSError(ctypes.get_errno(), "syncfs failed")
        finally:
            os.close(fd)

    def start(self, source, unnamed_files, held=None):
        """Starts a run on source; with held (call, number, _), under strace, which holds the
        number-th such call as it begins, for longer than any wait, logging into trace/."""
        env = self.env
        command = [QUILLMAR, source]
        if not unnamed_files:
            # The sanitizers' runtime would insist on coming first among the preloaded libraries.
            env = dict(env, LD_PRELOAD=NO_UNNAMED_FILES,
                       ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        if held:
            # LeakSanitizer stops the program with ptrace at its end, which strace holds.
            env = dict(env, ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
            call, number, _ = held
            command = ["strace", "-o", os.path.join(self.outside, "trace"), "-e",
                       "trace=fsync,linkat,rename", "-e",
                       f"inject={call}:delay_enter={2 * TIMEOUT * 1_000_000}:when={number}", "--",
                       *command]
        return subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)

    def listing(self):
        """What work/ holds: each name with its size."""
        return ", ".join(f"{name} ({os.lstat(os.path.join(self.work, name)).st_size} bytes)"
                         for name in sorted(os.listdir(self.work))) or "no files"

    def assert_new_output(self, err, output):
        """The run ended silently and handed off output, which holds the new output (as
        assert_converted, with the output worked out once)."""
        self.assertEqual(err, "")
        self.assert_bytes(self.read(output), NEW, output)
        handed = self.handed_off()
        self.assertEqual([path for path, _ in handed], [output])
        self.assert_bytes(handed[0][1], NEW, "the file when it was handed off")

    def test_cut_right_after_the_run(self):
        # Caught: the output's folder was never synced after the rename, so a new output was
        # missing after every cut and a replacing one came back as the earlier output.
        # (case, an earlier output there, the place beside the input blocked: the fallback)
        cases = [("new output", False, False), ("output replacing an earlier one", True, False),
                 ("new fallback output", False, True),
                 ("fallback output replacing an earlier one", True, True)]
        for name, replaces, falls_back in cases:
            for unnamed_files in (True, False):
                kind = "unnamed" if unnamed_files else "named"
                with sub_case(f"{name}, {kind} private file"):
                    self.setUp()
                    source = self.write(os.path.join(self.work, "art.nfo"), DATA)
                    output = source + ".txt"
                    if falls_back:
                        os.mkdir(output)
                        self.tmp = os.path.join(self.mount_point, "tmp")
                        os.mkdir(self.tmp)
                        self.env["TMPDIR"] = self.tmp
                        output = os.path.join(self.tmp, "NFO_in_temp.txt")
                    if replaces:
                        self.write(output, EARLIER)
                    self.on_disk()
                    self.assert_new_output(self.finish(self.start(source, unnamed_files)), output)
                    self.cut()
                    self.power_back()
                    if not os.path.exists(output):
                        self.fail("the output is missing after the cut")
                    got = self.read(output)
                    if got == EARLIER:
                        self.fail("the output is the earlier one again after the cut")
                    self.assert_bytes(got, NEW, "the output after the cut")
                    self.assert_no_strays(self.work, self.tmp)

    def test_cuts_at_random_moments_of_a_run(self):
        moments = random.Random(self.file_system)
        for kind, count in CUTS.items():
            unnamed_files = kind == "unnamed"
            # How long an uncut run goes on after its input's end, on this machine now.
            self.setUp()
            after_the_end = self.run_and_cut(unnamed_files, None, None)
            tally = {"earlier output": 0, "new output": 0, "after the run had returned": 0,
                     "private files left": 0}
            for number in range(count):
                if number < CUTS_WHILE_CONVERTING[kind]:
                    # The run reads whole blocks: it waits for more only after a whole one.
                    sent, delay = moments.randrange(1, len(DATA) // BLOCK) * BLOCK, None
                    moment = f"while converting, {sent} bytes sent"
                else:
                    sent, delay = len(DATA), moments.uniform(0, 1.1 * after_the_end)
                    moment = f"{delay * 1000:.1f} ms after the input's end"
                with sub_case(f"{kind} private file, cut {number + 1}, {moment}"):
                    self.setUp()
                    returned, output, left = self.run_and_cut(unnamed_files, sent, delay)
                    tally["new output" if output else "earlier output"] += 1
                    tally["after the run had returned"] += returned
                    tally["private files left"] += len(left)
                    print(f"{self.file_system}, {kind}, cut {number + 1} {moment}: "
                          f"{'the new output' if output else 'the earlier output'}"
                          + "".join(f"; left {name} ({size} bytes, {state})"
                                    for name, size, state in left), file=sys.stderr)
            print(f"{self.file_system}, {kind}: {count} cuts (an uncut run goes on "
                  f"{after_the_end * 1000:.0f} ms after the input's end): "
                  + ", ".join(f"{what} {n}" for what, n in tally.items()), file=sys.stderr)

    @requires(shutil.which("strace"), "needs strace")
    def test_cut_at_each_step(self):
        # Each step of finishing, cut as it begins: what the run has done before it is on the
        # disk, or not, but never an output in part.
        for kind, steps in STEPS.items():
            for step in steps:
                call, number, what = step
                with sub_case(f"{kind} private file, about to {what} ({call} {number})"):
                    self.setUp()
                    _, output, left = self.run_and_cut(kind == "unnamed", len(DATA), None, step)
                    print(f"{self.file_system}, {kind}, cut as the run was about to {what}: "
                          f"{'the new output' if output else 'the earlier output'}"
                          + "".join(f"; left {name} ({size} bytes, {state})"
                                    for name, size, state in left), file=sys.stderr)

    def run_and_cut(self, unnamed_files, sent, delay, held=None):
        """A run over an earlier output on a FIFO that the test feeds. With sent None, the run is
        not cut and converts: returns the seconds from its input's end to its return. Otherwise the
        file system is cut once sent bytes are mostly converted (the run waiting for more) or,
        when sent is all, delay seconds after the input's end, or with held (see start) once the
        run is held there; then power comes back and the output is checked. Returns whether the
        run had returned before the cut, whether the output is the new one, and the private files
        left: (name, size, what it holds)."""
        source = os.path.join(self.work, "art.nfo")
        output = source + ".txt"
        os.mkfifo(source)
        self.write(output, EARLIER)
        self.on_disk()
        process = self.start(source, unnamed_files, held)
        deadline = time.monotonic() + TIMEOUT
        writer = open_fifo_for_writing(source, process)
        try:
            writer.write(DATA[:sent])
            writer.flush()
            if sent is None or sent == len(DATA):
                writer.close()
                ended = time.monotonic()
                if sent is None:
                    # The run's own end; it writes nothing to its pipes on the way.
                    process.wait(timeout=PROMPT_TIMEOUT)
                    took = time.monotonic() - ended
                    err = self.finish(process)
                    self.assert_new_output(err, output)
                    return took
                if held:
                    trace = os.path.join(self.outside, "trace")
                    if not wait_until(lambda: held_at(trace, *held[:2]), process=process):
                        ended = process.poll()
                        self.fail(f"the run was never held at {held}; it "
                                  f"{'goes on' if ended is None else how_it_ended(ended)}")
                else:
                    time.sleep(delay)
            else:
                # The output open, and most of what was sent converted: the run waits for more.
                while (size := output_of(process, self.work)) is None or size < sent // 2:
                    self.assertIsNone(process.poll(), "the run ended by itself")
                    self.assertLess(time.monotonic(), deadline, "the run did not convert")
                    time.sleep(0.001)
            # A run that has returned has made its output durable.
            returned = process.poll() is not None
            self.cut()
        finally:
            # The power is gone, and the run with it.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.communicate()
            wait_for_group(process.pid, deadline)
            writer.close()
        self.power_back()
        if not os.path.lexists(output):
            self.fail(f"the output is missing after the cut; there are {self.listing()}")
        got = self.read(output)
        if got not in (EARLIER, NEW):
            self.fail(f"the output is {len(got)} bytes after the cut, neither the earlier output "
                      f"({len(EARLIER)} bytes) nor the new one ({len(NEW)} bytes)")
        if returned and got != NEW:
            self.fail("the run had returned before the cut, and the output is the earlier one")
        # A private file is never left beside the new output: the move took its name.
        left = []
        for name in private_files(self.work):
            content = self.read(os.path.join(self.work, name))
            state = ("complete" if content == NEW else "empty" if not content
                     else "a part" if NEW.startswith(content) else "not the output")
            left.append((name, len(content), state))
        self.assertEqual(sorted(os.listdir(self.work)),
                         sorted(["art.nfo", "art.nfo.txt", *(name for name, _, _ in left)]))
        self.assertLessEqual(len(left), 1, f"more than one private file: {left}")
        if left:
            self.assertEqual(got, EARLIER, f"a private file beside the new output: {left}")
            # An unnamed file has a name only once it is complete and on the disk; a named one
            # may have reached the disk only in part, but only the output's own bytes.
            allowed = ["complete"] if unnamed_files else ["complete", "a part", "empty"]
            self.assertIn(left[0][2], allowed, f"a private file left that may not be: {left}")
        self.assertEqual(os.listdir(self.tmp), [])
        return returned, got == NEW, left


def on_a_loop_device(mkfs, package):
    """What a file system's cases need: root and losetup for the loop device, and its mkfs."""
    def decorate(cls):
        cls = requires(shutil.which(mkfs), f"needs {mkfs} ({package})")(cls)
        cls = requires(shutil.which("losetup"), "needs losetup (mount)")(cls)
        return requires(IS_ROOT, "mounting loop devices needs root")(cls)
    return decorate


@on_a_loop_device("mkfs.ext4", "e2fsprogs")
class ext4(power_cut_cases, private_tree_case):
    file_system = "ext4"
    make = ["mkfs.ext4", "-q", "-F"]


@on_a_loop_device("mkfs.xfs", "xfsprogs")
class xfs(power_cut_cases, private_tree_case):
    file_system = "xfs"
    make = ["mkfs.xfs", "-q", "-f"]


@on_a_loop_device("mkfs.btrfs", "btrfs-progs")
class btrfs(power_cut_cases, private_tree_case):
    file_system = "btrfs"
    make = ["mkfs.btrfs", "-q", "-f"]


if __name__ == "__main__":
    QUILLMAR, NO_UNNAMED_FILES = (os.path.abspath(a) for a in sys.argv[1:3])
    main(argv=[sys.argv[0], *sys.argv[3:]])
