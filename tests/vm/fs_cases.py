#!/usr/bin/env python3
"""The Linux file cases on one real file system, run in the test machine as the owning user:

    fs_cases.py QUILLMAR FILE_SYSTEM MOUNT_POINT [unittest's arguments]

Each case's tree lies on the mounted volume, its temporary folder (TMPDIR, the fallback's place) on
the machine's /tmp, as on a desktop with a USB stick. What the file system cannot hold (a symbolic
link, a FIFO, a mode of a file's own, a read-only file) is tried on it first; a case that needs it
is skipped with what the file system said."""

import ast
import errno
import os
import random
import shutil
import signal
import stat
import sys
import tempfile
import time
import types

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)


def import_reliability_test():
    """reliability_test, with its sample made at the machine's speed: its classes make several
    megabytes of input with it as they are defined, byte by byte in Python, which takes over a
    minute under emulation. Any bytes of every value do, as each case works out its expected
    output from its own input."""
    path = os.path.join(TESTS, "reliability_test.py")
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and node.name == "sample":
            node.body = ast.parse("return random.Random(seed).randbytes(size)").body
    module = types.ModuleType("reliability_test")
    module.__file__ = path
    module.random = random
    sys.modules["reliability_test"] = module
    exec(compile(tree, path, "exec"), module.__dict__)
    return module


reliability_test = import_reliability_test()
from harness import TIMEOUT, expected_output, wait_until  # noqa: E402
from headless_harness import TEMP_NAME  # noqa: E402
from reliability_test import WRITE_ERROR, output_of, private_files, sample  # noqa: E402
from test_support import main  # noqa: E402

FILE_SYSTEM = ""
MOUNT = ""
# What the file system refuses, found by trying it (None when it takes it), and whether it has
# unnamed files (O_TMPFILE) and tells names apart by letter case alone.
REFUSES = {}
UNNAMED_FILES = True
CASE_SENSITIVE = True
FUSE = False

# The opener on a FUSE volume (ntfs-3g): there a name that another run is replacing is not found
# for a moment, as the kernel still holds the file replaced, so a reader that finds no file looks
# again for up to 2 s, and notes it in the file beside the records' folder that looked_again reads.
LOOKING_AGAIN_OPENER = """#!/bin/sh
record=$(mktemp "$QUILLMAR_TEST_HANDOFFS/handoff.XXXXXX")
looks=1
until cat -- "$1" > "$record.content" 2>/dev/null || [ "$looks" -ge 40 ]; do
    looks=$((looks + 1))
    sleep 0.05
done
[ "$looks" -gt 1 ] && echo "$1 found at look $looks" >> "$QUILLMAR_TEST_HANDOFFS.looks"
printf '%s\\t%s' "$PWD" "$1" > "$record"
"""


def make_read_only(path):
    """Takes the write bits away, as a file manager does; FAT keeps that as its read-only
    attribute, and drops a change of any other bit."""
    os.chmod(path, stat.S_IMODE(os.stat(path).st_mode) & ~0o222)


def probe_file_system():
    """Tries on the volume each thing a case may need."""
    global UNNAMED_FILES, CASE_SENSITIVE, FUSE
    with open("/proc/mounts") as mounts:
        FUSE = any(line.split()[1] == MOUNT and line.split()[2].startswith("fuse")
                   for line in mounts)
    folder = tempfile.mkdtemp(prefix="probe_", dir=MOUNT)
    path = os.path.join(folder, "Probe.txt")
    with open(path, "w") as f:
        f.write("probe")

    def refusal(attempt):
        try:
            attempt()
            return None
        except OSError as error:
            return f"{FILE_SYSTEM} refuses it: {os.strerror(error.errno)}"

    REFUSES["symbolic link"] = refusal(lambda: os.symlink(path, os.path.join(folder, "link")))
    REFUSES["FIFO"] = refusal(lambda: os.mkfifo(os.path.join(folder, "fifo")))
    os.chmod(path, 0o600)
    mode = stat.S_IMODE(os.stat(path).st_mode)
    REFUSES["mode of its own"] = (None if mode == 0o600 else
                                  f"{FILE_SYSTEM} keeps no mode per file: chmod 0600 gives "
                                  f"{oct(mode)}")
    make_read_only(path)
    REFUSES["read-only file"] = (None if not os.access(path, os.W_OK) else
                                 f"{FILE_SYSTEM} keeps no read-only bit: the file stays "
                                 "writable without its write bits")
    os.chmod(path, 0o644)
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError:
        UNNAMED_FILES = False
    CASE_SENSITIVE = not os.path.exists(os.path.join(folder, "probe.TXT"))
    shutil.rmtree(folder)


def needs(thing):
    """Skips the case when the file system refuses thing."""
    def decorate(case):
        def run(self):
            if REFUSES[thing]:
                self.skipTest(f"no {thing}: {REFUSES[thing]}")
            case(self)
        run.__name__ = case.__name__
        return run
    return decorate


class on_the_volume(reliability_test.run_fixture):
    """A private tree on the volume; the temporary folder and the opener's records on the
    machine's /tmp."""

    prefix = "quillmar_vm_"
    data = b"\xc9\xcd\xbb\r\nZa\xbe\xa2\xe7 g\xd8\xa9l\xa5 ja\xab\xa4\r\n\xc8\xcd\xbc\n"
    earlier = b"an earlier, complete output\r\n" * 20

    def setUp(self):
        if FUSE:
            self.opener = LOOKING_AGAIN_OPENER
        tempfile.tempdir = MOUNT
        try:
            super().setUp()
        finally:
            tempfile.tempdir = None
        # The opener's records too, as a full volume would refuse them.
        self.tmp = tempfile.mkdtemp(prefix="quillmar_vm_tmp_")
        self.handoffs = tempfile.mkdtemp(prefix="quillmar_vm_handoffs_")
        for folder in (self.tmp, self.handoffs):
            self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.env.update(TMPDIR=self.tmp, QUILLMAR_TEST_HANDOFFS=self.handoffs)
        self.temp_output = os.path.join(self.tmp, TEMP_NAME)


class conversions(on_the_volume):
    """Outputs beside their inputs."""

    def test_conversions(self):
        # (case, input's name, input, earlier output's name or None)
        cases = [("new output", "art.nfo", self.data, None),
                 ("an earlier output replaced", "art.nfo", self.data, "art.nfo.txt"),
                 ("an empty input", "empty.nfo", b"", None),
                 ("several blocks", "big.nfo", sample(1_000_000, 21), "big.nfo.txt"),
                 ("Polish letters", "Zażółć gęślą jaźń.nfo", self.data, None),
                 ("Polish letters, an earlier output", "Źdźbło.nfo", self.data, "Źdźbło.nfo.txt"),
                 ("shell characters", "a'b $c;&.nfo", self.data, None)]
        for name, source_name, data, earlier in cases:
            with self.subTest(name):
                self.setUp()
                source = self.write(os.path.join(self.work, source_name), data)
                if earlier:
                    self.write(os.path.join(self.work, earlier), self.earlier)
                err = self.run_quillmar(source)
                self.assert_converted(err, source + ".txt", data)
                self.assertEqual(sorted(os.listdir(self.work)), sorted([source_name,
                                                                        source_name + ".txt"]))
                self.assert_no_strays()

    def test_names_that_differ_only_in_case(self):
        # Release.nfo beside an earlier release.NFO.txt: where letter case tells no names apart,
        # that is the output's place, and it is replaced; elsewhere it is another file, left alone.
        source = self.write(os.path.join(self.work, "Release.nfo"), self.data)
        other = self.write(os.path.join(self.work, "release.NFO.txt"), self.earlier)
        err = self.run_quillmar(source)
        self.assert_converted(err, source + ".txt", self.data)
        names = sorted(os.listdir(self.work))
        if CASE_SENSITIVE:
            self.assertEqual(names, ["Release.nfo", "Release.nfo.txt", "release.NFO.txt"])
            self.assertEqual(self.read(other), self.earlier)
        else:
            self.assertEqual(len(names), 2, names)
            self.assertIn(names[1], ("Release.nfo.txt", "release.NFO.txt"))
            self.assert_bytes(self.read(other), expected_output(self.data), "release.NFO.txt")
        self.assert_no_strays()

    def test_names_at_the_length_limit(self):
        # Every one of these file systems takes names of 255 characters at most: an output name
        # of 255 goes beside the input, one of 256 or more to the temporary folder, whatever error
        # the file system gives for it.
        for length in (255, 256, 259):
            with self.subTest(output_name_length=length):
                self.setUp()
                source_name = "n" * (length - 8) + ".nfo"
                source = self.write(os.path.join(self.work, source_name), self.data)
                err = self.run_quillmar(source)
                output = source + ".txt" if length <= 255 else self.temp_output
                self.assert_converted(err, output, self.data)
                self.assertEqual(os.listdir(self.work), [source_name] +
                                 ([source_name + ".txt"] if length <= 255 else []))
                self.assert_no_strays()

    def test_8_runs_on_the_same_file(self):
        reliability_test.many_runs_at_once.test_8_runs_on_the_same_file(self)
        looked_again = self.handoffs + ".looks"
        if os.path.exists(looked_again):
            print(f"\n  {FILE_SYSTEM}: the opener looked again: {self.read(looked_again).decode()}",
                  end="", file=sys.stderr)
            os.unlink(looked_again)

    start_all = reliability_test.many_runs_at_once.start_all
    time_one_run = reliability_test.many_runs_at_once.time_one_run


class things_at_the_output_place(on_the_volume):
    """What the output may not replace sends it to the temporary folder, untouched."""

    make = reliability_test.things_at_the_output_places.make

    def fallback_with(self, kind):
        source = self.write(os.path.join(self.work, "art.nfo"), self.data)
        if kind == "read-only earlier output":
            self.write(source + ".txt", self.earlier)
            make_read_only(source + ".txt")
        else:
            self.make(kind, source + ".txt")
        before = self.snapshot(self.temp_output)
        err = self.run_quillmar(source)
        self.assert_converted(err, self.temp_output, self.data)
        self.assertEqual(self.snapshot(self.temp_output), before)
        self.assert_no_strays()

    def test_folder(self):
        self.fallback_with("folder")

    @needs("symbolic link")
    def test_link_to_a_file(self):
        self.fallback_with("link to a file")

    @needs("symbolic link")
    def test_dangling_link(self):
        self.fallback_with("dangling link")

    @needs("FIFO")
    def test_fifo(self):
        self.fallback_with("FIFO")

    @needs("read-only file")
    def test_read_only_earlier_output(self):
        self.fallback_with("read-only earlier output")


class modes(on_the_volume):
    """An earlier output's mode stays; a new one gets the umask's."""

    @needs("mode of its own")
    def test_modes(self):
        for earlier, umask, expected in [(0o600, 0o022, 0o600), (0o664, 0o077, 0o664),
                                         (None, 0o077, 0o600), (None, 0o022, 0o644)]:
            with self.subTest(earlier=earlier and oct(earlier), umask=oct(umask)):
                self.setUp()
                source = self.write(os.path.join(self.work, "art.nfo"), self.data)
                if earlier is not None:
                    self.write(source + ".txt", self.earlier)
                    os.chmod(source + ".txt", earlier)
                err = self.run_quillmar(source, umask=umask)
                self.assert_converted(err, source + ".txt", self.data)
                self.assertEqual(stat.S_IMODE(os.lstat(source + ".txt").st_mode), expected)


class full_volume(on_the_volume):
    """The volume fills up while the output is written."""

    def test_full_volume(self):
        for earlier in (True, False):
            with self.subTest(earlier_output=earlier):
                self.setUp()
                data = sample(2_000_000, 22)
                source = self.write(os.path.join(self.work, "art.nfo"), data)
                if earlier:
                    self.write(source + ".txt", self.earlier)
                fillers = []
                try:
                    self.fill_up(fillers)
                    err = self.run_quillmar(source)
                    # Where the file system takes no new file even so, the output cannot be
                    # created beside the input and goes to the temporary folder, as for any other
                    # cause.
                    if err == "" and os.path.exists(self.temp_output):
                        print(f"\n  {FILE_SYSTEM} full: no new file, the fallback taken",
                              file=sys.stderr)
                        self.assert_converted(err, self.temp_output, data)
                    else:
                        self.assert_failed(err, WRITE_ERROR)
                        self.assertEqual(os.listdir(self.tmp), [])
                    if earlier:
                        self.assertEqual(self.read(source + ".txt"), self.earlier)
                    else:
                        self.assertFalse(os.path.lexists(source + ".txt"))
                    self.assert_no_strays()
                finally:
                    for path in fillers:
                        os.unlink(path)

    def fill_up(self, fillers):
        """Fills the volume until not one more byte fits: in large writes, then byte by byte, and
        again while closing the files gave space back (xfs drops the blocks it had reserved
        beyond a file's end), each file's path added to fillers; then a little room is given back,
        so that the output can be created and fails only as it is written."""
        gap = self.write(os.path.join(self.work, "gap"), b"\0" * (256 << 10))
        for round in range(10):
            if round and os.statvfs(self.work).f_bavail == 0:
                break
            path = os.path.join(self.work, f"filler{round}")
            try:
                filler = open(path, "wb", buffering=0)
            except OSError as error:
                self.assertEqual(error.errno, errno.ENOSPC)
                break
            fillers.append(path)
            with filler:
                for size in (1 << 20, 4096, 1):
                    try:
                        while True:
                            filler.write(b"\0" * size)
                    except OSError as error:
                        self.assertEqual(error.errno, errno.ENOSPC)
        os.unlink(gap)


class leftovers(on_the_volume):
    """A run killed while it writes; where the file system has no unnamed files its private file
    stays, and a later run in the same folder removes it, but never one another run still
    writes."""

    big = sample(6_000_000, 23)

    def start_writing(self, name="art.nfo"):
        """A run on a large input, once it has written part of its output."""
        source = self.write(os.path.join(self.work, name), self.big)
        self.write(source + ".txt", self.earlier)
        process = self.start(source)
        written = wait_until(lambda: (output_of(process, self.work) or 0) >= 65536, TIMEOUT,
                             process, interval=0.002)
        self.assertTrue(written, "the run wrote no output")
        return source, process

    def later_run(self):
        """A run on another input in the same folder, which converts."""
        source = self.write(os.path.join(self.work, "later.nfo"), self.data)
        err = self.run_quillmar(source)
        self.assertEqual(err, "")
        self.assert_bytes(self.read(source + ".txt"), expected_output(self.data), "later output")

    def test_sigterm_leaves_nothing(self):
        source, process = self.start_writing()
        os.kill(process.pid, signal.SIGTERM)
        self.assertEqual(process.wait(TIMEOUT), -signal.SIGTERM)
        process.communicate()
        self.assertEqual(self.read(source + ".txt"), self.earlier)
        self.assertEqual(private_files(self.work), [])

    def test_sigkill_then_a_later_run(self):
        source, process = self.start_writing()
        os.kill(process.pid, signal.SIGKILL)
        process.wait(TIMEOUT)
        process.communicate()
        self.assertEqual(self.read(source + ".txt"), self.earlier)
        left = private_files(self.work)
        print(f"\n  {FILE_SYSTEM}: left by SIGKILL: {left}", file=sys.stderr)
        if UNNAMED_FILES:
            self.assertEqual(left, [])
        self.later_run()
        self.assertEqual(private_files(self.work), [], "the later run left the leftover")

    def test_a_file_another_run_writes_is_left_alone(self):
        source, writer = self.start_writing()
        os.kill(writer.pid, signal.SIGSTOP)
        try:
            self.assertTrue(wait_until(lambda: self.read(f"/proc/{writer.pid}/stat").rsplit(
                b")", 1)[1].split()[0] == b"T"), "the run did not stop")
            held = {name: os.stat(os.path.join(self.work, name)).st_size
                    for name in private_files(self.work)}
            self.later_run()
            self.assertEqual({name: os.stat(os.path.join(self.work, name)).st_size
                              for name in private_files(self.work)}, held)
        finally:
            os.kill(writer.pid, signal.SIGCONT)
        self.assertEqual(self.finish(writer), "")
        self.assert_bytes(self.read(source + ".txt"), expected_output(self.big), "the output")
        self.assert_no_strays()

    def test_which_leftovers_a_later_run_removes(self):
        if UNNAMED_FILES:
            self.skipTest(f"{FILE_SYSTEM} has unnamed files: a run leaves no private file, and "
                          "takes none away")
        hour_ago = time.time() - 2 * 3600
        # (name, content, modification time or None for now, whether a later run removes it)
        cases = [(".quillmar-Ab3dE9", b"a complete output of a killed run", None, True),
                 (".quillmar-fresh0", b"", None, False),
                 (".quillmar-old000", b"", hour_ago, True)]
        for name, content, moment, removed in cases:
            self.write(os.path.join(self.work, name), content)
            if moment:
                os.utime(os.path.join(self.work, name), (moment, moment))
        os.mkdir(os.path.join(self.work, ".quillmar-folder"))
        self.later_run()
        left = sorted(private_files(self.work))
        self.assertEqual(left, sorted([".quillmar-folder"] +
                                      [name for name, _, _, removed in cases if not removed]))


if __name__ == "__main__":
    quillmar, FILE_SYSTEM, MOUNT = sys.argv[1:4]
    reliability_test.QUILLMAR = os.path.abspath(quillmar)
    probe_file_system()
    print(f"{FILE_SYSTEM} on {os.uname().release}: FUSE: {FUSE}, unnamed files: {UNNAMED_FILES}, "
          f"names "
          f"{'told apart' if CASE_SENSITIVE else 'alike'} by letter case alone, refuses: "
          f"{ {thing: why for thing, why in REFUSES.items() if why} }", file=sys.stderr)
    main(argv=[sys.argv[0], *sys.argv[4:]])
