#!/usr/bin/env python3
"""Takes the README's pictures of the real programs. scripts/screenshots installs what this needs
and builds the programs first.

usage: screenshots.py LINUX_PROGRAM WINDOWS_PROGRAM FOLDER

The Linux program runs on an Xvfb display of its own with openbox, GTK's light Adwaita theme,
DejaVu fonts and mousepad as the default program for text, all in a private desktop; the Windows
program runs under Wine in a fresh prefix, in a Wine desktop of the picture's size on a second
display. Each picture is a canvas of a fixed size with the windows placed on it, cut from the
screen and written into FOLDER as an 8-bit palette PNG: a window that grows or shrinks changes the
picture but not its size. At the end it says which pictures differ, pixel by pixel, from those that
docs/ held when it started.
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

# The display, the windows and the Wine prefix are the tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness import (BOX, TIMEOUT, Screen, boot_wine_prefix, repeat_until,  # noqa: E402
                     start_display, stop_display, stop_wine_prefix, wait_until, windows_path,
                     wine_environment)

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(TOP, "examples", "release.nfo")

# Each picture: its file name and its size.
PICTURES = {
    "linux-before-after.png": (1240, 560),
    "linux-open-dialog.png": (880, 560),
    "linux-error.png": (440, 220),
    "windows-open-dialog.png": (640, 400),
    "windows-notepad.png": (720, 520),
}

SCREEN = (1280, 800)
LINUX_BACKGROUND = "#d7dde5"
# Every file the pictures show was last changed at this moment, so that the dialogs' dates stay
# as they are from one year to the next.
FILE_TIME = time.mktime((2025, 11, 28, 14, 30, 0, 0, 0, -1))

# The folder that the Open dialogs show: the sample and a few more files, of which the first file
# type in the list shows the .nfo files alone, in either case.
DIALOG_FILES = {
    "release.nfo": None,  # the sample
    "demo-scene.nfo": "\u2554\u2550\u2557 demo \u2554\u2550\u2557\r\n",
    "FONT-PACK.NFO": "\u2591\u2592\u2593\u2588 font pack\r\n",
    "readme.txt": "plain text\r\n",
}

# The Linux desktop's settings: fonts, GTK, openbox, and (through GSettings) mousepad and the GTK
# file chooser.
FONTS_CONF = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="strong">
    <family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer>
  </alias>
  <alias binding="strong">
    <family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer>
  </alias>
  <match target="font">
    <edit name="antialias" mode="assign"><bool>true</bool></edit>
    <edit name="hinting" mode="assign"><bool>true</bool></edit>
    <edit name="hintstyle" mode="assign"><const>hintslight</const></edit>
    <edit name="rgba" mode="assign"><const>none</const></edit>
  </match>
</fontconfig>
"""

GTK_SETTINGS = """[Settings]
gtk-theme-name=Adwaita
gtk-icon-theme-name=Adwaita
gtk-font-name=DejaVu Sans 9
gtk-cursor-blink=false
gtk-enable-animations=false
gtk-dialogs-use-header=false
gtk-recent-files-enabled=false
"""

# The title shows the window's icon, its name, and the buttons a small box has room for.
OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme>
    <name>Clearlooks</name>
    <titleLayout>NLIC</titleLayout>
    <keepBorder>yes</keepBorder>
    <animateIconify>no</animateIconify>
    <font place="ActiveWindow"><name>DejaVu Sans</name><size>9</size><weight>Bold</weight></font>
    <font place="InactiveWindow"><name>DejaVu Sans</name><size>9</size><weight>Bold</weight></font>
  </theme>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <desktops><number>1</number></desktops>
</openbox_config>
"""

GSETTINGS = """[org/xfce/mousepad/preferences/view]
use-default-monospace-font=false
font-name='DejaVu Sans Mono 9'
highlight-current-line=false
show-line-numbers=false

[org/xfce/mousepad/preferences/window]
path-in-title=false
toolbar-visible=false
statusbar-visible=true
remember-size=false
remember-position=false
remember-state=false

[org/gtk/settings/file-chooser]
startup-mode='cwd'
sort-column='name'
show-size-column=true
show-type-column=false
sidebar-width=140
location-mode='path-bar'
"""

# The Wine prefix's settings: .txt files open in Notepad (Wine has the txtfile class but does not
# give .txt to it), Notepad's font and window fill the picture, and the caret does not blink, so
# that the screen settles.
WINE_REGISTRY = r"""REGEDIT4

[HKEY_CLASSES_ROOT\.txt]
@="txtfile"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"UseTakeFocus"="N"

[HKEY_CURRENT_USER\Control Panel\Desktop]
"CursorBlinkRate"="-1"

[HKEY_CURRENT_USER\Software\Microsoft\Notepad]
"lfFaceName"="DejaVu Sans Mono"
"iPointSize"=dword:{point_size:08x}
"iWindowPosX"=dword:{x:08x}
"iWindowPosY"=dword:{y:08x}
"iWindowPosDX"=dword:{width:08x}
"iWindowPosDY"=dword:{height:08x}
"fWrap"=dword:00000000
"""


WINE_FONTS_CONF = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <dir>/usr/share/wine/fonts</dir>
</fontconfig>
"""


def log(message):
    print(message, flush=True)


def fail(message):
    sys.exit(f"FAIL: {message}")


def write(path, content):
    """Writes content at path, dated FILE_TIME."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w" if isinstance(content, str) else "wb") as f:
        f.write(content)
    os.utime(path, (FILE_TIME, FILE_TIME))


def dialog_folder(folder):
    """Fills folder with DIALOG_FILES and returns it."""
    for name, text in DIALOG_FILES.items():
        if text is None:
            with open(SAMPLE, "rb") as f:
                data = f.read()
        else:
            data = text.encode("cp852")
        write(os.path.join(folder, name), data)
    os.utime(folder, (FILE_TIME, FILE_TIME))
    return folder


class Display(Screen):
    """A private X display and the programs on it, started as user (None: as we are)."""

    def __init__(self, env, user=None):
        self.user = user
        self.processes = []
        self.xvfb, display = start_display("-dpi", "96", size=f"{SCREEN[0]}x{SCREEN[1]}",
                                           **self.as_user())
        super().__init__(dict(env, DISPLAY=display))

    def as_user(self):
        """What makes a process the display's user's."""
        if not self.user:
            return {}
        return dict(user=self.user, group=pwd.getpwnam(self.user).pw_gid, extra_groups=[])

    def start(self, command, cwd=None, **options):
        """Starts command on the display as the display's user; it is ended with the display."""
        options.setdefault("stdout", subprocess.DEVNULL)
        process = subprocess.Popen(command, cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, **self.as_user(), **options)
        self.processes.append(process)
        return process

    def tool(self, *command):
        """What an X tool run against the display printed."""
        return subprocess.run([str(part) for part in command], env=self.env, check=True,
                              capture_output=True, text=True, timeout=TIMEOUT).stdout

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=TIMEOUT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        stop_display(self.xvfb)

    def window(self, pattern, process=None):
        """The first visible window whose name matches pattern; fails after TIMEOUT or when
        process ends first."""
        found = self.wait_for_window(pattern, process)
        if found is None:
            fail(f"no window named {pattern} appeared")
        return found

    def until(self, what, act, condition):
        """Does act until condition holds (see repeat_until); fails, saying what, if it does not."""
        if not repeat_until(act, condition):
            fail(f"{what} did not happen")

    def geometry(self, window):
        """(x, y, width, height) of window on the screen, without a window manager's frame."""
        info = self.tool("xwininfo", "-id", window)
        fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
        return tuple(int(fields[name]) for name in ("Absolute upper-left X",
                                                     "Absolute upper-left Y", "Width", "Height"))

    def frame(self, window):
        """(x, y, width, height) of window on the screen with openbox's frame."""
        x, y, width, height = self.geometry(window)
        extents = self.tool("xprop", "-id", window, "_NET_FRAME_EXTENTS")
        left, right, top, bottom = (int(v) for v in extents.split("=")[1].split(","))
        return x - left, y - top, width + left + right, height + top + bottom

    def place(self, window, x, y):
        """Moves window so that its frame's upper left corner is at x, y."""
        # The windows ask for north-west gravity: the position asked for is the frame's.
        self.tool("xdotool", "windowmove", "--sync", window, x, y)

    def centre(self, window, picture):
        """Places window in the middle of picture's canvas."""
        _, _, width, height = self.frame(window)
        canvas_width, canvas_height = PICTURES[picture]
        if width > canvas_width or height > canvas_height:
            fail(f"the window ({width}x{height}) does not fit in {picture}")
        self.place(window, (canvas_width - width) // 2, (canvas_height - height) // 2)

    def activate(self, window):
        """Makes window the active one, through the window manager."""
        self.tool("xdotool", "windowactivate", "--sync", window)

    def drawn(self, unlike=None):
        """The screen once its programs have drawn what they were last asked to: the picture that
        two grabs in a row show alike (and that is not unlike, when given)."""
        last = None

        def settled():
            nonlocal last
            picture, last = last, self.picture()
            return picture == last and last != unlike and last

        picture = wait_until(settled)
        if not picture:
            fail("the screen did not settle")
        return picture

    def capture(self, picture, out, scratch):
        """Writes the screen's upper left corner, of picture's size, as an 8-bit palette PNG, once
        the windows have drawn what the last step changed."""
        width, height = PICTURES[picture]
        screen = os.path.join(scratch, "screen.rgb")
        with open(screen, "wb") as f:
            f.write(self.drawn())
        path = os.path.join(out, picture)
        # No time stamps: the same windows give the same bytes.
        subprocess.run(["convert", "-size", f"{SCREEN[0]}x{SCREEN[1]}", "-depth", "8",
                        "rgb:" + screen, "-crop", f"{width}x{height}+0+0", "+repage", "-strip",
                        "-dither", "None", "-colors", "256", "-define", "png:compression-level=9",
                        "-define", "png:exclude-chunks=date,time", "PNG8:" + path], check=True)
        log(f"  {picture}: {width}x{height}, {os.path.getsize(path) / 1024:.0f} KB")


# The Linux program.

def desktop_user():
    """Who runs the Linux desktop: as root mousepad would show a warning in every window."""
    if os.geteuid() != 0:
        return None
    return "nobody"


def linux_desktop(folder, program):
    """A private desktop in folder, owned by its user: XDG folders with the settings above, the
    program's icons installed, mousepad the default for text, a session bus and openbox."""
    home = os.path.join(folder, "home")
    config = os.path.join(home, ".config")
    data = os.path.join(home, ".local", "share")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "WAYLAND", "DESKTOP_SESSION", "GNOME", "KDE", "GTK",
                                "DBUS", "SESSION_MANAGER", "LC_", "LANG"))}
    env.update(HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=data,
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=os.path.join(folder, "runtime"), LANG="C.UTF-8",
               GTK_THEME="Adwaita", GSETTINGS_BACKEND="keyfile", NO_AT_BRIDGE="1")
    write(os.path.join(config, "fontconfig", "fonts.conf"), FONTS_CONF)
    write(os.path.join(config, "gtk-3.0", "settings.ini"), GTK_SETTINGS)
    write(os.path.join(config, "glib-2.0", "settings", "keyfile"), GSETTINGS)
    write(os.path.join(config, "mimeapps.list"),
          "[Default Applications]\ntext/plain=org.xfce.mousepad.desktop\n")
    write(os.path.join(config, "openbox", "rc.xml"), OPENBOX_RC)
    # The icons the build draws, where the package puts them, for the windows' title bars.
    icons = os.path.join(os.path.dirname(program), "resources", "hicolor")
    if not os.path.isdir(icons):
        fail(f"{icons} is missing: build the linux preset")
    shutil.copytree(icons, os.path.join(data, "icons", "hicolor"))
    os.makedirs(env["XDG_RUNTIME_DIR"])
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    user = desktop_user()
    if user:
        entry = pwd.getpwnam(user)
        for root, folders, files in os.walk(folder):
            for name in [root] + [os.path.join(root, f) for f in folders + files]:
                os.lchown(name, entry.pw_uid, entry.pw_gid)
    screen = Display(env, user)
    bus = screen.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                       stdout=subprocess.PIPE, text=True)
    screen.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    wm = screen.start(["openbox", "--config-file", os.path.join(config, "openbox", "rc.xml"),
                       "--sm-disable"])
    if not wait_until(lambda: "window id" in screen.tool("xprop", "-root",
                                                         "_NET_SUPPORTING_WM_CHECK"), process=wm):
        fail("openbox did not start")
    # After openbox, which clears the background as it starts.
    screen.tool("xsetroot", "-solid", LINUX_BACKGROUND)
    return screen


def linux_pictures(program, out, folder):
    files = dialog_folder(os.path.join(folder, "home", "Releases"))
    screen = linux_desktop(folder, program)
    # The desktop's user may not reach the build tree (a checkout under /root): it runs a copy.
    program = shutil.copy(program, os.path.join(folder, "quillmar"))
    if screen.user:
        entry = pwd.getpwnam(screen.user)
        os.chown(program, entry.pw_uid, entry.pw_gid)
    try:
        log("Linux: the Open dialog, its list of file types open")
        run = screen.start([program], cwd=files)
        dialog = screen.window("^Open$", run)
        screen.tool("xdotool", "windowsize", "--sync", dialog, 780, 480)
        screen.centre(dialog, "linux-open-dialog.png")
        screen.activate(dialog)
        # The sample, last in the list, is the file chosen: End until the list shows a choice, as
        # the dialog may not have filled it yet.
        shown = screen.drawn()
        screen.until("choosing the last file", lambda: screen.press(dialog, "End"),
                     lambda: screen.picture() != shown)
        # The list of file types sits at the dialog's lower right corner.
        x, y, width, height = screen.geometry(dialog)
        known = screen.windows("")
        screen.tool("xdotool", "mousemove", "--sync", x + width - 45, y + height - 70, "click", 1)
        popup = screen.wait_for_new_window(known)
        if popup is None:
            fail("the list of file types did not open")
        screen.capture("linux-open-dialog.png", out, folder)
        # The list takes the first Escape, the dialog the next.
        screen.until("closing the list of file types", lambda: screen.press(dialog, "Escape"),
                     lambda: screen.gone(popup, 0))
        screen.until("closing the Open dialog", lambda: screen.press(dialog, "Escape"),
                     lambda: screen.gone(dialog, 0))
        run.wait(timeout=TIMEOUT)

        log("Linux: the message box")
        run = screen.start([program, "missing.nfo"], cwd=files)
        box = screen.window(BOX, run)
        screen.centre(box, "linux-error.png")
        screen.activate(box)
        screen.capture("linux-error.png", out, folder)
        screen.until("closing the box", lambda: screen.press(box, "Return"),
                     lambda: screen.gone(box, 0))
        run.wait(timeout=TIMEOUT)

        log("Linux: the sample in mousepad, as it is and converted")
        screen.start([program, "release.nfo"], cwd=files).wait(timeout=TIMEOUT)
        after = screen.window("^release\\.nfo\\.txt - Mousepad$")
        # The .nfo as a Central European Linux desktop would read it unconverted.
        screen.start(["mousepad", "--opening-mode=window", "--encoding=ISO-8859-2",
                      "release.nfo"], cwd=files)
        before = screen.window("^release\\.nfo - Mousepad$")
        width, height = PICTURES["linux-before-after.png"]
        for window in (before, after):
            screen.tool("xdotool", "windowsize", "--sync", window, 600, 500)
        _, _, frame_width, frame_height = screen.frame(before)
        gap = (width - 2 * frame_width) // 3
        if gap < 0 or frame_height > height:
            fail("the editors do not fit in linux-before-after.png")
        screen.place(before, gap, (height - frame_height) // 2)
        screen.place(after, width - gap - frame_width, (height - frame_height) // 2)
        screen.activate(after)
        screen.capture("linux-before-after.png", out, folder)
    finally:
        screen.stop()


# The Windows program.

def wine_display(folder):
    """A display with a fresh Wine prefix in folder, its wineserver kept running."""
    screen = Display(os.environ)
    # Wine finds the fonts of its own (Tahoma, and Marlett for the title bars' buttons) only
    # through fontconfig here.
    fonts = os.path.join(folder, "fonts.conf")
    write(fonts, WINE_FONTS_CONF)
    screen.env = wine_environment(folder, screen.env["DISPLAY"], FONTCONFIG_FILE=fonts)
    width, height = PICTURES["windows-notepad.png"]
    try:
        boot_wine_prefix(screen.env, WINE_REGISTRY.format(point_size=90, x=24, y=20,
                                                          width=width - 48, height=height - 40))
    except RuntimeError as error:
        screen.stop()
        fail(str(error))
    return screen


def wine_desktop(screen, name, picture, command, cwd):
    """Runs command under Wine in a Wine desktop of picture's size at the screen's corner; returns
    the run and the desktop's window."""
    width, height = PICTURES[picture]
    run = screen.start(["wine", "explorer", f"/desktop={name},{width}x{height}", *command],
                       cwd=cwd)
    return run, screen.window(f"^{name} - Wine desktop$", run)


def focus_wine_desktop(screen, desktop):
    """Gives the keyboard to a Wine desktop, which gives it to its active window."""
    # As no window manager sends WM_TAKE_FOCUS, Wine is set to take the focus itself.
    screen.tool("xdotool", "windowfocus", "--sync", desktop)


def drag(screen, window, x, y):
    """Drags window by its title until its upper left corner is at x, y, as a person would; Wine
    may not yet follow the mouse when the first drag begins."""
    def moved():
        return screen.geometry(window)[:2] == (x, y)

    def drag_once():
        left, top, _, _ = screen.geometry(window)
        screen.tool("xdotool", "mousemove", "--sync", left + 60, top + 10, "mousedown", 1)
        for step in range(1, 5):
            screen.tool("xdotool", "mousemove", "--sync", left + 60 + (x - left) * step // 4,
                        top + 10 + (y - top) * step // 4)
        screen.tool("xdotool", "mouseup", 1)

    screen.until("moving the dialog", drag_once, moved)


def windows_pictures(program, out, folder):
    screen = wine_display(folder)
    try:
        files = dialog_folder(os.path.join(folder, "Releases"))

        log("Windows: the Open dialog")
        run, desktop = wine_desktop(screen, "open", "windows-open-dialog.png",
                                    [windows_path(program)], files)
        dialog = screen.window("^Open$", run)
        focus_wine_desktop(screen, desktop)
        canvas_width, canvas_height = PICTURES["windows-open-dialog.png"]
        # A click on the desktop's empty corner, then on the dialog's title, makes the dialog the
        # active window; Wine puts it in the corner, and a person would move it by its title.
        screen.tool("xdotool", "mousemove", "--sync", canvas_width - 4, canvas_height - 4,
                    "click", 1)
        _, _, width, height = screen.geometry(dialog)
        drag(screen, dialog, (canvas_width - width) // 2, (canvas_height - height) // 2)
        if not screen.paste(desktop, "release.nfo"):
            fail("the Open dialog did not take the file's name")
        screen.capture("windows-open-dialog.png", out, folder)
        screen.until("closing the Open dialog", lambda: screen.press(desktop, "Escape"),
                     lambda: screen.gone(dialog, 0))

        log("Windows: the converted sample in Notepad")
        _, desktop = wine_desktop(screen, "notepad", "windows-notepad.png",
                                  [windows_path(program),
                                   windows_path(os.path.join(files, "release.nfo"))], files)
        screen.window("^release\\.nfo\\.txt - Notepad$")
        focus_wine_desktop(screen, desktop)
        screen.capture("windows-notepad.png", out, folder)
    finally:
        stop_wine_prefix(screen.env)
        screen.stop()


# Colours this close count as the same when pictures are compared: made on another machine, a
# picture's palette may hold another shade of a colour where nothing shown has changed.
SAME_COLOUR = "10%"


def count_differences(earlier, new):
    """How many pixels of the picture new differ from those of earlier (ImageMagick's compare);
    None when they cannot be compared, as when their sizes differ."""
    result = subprocess.run(["compare", "-metric", "AE", "-fuzz", SAME_COLOUR, earlier, new,
                             "null:"], capture_output=True, text=True)
    if result.returncode not in (0, 1):
        return None
    return int(float(result.stderr.split()[0]))


def report_differences(earlier_folder, out):
    """Says which of the pictures just made differ from those that docs/ held before the run."""
    differing = 0
    for name in PICTURES:
        earlier = os.path.join(earlier_folder, name)
        if not os.path.exists(earlier):
            log(f"  {name}: new, docs/ had none")
            differing += 1
            continue
        count = count_differences(earlier, os.path.join(out, name))
        if count == 0:
            log(f"  {name}: the same as in docs/")
            continue
        differing += 1
        log(f"  {name}: differs from docs/" +
            (f" in {count} pixel{'s' * (count != 1)}" if count is not None else " in its size"))
    where = ("docs/ now holds them" if os.path.samefile(out, os.path.join(TOP, "docs"))
             else f"copy them from {out} into docs/")
    log(f"{differing} of {len(PICTURES)} pictures differ from those in docs/" +
        (f": {where}, and commit them" if differing else ""))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    linux_program, windows_program, out = (os.path.abspath(a) for a in sys.argv[1:])
    for program in (linux_program, windows_program):
        if not os.path.isfile(program):
            fail(f"{program} is not built")
    os.makedirs(out, exist_ok=True)
    started = time.monotonic()
    folder = tempfile.mkdtemp(prefix="quillmar-screenshots-")
    os.chmod(folder, 0o755)
    try:
        # The pictures in docs/ as they were, as the new ones may be written over them.
        earlier = os.path.join(folder, "docs")
        os.mkdir(earlier)
        for name in PICTURES:
            if os.path.exists(os.path.join(TOP, "docs", name)):
                shutil.copy(os.path.join(TOP, "docs", name), earlier)
        linux_pictures(linux_program, out, os.path.join(folder, "linux"))
        windows_pictures(windows_program, out, os.path.join(folder, "windows"))
        log(f"{len(PICTURES)} pictures in {out} in {time.monotonic() - started:.0f} s")
        report_differences(earlier, out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
