"""A private desktop on Xvfb whose default program for text records what it is given."""

import os
import shutil
import subprocess
import tempfile
import time

from harness import TIMEOUT, start_display, stop_display

class Desktop:
    """A private desktop: Xvfb, XDG folders, and a recorder as the default program for text."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quillmar-desktop-")
        self.record = os.path.join(self.root, "handed-off")
        home = os.path.join(self.root, "home")
        applications = os.path.join(home, ".local/share/applications")
        os.makedirs(applications)
        os.makedirs(os.path.join(home, ".config"))
        recorder = os.path.join(self.root, "record-hand-off")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\t%s\\n" "$PWD" "$1" >> "$QUILLMAR_HAND_OFF_RECORD"\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(applications, "recorder.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={recorder} %f\n"
                    "MimeType=text/plain;application/octet-stream;\n")
        with open(os.path.join(home, ".config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ntext/plain=recorder.desktop\n"
                    "application/octet-stream=recorder.desktop\n")
        self.xvfb, display = start_display()
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "WAYLAND", "DESKTOP_SESSION", "GNOME", "KDE"))}
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        DISPLAY=display, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
                        QUILLMAR_HAND_OFF_RECORD=self.record)

    def close(self):
        stop_display(self.xvfb)
        shutil.rmtree(self.root, ignore_errors=True)

    def handed_off(self, expect_any, wait=TIMEOUT):
        """(folder, path) pairs given to the default program. When one is due, waits for it; when
        none is, reads at once: only once the run and every process it started have ended (see
        wait_for_group) does an empty record show that nothing was handed off."""
        deadline = time.monotonic() + wait
        while expect_any and not os.path.exists(self.record) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            entries = [tuple(line.rstrip("\n").split("\t", 1)) for line in f]
        os.remove(self.record)
        return entries

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              check=check).stdout.split()

    def shown_before_exit(self, title, process, timeout=TIMEOUT):
        """True when a window titled exactly title is seen before process ends (within timeout)."""
        deadline = time.monotonic() + timeout
        while process.poll() is None and time.monotonic() < deadline:
            if self.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False):
                return True
            time.sleep(0.05)
        return False

    def wait_for_window(self, title, process=None, timeout=TIMEOUT):
        """The id of the visible window titled exactly title, or None if none came (or process,
        when given, ended first)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and (process is None or process.poll() is None):
            ids = self.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False)
            if ids:
                return ids[0]
            time.sleep(0.1)
        return None

    def press(self, window, *keys):
        # Without a window manager nothing gives the window focus but us.
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", *keys)

    def type_location(self, window, text):
        """Types text into the Open dialog's name field, opened with Ctrl+L as a person would."""
        # Keys typed while the dialog still fills its first folder can be lost.
        time.sleep(1.0)
        self.press(window, "ctrl+l")
        self.xdotool("type", "--delay", "20", text)
        # Return pressed while the field still completes the name goes to the completion.
        time.sleep(0.5)
