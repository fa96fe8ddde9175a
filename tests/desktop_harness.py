"""A private desktop on Xvfb whose default program for text records what it is given, and the
choice of a file in GTK's Open dialog."""

import os
import shutil
import signal
import subprocess
import tempfile

from harness import BOX, TIMEOUT, Screen, start_display, stop_display, wait_until


class Desktop(Screen):
    """A private desktop: Xvfb, XDG folders, and a recorder as the default program for text. Given
    box_text_module (box_text.cpp), GTK loads it into every program started there, which tells what
    each message box says."""

    def __init__(self, box_text_module=None):
        self.root = tempfile.mkdtemp(prefix="quillmar-desktop-")
        self.record = os.path.join(self.root, "handed-off")
        self.box_text_record = os.path.join(self.root, "box-text")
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
        if box_text_module:
            env.update(GTK_MODULES=os.path.abspath(box_text_module),
                       QUILLMAR_BOX_TEXT=self.box_text_record)
        super().__init__(env)

    def stop(self):
        stop_display(self.xvfb)
        shutil.rmtree(self.root, ignore_errors=True)

    def box_text(self):
        """What the message boxes shown since the last call said, one line each."""
        # GTK's module writes a box's text as the box maps, before X shows it.
        if not os.path.exists(self.box_text_record):
            return ""
        with open(self.box_text_record, encoding="utf-8") as f:
            text = f.read()
        os.remove(self.box_text_record)
        return text.rstrip("\n")

    def fail_on_box(self, process, awaited):
        """Fails with the text of a message box that process shows while awaited is waited for,
        having ended the run (its own session, from start_new_session) so that nothing stays."""
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError(f"a message box said {self.box_text()!r} while {awaited}")

    def wait_for_window(self, pattern, process=None, timeout=TIMEOUT):
        """The first visible window matching pattern; None after timeout or once process ends. A
        message box of process that comes instead fails at once with its text."""
        if pattern == BOX or process is None:
            return super().wait_for_window(pattern, process, timeout)
        found = wait_until(lambda: self.windows(pattern) or self.windows(BOX), timeout, process)
        if found and not self.windows(pattern):
            self.fail_on_box(process, f"the window {pattern} was waited for")
        return found[0] if found else None

    def end_of_run(self, process, timeout=TIMEOUT):
        """Waits for process (started in a session of its own) to end and returns its standard
        output and error. A message box that holds the run fails at once with its text; a run that
        does not end within timeout is killed, with its session, and fails."""
        ended = []

        def ended_or_box():
            try:
                ended.append(process.communicate(timeout=0.05))
                return True
            except subprocess.TimeoutExpired:
                return self.windows(BOX)

        found = wait_until(ended_or_box, timeout)
        if ended:
            return ended[0]
        if found:
            self.fail_on_box(process, "the run's end was waited for")
        # A run that does not end (one converting /dev/zero) must not go on filling the disk.
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError("the run did not end")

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
