"""A private desktop on Xvfb whose default program for text records what it is given, and the
choice of a file in GTK's Open dialog."""

import os
import shutil
import tempfile

from harness import Screen, start_display, stop_display, wait_until


class Desktop(Screen):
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
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "WAYLAND", "DESKTOP_SESSION", "GNOME", "KDE"))}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   DISPLAY=display, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
                   QUILLMAR_HAND_OFF_RECORD=self.record)
        super().__init__(env)

    def stop(self):
        stop_display(self.xvfb)
        shutil.rmtree(self.root, ignore_errors=True)

    def handed_off(self, expect_any):
        """(folder, path) pairs given to the default program. When one is due, waits for it; when
        none is, reads at once: only once the run and every process it started have ended (see
        wait_for_group) does an empty record show that nothing was handed off."""
        if expect_any:
            wait_until(lambda: os.path.exists(self.record))
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            entries = [tuple(line.rstrip("\n").split("\t", 1)) for line in f]
        os.remove(self.record)
        return entries


def enter_in_open_dialog(screen, dialog, path, acted):
    """Puts path into the location field of GTK's Open dialog and presses Return until acted()
    gives a true value, the sign that the dialog acted on path, and returns that value; None when
    it did not come within TIMEOUT. "~/" at the start of path stands for HOME, as when typed.

    The path comes from the clipboard, whole: a key sent while the dialog still fills its first
    folder can be lost. The dialog takes no Return for a moment after its field changes."""
    # Ctrl+L shows the field and gives it the keyboard (pressed again it would hide the field); a
    # paste outside the field puts the text into the field too.
    screen.press(dialog, "ctrl+l")
    if not wait_until(lambda: screen.paste(dialog, path)):
        return None
    return screen.press_until(dialog, "Return", acted)


def choose_in_open_dialog(screen, dialog, path):
    """Chooses path in GTK's Open dialog (see enter_in_open_dialog); whether the dialog took it
    and closed."""
    return bool(enter_in_open_dialog(screen, dialog, path, lambda: screen.gone(dialog, 0)))
