#!/usr/bin/env python3
"""An install for one user, `cmake --install BUILD --prefix PREFIX` as into ~/.local: the files a
desktop reads, and the folder's mimeinfo.cache brought up to date, so that GLib's desktop (gio, as
file managers ask it) has Quillmar open .nfo files. The desktop sees only the prefix's data
folder, not the system's, so a system-wide install of the package does not count.

Usage: local_install_test.py CMAKE BUILD
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_support import main, requires

CMAKE, BUILD = sys.argv[1:3] if __name__ == "__main__" and len(sys.argv) > 2 else ("cmake", "")
del sys.argv[1:3]
APP_ID = "com.velkaro.Quillmar"
TOOLS = ["update-desktop-database", "gio"]
MISSING = [tool for tool in TOOLS if not shutil.which(tool)]


@requires(not MISSING, f"{', '.join(MISSING)} not installed (scripts/test installs them)")
class LocalInstall(unittest.TestCase):
    def setUp(self):
        work = tempfile.mkdtemp(prefix="quillmar-local-install-")
        self.addCleanup(shutil.rmtree, work)
        self.prefix = os.path.join(work, "home", ".local")
        env = {key: value for key, value in os.environ.items() if key != "DESTDIR"}
        result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", self.prefix], env=env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.said = result.stdout
        self.applications = os.path.join(self.prefix, "share", "applications")
        empty = os.path.join(work, "system")
        os.mkdir(empty)
        # GLib offers an entry only when its program is on PATH, as ~/.local/bin is.
        self.env = dict(env, HOME=os.path.join(work, "home"),
                        PATH=os.path.join(self.prefix, "bin") + ":" + env["PATH"],
                        XDG_DATA_HOME=os.path.join(self.prefix, "share"),
                        XDG_CONFIG_HOME=os.path.join(work, "home", ".config"),
                        XDG_DATA_DIRS=empty, XDG_CONFIG_DIRS=empty)

    def default_for_nfo(self):
        result = subprocess.run(["gio", "mime", "text/x-nfo"], env=self.env, capture_output=True,
                                text=True, timeout=60)
        for line in result.stdout.splitlines():
            if line.startswith("Default application"):
                return line.rsplit(": ", 1)[1]
        return None

    def test_the_cache_lists_quillmar_for_nfo_files_and_the_desktop_opens_them_with_it(self):
        self.assertIn(f"Updated: {self.applications}/mimeinfo.cache", self.said)
        with open(os.path.join(self.applications, "mimeinfo.cache")) as f:
            self.assertIn(f"text/x-nfo={APP_ID}.desktop;\n", f.read())
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "quillmar"), os.X_OK))
        self.assertEqual(self.default_for_nfo(), f"{APP_ID}.desktop")

    def test_without_the_cache_the_desktop_does_not_offer_it(self):
        # What the install's update is for: the entry alone is not enough.
        os.remove(os.path.join(self.applications, "mimeinfo.cache"))
        self.assertIsNone(self.default_for_nfo())


if __name__ == "__main__":
    main()
