#!/usr/bin/env python3
"""The Linux program end to end, as a person meets it: real files, the real xdg-open handing the
result to a recording program registered as the default for text, and real GTK windows on Xvfb.

Usage: linux_desktop_test.py PATH_TO_QUILLMAR PATH_TO_LIBBOX_TEXT [unittest options and cases]
"""

import collections
import os
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from desktop_harness import Desktop, choose_in_open_dialog
from harness import (BOM, BOX, BOX_KINDS, FOOTER, NO_DISPLAY, NO_FILE, PROMPT_TIMEOUT, TIMEOUT,
                     WRITE_ERROR, assert_same_bytes, expected_output, how_it_ended, message_line,
                     sub_case, wait_until)
from headless_harness import wait_for_group
from test_support import IN_CI, cannot_run, main

QUILLMAR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/linux/quillmar"
BOX_TEXT = sys.argv.pop(1) if len(sys.argv) > 1 else "build/linux/tests/libbox_text.so"

# The most a run may write to a file: one that converts a device such as /dev/zero for ever fails
# to write there (EFBIG) instead of filling the disk.
MOST_BYTES_WRITTEN = 16 << 20

SAMPLE = (
    "\u2554\u2550\u2550\u2557\r\n\u2551 Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 "
    "\u2551\r\n\u255a\u2550\u2550\u255d\r\n\u2591\u2592\u2593\u2588 P\u0159\u00edli\u0161 "
    "\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148\n"
).encode("cp852") + b"\xdd\xde\xff"


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (MOST_BYTES_WRITTEN, MOST_BYTES_WRITTEN))


desktop = None


# The private desktop's display and the tools that find and drive its windows, and the real opener.
DESKTOP_TOOLS = ["Xvfb", "xdotool", "xclip", "xdg-open"]


def setUpModule():
    global desktop
    missing = [tool for tool in DESKTOP_TOOLS if not shutil.which(tool)]
    if missing:
        cannot_run(f"{', '.join(missing)} not installed (scripts/test installs them)")
    desktop = Desktop(BOX_TEXT)


def tearDownModule():
    desktop.stop()


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=desktop.root)
        self.tmp = os.path.join(self.dir, "tmpdir")
        os.mkdir(self.tmp)
        self.fallback = os.path.join(self.tmp, "NFO_in_temp.txt")
        desktop.handed_off(False)
        desktop.box_text()

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def start(self, args, display=True, cwd=None):
        env = dict(desktop.env, TMPDIR=self.tmp)
        if not display:
            del env["DISPLAY"]
        # A group of its own, so that waiting for the group waits for the opener it starts too.
        return subprocess.Popen([QUILLMAR, *args], cwd=cwd or self.dir, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=limit_file_size)

    def finish(self, process, gtk_may_complain=False):
        """Waits for the run and every process it started; checks exit code 0 and no output."""
        deadline = time.monotonic() + PROMPT_TIMEOUT
        out, err = desktop.end_of_run(process, PROMPT_TIMEOUT)
        wait_for_group(process.pid, deadline)
        err = err.decode(errors="replace")
        self.assertEqual(process.returncode, 0,
                         f"the run {how_it_ended(process.returncode)}; it said {err!r}")
        self.assertEqual(out, b"")
        if gtk_may_complain:
            # GTK's file chooser can log an internal assertion when a key reaches it as it closes;
            # that is the toolkit's own diagnostic, not the program's output.
            err = re.sub(r"\n?\(quillmar:\d+\): Gtk-CRITICAL \*\*: [^\n]*\n", "", err)
        return err

    def convert(self, args, cwd=None):
        """Runs a conversion that must succeed silently; returns what was handed off."""
        process = self.start(args, cwd=cwd)
        self.assertEqual(self.finish(process), "")
        return desktop.handed_off(True)

    def assert_failure(self, args, message):
        """The run shows message, in a box on the display and on stderr without one."""
        process = self.start(args, display=False)
        self.assertEqual(self.finish(process), message_line(message))
        process = self.start(args)
        box = desktop.wait_for_window(BOX, process)
        if box is None:
            self.fail(f"no message box; the run said {self.finish(process)!r}")
        self.assertIsNone(process.poll(), "the run went on while the box was shown")
        said = desktop.box_text()
        self.assertTrue(desktop.close(box, "Return"), "the box stayed after Return")
        self.finish(process)
        self.assertEqual(said, message, "the box's text")
        self.assertEqual(desktop.handed_off(False), [])

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assert_output(self, path, expected):
        """path holds expected; where it does not, the failure says at which byte."""
        assert_same_bytes(self, self.read(path), expected, path)


class Conversions(Case):
    def test_output_beside_the_input_is_byte_exact_and_handed_off(self):
        source = self.write("release.nfo", SAMPLE)
        self.assertEqual(self.convert([source]), [(self.dir, source + ".txt")])
        self.assert_output(source + ".txt", expected_output(SAMPLE))
        self.assertEqual(self.read(source), SAMPLE)

    def test_every_byte_value(self):
        data = bytes(range(256)) * 3
        source = self.write("all.nfo", data)
        self.convert([source])
        self.assert_output(source + ".txt", expected_output(data))

    def test_empty_input_still_gives_mark_footer_and_hand_off(self):
        source = self.write("empty.nfo", b"")
        self.assertEqual(self.convert([source]), [(self.dir, source + ".txt")])
        self.assert_output(source + ".txt", BOM + FOOTER)

    def test_relative_path_and_txt_input_keep_their_names(self):
        self.write("notes.txt", b"plain\r\n")
        self.assertEqual(self.convert(["notes.txt"]), [(self.dir, "./notes.txt.txt")])
        self.assert_output(self.path("notes.txt.txt"), expected_output(b"plain\r\n"))

    def test_existing_output_is_replaced(self):
        source = self.write("old.nfo", b"new")
        self.write("old.nfo.txt", b"an older and much longer conversion" * 100)
        self.convert([source])
        self.assert_output(source + ".txt", expected_output(b"new"))

    def test_only_the_first_argument_is_converted(self):
        first = self.write("first.nfo", b"1")
        second = self.write("second.nfo", b"2")
        self.assertEqual(self.convert([first, second]), [(self.dir, first + ".txt")])
        self.assertFalse(os.path.exists(second + ".txt"))

    def test_wildcard_left_by_the_shell_takes_the_first_file_that_matches(self):
        # (case, files, folders, pattern, the file converted)
        cases = [
            ("the first match", ["b.nfo", "a.nfo"], [], "*.nfo", "a.nfo"),
            # Caught: the folder taken as the first match and reported as a missing file.
            ("a folder is passed over", ["b.nfo"], ["a.nfo"], "*.nfo", "b.nfo"),
            # Caught: brackets read as a set of characters, so that "[2024]" matched "2".
            ("brackets stand for themselves", ["Release [2024] final.nfo", "Release 2 final.nfo"],
             [], "Release [2024]*.nfo", "Release [2024] final.nfo"),
            # Caught: a leading dot left unmatched by "*", as the shell leaves it: "Brak pliku.".
            ("a leading dot is matched by *", [".hidden.nfo"], [], "*hidden.nfo", ".hidden.nfo"),
        ]
        for case, files, folders, pattern, converted in cases:
            with sub_case(case):
                self.setUp()
                for name in files:
                    self.write(name, name.encode())
                for name in folders:
                    os.mkdir(self.path(name))
                self.assertEqual(self.convert([pattern]), [(self.dir, "./" + converted + ".txt")])
                self.assert_output(self.path(converted + ".txt"),
                                   expected_output(converted.encode()))
                created = sorted(set(os.listdir(self.dir)) - set(files + folders + ["tmpdir"]))
                self.assertEqual(created, [converted + ".txt"])

    def test_shell_characters_in_the_path_reach_the_hand_off_untouched(self):
        folder = self.path("it's \"quoted\" $(touch pwned) `touch pwned` ; & |")
        os.mkdir(folder)
        source = os.path.join(folder, "$(touch pwned).nfo")
        with open(source, "wb") as f:
            f.write(SAMPLE)
        self.assertEqual(self.convert([source]), [(self.dir, source + ".txt")])
        self.assert_output(source + ".txt", expected_output(SAMPLE))
        for root, _, files in os.walk(desktop.root):
            self.assertNotIn("pwned", files, root)

    def test_names_that_look_like_addresses_or_options_are_handed_off_as_paths(self):
        # xdg-open reads "scheme:..." as an address and "-..." as an option; the recorder is
        # reached only when it took the name for a file's path.
        for name in ["Re:art.nfo", "mailto:someone@example.com.nfo", "file:art.nfo",
                     "http://example.com.nfo", "--help.nfo", "-x.nfo", "plain.nfo"]:
            folder = os.path.dirname(name)
            if folder:
                os.makedirs(self.path(folder), exist_ok=True)
            source = self.write(name, SAMPLE)
            with sub_case(name, given="relative"):
                self.assertEqual(self.convert([name]), [(self.dir, "./" + name + ".txt")])
                self.assert_output(source + ".txt", expected_output(SAMPLE))
            with sub_case(name, given="absolute"):
                os.remove(source + ".txt")
                self.assertEqual(self.convert([source]), [(self.dir, source + ".txt")])
                self.assert_output(source + ".txt", expected_output(SAMPLE))

    def test_output_place_taken_by_a_folder_falls_back_to_the_temporary_folder(self):
        source = self.write("art.nfo", SAMPLE)
        os.mkdir(source + ".txt")
        self.assertEqual(self.convert([source]), [(self.dir, self.fallback)])
        self.assert_output(self.fallback, expected_output(SAMPLE))

    def test_symbolic_link_beside_the_input_is_not_followed(self):
        source = self.write("art.nfo", SAMPLE)
        victim = self.write("victim", b"keep me")
        os.symlink(victim, source + ".txt")
        self.assertEqual(self.convert([source]), [(self.dir, self.fallback)])
        self.assertEqual(self.read(victim), b"keep me")
        self.assert_output(self.fallback, expected_output(SAMPLE))

    def test_earlier_fallback_file_is_replaced(self):
        source = self.write("art.nfo", b"new")
        os.mkdir(source + ".txt")
        self.write("tmpdir/NFO_in_temp.txt", b"old" * 1000)
        self.convert([source])
        self.assert_output(self.fallback, expected_output(b"new"))


class Failures(Case):
    def test_missing_input(self):
        self.write("missing.nfo.txt", b"keep")
        self.assert_failure([self.path("missing.nfo")], NO_FILE)
        self.assertEqual(self.read(self.path("missing.nfo.txt")), b"keep")
        self.assertEqual(os.listdir(self.tmp), [])

    def test_empty_argument_is_a_missing_file_not_the_dialog(self):
        self.assert_failure([""], NO_FILE)

    def test_wildcard_without_a_match_stays_a_missing_file(self):
        self.assert_failure([self.path("*.none")], NO_FILE)
        # Caught: a missing name with brackets read as a pattern, converting "Release 2.nfo".
        self.write("Release 2.nfo", b"not this one")
        self.assert_failure([self.path("Release [2024].nfo")], NO_FILE)
        self.assertEqual(sorted(os.listdir(self.dir)), ["Release 2.nfo", "tmpdir"])

    def test_what_is_no_file_to_convert(self):
        # Caught for the devices: /dev/zero converted until the disk was full.
        for name, target in [("folder.nfo", None), ("zero.nfo", "/dev/zero"),
                             ("null.nfo", "/dev/null"), ("block.nfo", "block device")]:
            with sub_case(name):
                if target is None:
                    os.mkdir(self.path(name))
                elif target == "block device":
                    if os.geteuid() != 0:
                        self.assertFalse(IN_CI, "making a block device needs root")
                        self.skipTest("making a block device needs root")
                    # The first loop device's numbers; it is never opened.
                    os.mknod(self.path(name), stat.S_IFBLK | 0o600, os.makedev(7, 0))
                else:
                    os.symlink(target, self.path(name))
                self.assert_failure([self.path(name)], NO_FILE)
                self.assertFalse(os.path.lexists(self.path(name + ".txt")))
                self.assertEqual(os.listdir(self.tmp), [])

    def test_neither_output_place_can_be_created(self):
        source = self.write("art.nfo", SAMPLE)
        os.mkdir(source + ".txt")
        os.mkdir(self.fallback)
        self.assert_failure([source], WRITE_ERROR)
        self.assertEqual(os.listdir(self.fallback), [])

    def test_symbolic_link_in_the_temporary_folder_is_not_followed(self):
        source = self.write("art.nfo", SAMPLE)
        os.mkdir(source + ".txt")
        victim = self.write("victim", b"keep me")
        os.symlink(victim, self.fallback)
        self.assert_failure([source], WRITE_ERROR)
        self.assertEqual(self.read(victim), b"keep me")

    def test_disk_full_leaves_no_partial_output(self):
        # Within the program's one 64 KiB block of input, and over several, whose output a thread
        # of its own writes: the disk holds the input but not a third of its output.
        for size in [40_000, 300_000]:
            with sub_case(size=size):
                disk = self.path(f"disk{size}")
                os.mkdir(disk)
                mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size + 20_000}",
                                          "tmpfs", disk]).returncode
                self.assertEqual(mounted, 0, "a small tmpfs is needed (the tests run as root)")
                try:
                    data = b"\xdb" * size  # three bytes out for each one in
                    source = os.path.join(disk, "big.nfo")
                    with open(source, "wb") as f:
                        f.write(data)
                    self.assert_failure([source], WRITE_ERROR)
                    self.assertEqual(sorted(os.listdir(disk)), ["big.nfo"])
                    self.assertEqual(self.read(source), data)
                finally:
                    subprocess.run(["umount", disk], check=True)


# GTK 3's size of a dialog's icon (GTK_ICON_SIZE_DIALOG); a button's is 16.
DIALOG_ICON_SIZE = 48


def patches(window):
    """The bounding boxes (left, top, width, height) of the patches of what window shows that
    stand out from its commonest colour, its background: the icon, each letter, the button."""
    raw = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"],
                         env=desktop.env, capture_output=True, check=True, timeout=TIMEOUT).stdout
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", raw)
    width, height = int(header.group(1)), int(header.group(2))
    pixels = [raw[i:i + 3] for i in range(header.end(), header.end() + width * height * 3, 3)]
    background = collections.Counter(pixels).most_common(1)[0][0]
    ink = [max(abs(a - b) for a, b in zip(pixel, background)) > 48 for pixel in pixels]
    found = []
    for start in range(len(ink)):
        if not ink[start]:
            continue
        ink[start] = False
        todo, xs, ys = [start], [], []
        while todo:
            y, x = divmod(todo.pop(), width)
            xs.append(x)
            ys.append(y)
            for near_y in range(max(y - 1, 0), min(y + 2, height)):
                for near_x in range(max(x - 1, 0), min(x + 2, width)):
                    if ink[near_y * width + near_x]:
                        ink[near_y * width + near_x] = False
                        todo.append(near_y * width + near_x)
        found.append((min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1))
    return found


def assert_box_icon(test, box, kind):
    """The box shows the icon of its kind (of BOX_KINDS) at a dialog's size, before the text."""
    def icon():
        # Whatever the theme draws for the kind's icon (Adwaita 43's red disc for dialog-error,
        # 48's symbolic one), it fills most of a dialog's icon, where a box without one shows only
        # letters and the button, and a button's icon is a third of the size; the text follows it.
        shown = patches(box)
        icons = [patch for patch in shown
                 if all(DIALOG_ICON_SIZE * 2 // 3 <= side <= DIALOG_ICON_SIZE
                        for side in patch[2:])]
        if len(icons) != 1:
            return False
        left, top, width, height = icons[0]
        beside = [patch for patch in shown if patch != icons[0]
                  and patch[1] < top + height and patch[1] + patch[3] > top]
        return beside and all(patch[0] >= left + width for patch in beside)

    # A box is drawn after it maps: its picture is read until the icon shows.
    test.assertTrue(wait_until(icon, PROMPT_TIMEOUT), f"no {BOX_KINDS[kind]['gtk_icon']} icon "
                    f"({kind}) of a dialog's size before the text within {PROMPT_TIMEOUT} s")


class MessageBox(Case):
    def test_box_shows_the_error_icon_with_its_title(self):
        process = self.start([self.path("missing.nfo")])
        box = desktop.wait_for_window(BOX, process)
        self.assertIsNotNone(box, "no message box")
        self.addCleanup(desktop.close, box, "Return")
        assert_box_icon(self, box, "error")
        self.assertTrue(desktop.close(box, "Return"), "the box stayed after Return")
        self.finish(process)


class OpenDialog(Case):
    def test_cancel_ends_the_run_silently(self):
        process = self.start([])
        dialog = desktop.wait_for_window("^Open$", process)
        self.assertIsNotNone(dialog, "no Open dialog")
        self.assertTrue(desktop.close(dialog, "Escape"), "the dialog stayed after Escape")
        # A box would hold the run until dismissed, so the run's end without one proves none.
        self.assertFalse(desktop.shown_before_exit(BOX, process),
                         "a message box appeared")
        self.assertEqual(self.finish(process), "")
        self.assertEqual(desktop.handed_off(False), [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["tmpdir"])

    def test_typed_path_is_converted_and_handed_off(self):
        source = self.write("chosen.nfo", SAMPLE)
        process = self.start([])
        dialog = desktop.wait_for_window("^Open$", process)
        self.assertIsNotNone(dialog, "no Open dialog")
        self.assertTrue(choose_in_open_dialog(desktop, dialog, source), "the dialog kept open")
        self.assertEqual(self.finish(process, gtk_may_complain=True), "")
        self.assertEqual(desktop.handed_off(True), [(self.dir, source + ".txt")])
        self.assert_output(source + ".txt", expected_output(SAMPLE))

    def test_without_a_display_nothing_is_chosen(self):
        process = self.start([], display=False)
        self.assertEqual(self.finish(process),
                         message_line(NO_DISPLAY))
        self.assertEqual(sorted(os.listdir(self.dir)), ["tmpdir"])


if __name__ == "__main__":
    main()
