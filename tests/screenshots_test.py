#!/usr/bin/env python3
"""The pictures of the programs: every picture that the README, the Windows readme and the
AppStream listing name is in the repository as an 8-bit palette PNG of its size, showing real
windows, and scripts/screenshots makes each of them again from the programs given (into a
temporary folder: the committed pictures stay as they are).

usage: screenshots_test.py LINUX_PROGRAM WINDOWS_PROGRAM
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

from test_support import main, requires

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINUX_PROGRAM, WINDOWS_PROGRAM = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]

# Each picture and its size in pixels.
PICTURES = {
    "docs/linux-before-after.png": (1240, 560),
    "docs/linux-open-dialog.png": (880, 560),
    "docs/linux-error.png": (440, 220),
    "docs/windows-open-dialog.png": (640, 400),
    "docs/windows-notepad.png": (720, 520),
}
MOST_BYTES = 100 * 1024
# A blank or one-colour capture has a handful of colours; text and title bars bring many more.
FEWEST_COLOURS = 32

TOOLS = ["Xvfb", "xdotool", "xclip", "xwininfo", "xprop", "xsetroot", "openbox", "mousepad",
         "dbus-daemon", "xdg-open", "import", "convert", "identify", "wine", "wineserver",
         "wineboot"]
MISSING = [tool for tool in TOOLS if not shutil.which(tool)]


def read(path):
    with open(os.path.join(TOP, path), encoding="utf-8") as f:
        return f.read()


def readme_pictures():
    """(alt text, path, the next paragraph) of each picture in README.md."""
    return re.findall(r"^!\[([^\]]*)\]\(([^)\s]+)\)\n\n([^\n]*)$", read("README.md"), re.M)


def listing_pictures():
    root = ElementTree.fromstring(read("resources/com.velkaro.Quillmar.metainfo.xml.in"))
    return [(s.findtext("caption"), s.findtext("image")) for s in root.iter("screenshot")]


def windows_readme_pictures():
    return re.findall(r"docs/[\w.-]+\.png", read("packaging/windows-readme.txt"))


def png_header(path):
    """(width, height, bit depth, colour type) from the PNG's header, None if it is no PNG."""
    with open(path, "rb") as f:
        start = f.read(33)
    if start[:8] != b"\x89PNG\r\n\x1a\n" or start[12:16] != b"IHDR":
        return None
    width, height, depth, colour_type = struct.unpack(">IIBB", start[16:26])
    return width, height, depth, colour_type


def colours(path):
    """How many distinct colours the picture has, as ImageMagick counts them."""
    return int(subprocess.run(["identify", "-format", "%k", path], check=True,
                              capture_output=True, text=True).stdout)


class Pictures(unittest.TestCase):
    def assert_picture(self, path, size):
        self.assertTrue(os.path.isfile(path), f"{path} is missing")
        # Colour type 3: an 8-bit palette.
        self.assertEqual(png_header(path), (*size, 8, 3), f"{path} is not an 8-bit palette PNG "
                         f"of {size[0]}x{size[1]}")
        self.assertLess(os.path.getsize(path), MOST_BYTES, path)
        self.assertGreaterEqual(colours(path), FEWEST_COLOURS, f"{path} is blank")

    def test_readme_shows_every_picture_with_alt_text_and_a_caption(self):
        shown = readme_pictures()
        self.assertEqual(sorted(path for _, path, _ in shown), sorted(PICTURES))
        for alt, path, caption in shown:
            with self.subTest(path):
                self.assertGreater(len(alt.split()), 3, "alt text")
                self.assertRegex(caption, r"^\*[^*]+\*$", "a caption in italics below")

    def test_listing_and_windows_readme_name_pictures_in_the_repository(self):
        listed = listing_pictures()
        self.assertTrue(listed)
        self.assertTrue(all(caption for caption, _ in listed))
        named = [path for _, path in listed] + windows_readme_pictures()
        self.assertIn("docs/windows-notepad.png", named)
        for path in named:
            with self.subTest(path):
                self.assertIn(path, PICTURES)

    @requires(shutil.which("identify"), "ImageMagick is not installed (scripts/test installs it)")
    def test_each_picture_is_a_small_palette_png_of_its_size_and_not_blank(self):
        for path, size in PICTURES.items():
            with self.subTest(path):
                self.assert_picture(os.path.join(TOP, path), size)

    @requires(not MISSING, f"{', '.join(MISSING)} not installed (scripts/test installs them)")
    @requires(os.path.isfile(LINUX_PROGRAM) and os.path.isfile(WINDOWS_PROGRAM),
              "the linux and windows-x64 presets are not built")
    def test_scripts_screenshots_makes_every_picture_again(self):
        folder = tempfile.mkdtemp(prefix="quillmar-screenshots-test-")
        try:
            result = subprocess.run([os.path.join(TOP, "scripts", "screenshots"), "--linux",
                                     LINUX_PROGRAM, "--windows", WINDOWS_PROGRAM, folder],
                                    capture_output=True, text=True, timeout=600)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            print(result.stdout, end="", file=sys.stderr)
            self.assertEqual(sorted(os.listdir(folder)),
                             sorted(os.path.basename(path) for path in PICTURES))
            for path, size in PICTURES.items():
                with self.subTest(path):
                    self.assert_picture(os.path.join(folder, os.path.basename(path)), size)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
