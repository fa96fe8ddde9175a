#!/usr/bin/env python3
"""Quillmar's Windows setup as a user meets it, under real Wine on an X display of its own.

usage: installer_test.py SETUP_EXE QUILLMAR_X86_EXE QUILLMAR_X64_EXE ICON SHELL_ICON

The setup is run silently (/S), and once through its pages, in fresh Wine prefixes, a 64-bit one
and a 32-bit one. What it adds is read back with `wine reg query` and from the files, and a
`wine regedit /E` export and a file listing show that it added nothing else; Wine's relay trace
shows the shell told of the association, and the pages that the setup went through. The icon
that the shortcut, the file type and the program's entries name is SHELL_ICON, installed beside
the program. The setup's and the uninstaller's headers carry no time. After the silent uninstall
and a restart (`wineboot -r`: the uninstaller runs as a copy of itself in the temporary folder,
which goes when Windows next starts), the listing and the export are compared with those made
before the install.

Things of Wine's own are allowed for. Wine's shell, 8 and 10 alike, looks file types up in the
machine's classes only (HKLM\\Software\\Classes), not in the user's, so a double-click cannot be
made with `wine start`: the test runs the open command that the setup registered, read back from the
registry, as the shell would run it. The machine's volatile keys, which Wine keeps in no hive file
and makes anew at every start (the processors', whose measured speed varies), are left out of
every snapshot. Wine also rewrites some saved entries of its own whenever a program opens the
display (the display adapter's, the monitor's; which, depends on the release): a control prefix,
made beside each test prefix and snapshotted with it, goes through the same kinds of Wine start
without the setup (a program that opens the desktop, a restart), and what changes there is
Wine's own. Notepad keeps its settings when it closes (NOTEPAD_SETTINGS), and a
fresh prefix lacks keys that every Windows has (REGISTRY, PARENT_KEYS).
"""

import concurrent.futures
import getpass
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (TIMEOUT, Screen, assert_same_bytes, boot_wine_prefix, expected_output, read,
                     settle_wine_prefix, start_display, stop_display, stop_wine_prefix, wait_until,
                     windows_path, wine_environment, write)
from test_support import main, requires

TOOLS = ["wine", "wineboot", "wineserver", "Xvfb", "xdotool", "wrestool"]

SETUP = X86_EXE = X64_EXE = ICON = SHELL_ICON = VERSION = ""
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "release.nfo")

PROG_ID = "Velkaro.Quillmar.nfo"
MACHINE = "HKEY_LOCAL_MACHINE"
CLASSES = r"HKEY_CURRENT_USER\Software\Classes"
UNINSTALL = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmar"
CAPABILITIES = r"Software\Velkaro\Quillmar\Capabilities"

# The prefix as Windows would be. Wine's own setup has the txtfile class but, unlike Windows,
# does not give .txt to it, so the hand-off would find no program; and it lacks the user's classes
# and uninstall keys that every Windows has. Xvfb runs no window manager, and managed windows make
# Wine wait two seconds for one on every closed window. Wine's relay trace, turned on for the runs
# that should tell the shell of the changed association and for the setup taken through its pages,
# logs the calls of SHChangeNotify and those that make a page's dialog.
REGISTRY = r"""REGEDIT4

[HKEY_CLASSES_ROOT\.txt]
@="txtfile"

[HKEY_CURRENT_USER\Software\Classes]

[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall]

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayInclude"="shell32.SHChangeNotify;user32.CreateDialogParamW"
"""

# The dialogs of the setup's own pages, as NSIS numbers them: the components (IDD_SELCOM), the
# folder (IDD_DIR) and the install's progress (IDD_INSTFILES); the last page is a plug-in's.
SETUP_PAGES = [104, 103, 106]
PAGE_MADE = re.compile(r":Call user32\.CreateDialogParamW\((\w+),(\w+),")
# Seconds after which Return is pressed again on a page that has not gone on.
PAGE_RETRY = 5

# SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, NULL, NULL), as Wine's relay trace shows it.
ASSOCIATIONS_CHANGED = [(0x08000000, 0, 0, 0)]

# What the control prefix runs for a program started in the test prefix: one that opens the
# desktop, and so the display, and ends.
DESKTOP_PROGRAM = ["rundll32", "user32.dll,GetDesktopWindow"]
# Where Notepad, the editor the result is handed to, keeps its settings when it is closed.
NOTEPAD_SETTINGS = r"HKEY_CURRENT_USER\Software\Microsoft\Notepad"


def expected_registry(folder):
    """Every key the setup adds below the keys it owns, with each value as (type, data)."""
    exe = folder + r"\quillmar.exe"
    icon = folder + r"\quillmar.ico"
    uninstaller = folder + r"\uninstall.exe"
    command = {"": ("REG_SZ", f'"{exe}" "%1"')}
    return {
        CLASSES + r"\.nfo": {"": ("REG_SZ", PROG_ID)},
        CLASSES + r"\.nfo\OpenWithProgids": {PROG_ID: ("REG_NONE", "")},
        CLASSES + "\\" + PROG_ID: {"": ("REG_SZ", "NFO document")},
        CLASSES + "\\" + PROG_ID + r"\DefaultIcon": {"": ("REG_SZ", icon)},
        CLASSES + "\\" + PROG_ID + r"\shell": {},
        CLASSES + "\\" + PROG_ID + r"\shell\open": {},
        CLASSES + "\\" + PROG_ID + r"\shell\open\command": command,
        CLASSES + r"\Applications\quillmar.exe": {"FriendlyAppName": ("REG_SZ", "Quillmar")},
        CLASSES + r"\Applications\quillmar.exe\DefaultIcon": {"": ("REG_SZ", icon)},
        CLASSES + r"\Applications\quillmar.exe\shell": {},
        CLASSES + r"\Applications\quillmar.exe\shell\open": {},
        CLASSES + r"\Applications\quillmar.exe\shell\open\command": command,
        CLASSES + r"\Applications\quillmar.exe\SupportedTypes": {".nfo": ("REG_SZ", "")},
        r"HKEY_CURRENT_USER\Software\Velkaro": {},
        r"HKEY_CURRENT_USER\Software\Velkaro\Quillmar": {},
        "HKEY_CURRENT_USER\\" + CAPABILITIES: {
            "ApplicationName": ("REG_SZ", "Quillmar"),
            "ApplicationDescription": ("REG_SZ", "Turns .nfo text art into UTF-8 text and opens it."),
            "ApplicationIcon": ("REG_SZ", icon),
        },
        "HKEY_CURRENT_USER\\" + CAPABILITIES + r"\FileAssociations": {".nfo": ("REG_SZ", PROG_ID)},
        r"HKEY_CURRENT_USER\Software\RegisteredApplications": {
            "Quillmar": ("REG_SZ", CAPABILITIES)},
        UNINSTALL: {
            "DisplayName": ("REG_SZ", "Quillmar"),
            "DisplayVersion": ("REG_SZ", VERSION),
            "Publisher": ("REG_SZ", "Velkaro"),
            "DisplayIcon": ("REG_SZ", icon),
            "InstallLocation": ("REG_SZ", folder),
            "UninstallString": ("REG_SZ", f'"{uninstaller}"'),
            "QuietUninstallString": ("REG_SZ", f'"{uninstaller}" /S'),
            "EstimatedSize": ("REG_DWORD", None),  # worked out from the files; see check_installed
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
        },
    }


# Keys of Windows' own that the setup adds when they are missing, as they are in Wine, and the
# uninstaller takes away again when they are left empty.
PARENT_KEYS = [CLASSES + r"\Applications"]

# The keys whose subtrees together hold everything the setup adds to the registry.
OWN_KEYS = [CLASSES + r"\.nfo", CLASSES + "\\" + PROG_ID, CLASSES + r"\Applications\quillmar.exe",
            r"HKEY_CURRENT_USER\Software\Velkaro", r"HKEY_CURRENT_USER\Software\RegisteredApplications",
            UNINSTALL]

MISSING = [tool for tool in TOOLS if not shutil.which(tool)]


def parse_export(text):
    """A `regedit /E` export as {key: {value name: the value as exported}}, with the user's keys
    under HKEY_CURRENT_USER, as reg query names them (Wine exports them under the user's SID)."""
    keys = {}
    values = None
    logical = ""
    for line in text.splitlines():
        logical += line
        if logical.endswith("\\") and not logical.startswith("["):
            logical = logical[:-1]
            continue
        entry, logical = logical, ""
        if entry.startswith("[") and entry.endswith("]"):
            key = re.sub(r"^HKEY_USERS\\S-1-5-21-[0-9-]+", "HKEY_CURRENT_USER", entry[1:-1])
            values = keys.setdefault(key, {})
        elif entry.startswith("@="):
            values[""] = entry[2:]
        elif entry.startswith('"'):
            end = 1
            while entry[end] != '"':
                end += 2 if entry[end] == "\\" else 1
            values[entry[1:end]] = entry[end + 2:]
    return keys


def saved_keys(hive):
    """The keys that a Wine hive file (system.reg) holds, with every key above them, in lower case
    and relative to the root that the file names (for system.reg, HKEY_LOCAL_MACHINE). A key
    with subkeys but no values of its own has no line there."""
    text = read(hive).decode("ascii", errors="replace")
    root = re.search(r"^;; All keys relative to REGISTRY\\\\Machine$", text, re.MULTILINE)
    if not root:
        raise AssertionError(f"{hive} holds no keys of the machine")
    keys = set()
    for name in re.findall(r"^\[(.*)\] \d+", text, re.MULTILINE):
        # The file writes each backslash of a name as \\ and a character beyond ASCII as \xXXXX.
        name = re.sub(r"\\x([0-9a-fA-F]{1,4})|\\(.)",
                      lambda m: chr(int(m.group(1), 16)) if m.group(1) else m.group(2), name)
        parts = name.lower().split("\\")
        keys.update("\\".join(parts[:end]) for end in range(1, len(parts) + 1))
    return keys


def parse_query(text):
    """`reg query KEY /s` as {key: {value name: (type, data)}}."""
    keys = {}
    values = None
    for line in text.splitlines():
        if line.startswith("HKEY_"):
            values = keys.setdefault(line.strip(), {})
        elif line.startswith("    ") and values is not None:
            name, kind, *data = line[4:].split("    ", 2)
            values["" if name == "(Default)" else name] = (kind, data[0] if data else "")
    return keys


def below(key, parents):
    return any(key.lower() == p.lower() or key.lower().startswith(p.lower() + "\\")
               for p in parents)


class Prefix:
    """A fresh Wine prefix on the session's display, and the commands run in it."""

    def __init__(self, folder, display, arch):
        self.folder = folder
        self.env = wine_environment(folder, display, WINEARCH=arch)
        started = time.monotonic()
        # Not persistent: the server ends with the last program, which settle waits for.
        boot_wine_prefix(self.env, REGISTRY, persistent=False)
        print(f"\n  {arch} prefix ready in {time.monotonic() - started:.1f} s", flush=True)
        self.user = os.path.join(self.env["WINEPREFIX"], "drive_c", "users", getpass.getuser())
        self.install_folder = rf"C:\users\{getpass.getuser()}\AppData\Local\Programs\Quillmar"
        self.start_menu = os.path.join(self.user, "AppData", "Roaming", "Microsoft", "Windows",
                                       "Start Menu", "Programs")
        # The kinds of Wine start made since the control last went through them, in order.
        self.starts = []
        # As a control: its last snapshot, and what Wine has been seen to rewrite (look).
        self.last = None
        self.wine_own = set()

    def started(self, kind):
        """Notes a Wine start ("program" or "restart") for the control to go through too."""
        if not self.starts or self.starts[-1] != kind:
            self.starts.append(kind)

    def close(self):
        stop_wine_prefix(self.env)

    def wine(self, *arguments, check=True, trace=None):
        """Runs a Wine program to its end; its standard output as text. With trace (a file),
        Wine's relay trace of it and of the programs it starts goes there."""
        env = dict(self.env, WINEDEBUG="+relay") if trace else self.env
        self.started("program")
        result = subprocess.run(["wine", *arguments], env=env, stdout=subprocess.PIPE,
                                stderr=trace or subprocess.PIPE, timeout=TIMEOUT)
        if check and result.returncode != 0:
            raise AssertionError(f"wine {' '.join(arguments)} exited with {result.returncode}: "
                                 f"{(result.stderr or b'').decode(errors='replace')}")
        return result.stdout.decode(errors="replace")

    def settle(self):
        """Waits until every program in the prefix has ended, also those started in the
        background (the uninstaller's copy of itself), and the prefix's Wine server with them."""
        settle_wine_prefix(self.env)

    def unix_path(self, windows):
        """The file in the prefix that a C: path names."""
        assert windows[:3].upper() == "C:\\", windows
        return os.path.join(self.env["WINEPREFIX"], "drive_c", *windows[3:].split("\\"))

    def restart(self):
        """Wine's restart of Windows, which carries out what was left for the next start."""
        self.started("restart")
        subprocess.run(["wineboot", "-r"], env=self.env, capture_output=True, timeout=TIMEOUT,
                       check=True)
        self.settle()

    def query(self, key):
        """The key and all below it, read back with `wine reg query`; {} when it is not there."""
        self.started("program")
        result = subprocess.run(["wine", "reg", "query", key, "/s"], env=self.env,
                                capture_output=True, timeout=TIMEOUT)
        if result.returncode != 0:
            return {}
        # Wine's reg leaves out the key asked for when it holds no values of its own.
        return {key: {}} | parse_query(result.stdout.decode(errors="replace"))

    def snapshot(self):
        """The whole registry, exported with `wine regedit /E`, less the machine's volatile keys,
        and every file on drive C: with its size and time of change. The Wine server has ended, so
        its hive files are up to date."""
        export = os.path.join(self.folder, "export.reg")
        self.wine("regedit", "/E", windows_path(export))
        self.settle()
        registry = parse_export(read(export).decode("utf-16"))
        os.remove(export)
        # The machine's volatile keys (the hardware's, such as a processor's measured speed) are
        # made anew at every start and kept in no hive file: nothing can be left behind in them.
        saved = saved_keys(os.path.join(self.env["WINEPREFIX"], "system.reg"))
        registry = {key: values for key, values in registry.items()
                    if not key.upper().startswith(MACHINE + "\\") or
                    key[len(MACHINE) + 1:].lower() in saved}
        files = {}
        drive = os.path.join(self.env["WINEPREFIX"], "drive_c")
        for root, folders, names in os.walk(drive):
            for name in folders:
                files[os.path.relpath(os.path.join(root, name), drive) + "/"] = None
            for name in names:
                info = os.lstat(os.path.join(root, name))
                files[os.path.relpath(os.path.join(root, name), drive)] = (info.st_size,
                                                                           info.st_mtime_ns)
        return registry, files

    def setup(self, *arguments, trace=None):
        """Runs the setup silently; the seconds it took. Then waits for the Wine server to end, as
        it keeps the display's entries of a session in the registry until then."""
        started = time.monotonic()
        self.wine(SETUP, "/S", *arguments, trace=trace)
        seconds = time.monotonic() - started
        self.settle()
        return seconds

    def uninstall(self, trace=None):
        """Runs the silent uninstall as Apps & features would, from the registered command line,
        until it and the copy of itself that it starts have ended; the seconds it took."""
        command = self.query(UNINSTALL)[UNINSTALL]["QuietUninstallString"][1]
        started = time.monotonic()
        self.wine(*split_command_line(command), trace=trace)
        self.settle()
        return time.monotonic() - started

    def shell_notifications(self, run, *arguments):
        """The SHChangeNotify calls that run(*arguments) made, as (event, flags, item 1, item 2),
        from Wine's relay trace; and the seconds run took, the trace's cost included."""
        log = os.path.join(self.folder, "relay.log")
        with open(log, "wb") as trace:
            seconds = run(*arguments, trace=trace)
        text = read(log).decode(errors="replace")
        os.remove(log)
        calls = re.findall(r":Call shell32\.SHChangeNotify\((\w+),(\w+),(\w+),(\w+)\)", text)
        return [tuple(int(number, 16) for number in call) for call in calls], seconds


    def look(self):
        """Snapshots the prefix as a control: what changed since its last look joins wine_own,
        the keys and files that Wine has been seen to rewrite on its own."""
        now = self.snapshot()
        if self.last is not None:
            self.wine_own.update(changed(self.last, now))
        self.last = now
        return now

    def go_through(self, starts):
        """Makes the kinds of Wine start in starts (see started), does nothing else, and looks.
        A value that Wine rewrites may come out the same, so every look
        is a further chance to see it change."""
        for kind in starts:
            if kind == "restart":
                self.restart()
            else:
                self.wine(*DESKTOP_PROGRAM, check=False)
                self.settle()
        self.look()


def split_command_line(line):
    """A command line split as Windows programs split theirs, for the quotes used here."""
    return [quoted or plain for quoted, plain in re.findall(r'"([^"]*)"|(\S+)', line)]


def changed(before, after):
    """The keys and files that differ between two snapshots."""
    return [key for key in set(before[0]) | set(after[0])
            if before[0].get(key) != after[0].get(key)] + [
        path for path in set(before[1]) | set(after[1])
        if before[1].get(path, "absent") != after[1].get(path, "absent")]


def differences(before, after, allowed):
    """What differs between two snapshots, less the keys and files in allowed."""
    registry_before, files_before = before
    registry_after, files_after = after
    changed = []
    for key in sorted(set(registry_before) | set(registry_after)):
        if below(key, allowed):
            continue
        old, new = registry_before.get(key), registry_after.get(key)
        if old is None or new is None:
            changed.append(f"key {key} {'added' if old is None else 'removed'}")
        elif old != new:
            names = sorted(name for name in set(old) | set(new) if old.get(name) != new.get(name))
            changed.append(f"key {key}: values {names} changed")
    for path in sorted(set(files_before) | set(files_after)):
        if path in allowed:
            continue
        if files_before.get(path, "absent") != files_after.get(path, "absent"):
            changed.append(f"file {path} " + ("added" if path not in files_before else
                                               "removed" if path not in files_after else "changed"))
    return changed


session = {}


def setUpModule():
    for path in (SETUP, X86_EXE, X64_EXE, ICON, SHELL_ICON):
        if not os.path.isfile(path):
            raise RuntimeError(f"{path} is not built (scripts/test builds the windows presets)")
    session["folder"] = tempfile.mkdtemp(prefix="quillmar_setup_")
    unittest.addModuleCleanup(shutil.rmtree, session["folder"], ignore_errors=True)


def display():
    """The session's Xvfb display, started when first asked for."""
    if "display" not in session:
        xvfb, session["display"] = start_display()
        unittest.addModuleCleanup(stop_display, xvfb)
    return session["display"]


def icon_images(path):
    """The icon images in a Windows program's resources, as raw bytes."""
    folder = tempfile.mkdtemp(dir=session["folder"])
    subprocess.run(["wrestool", "-x", "--raw", "--type=3", "-o", folder, path], check=True)
    return sorted(read(os.path.join(folder, name)) for name in os.listdir(folder))


def pe_time(data):
    """The time in a PE file's COFF header."""
    header = int.from_bytes(data[0x3C:0x40], "little")
    assert data[header:header + 4] == b"PE\0\0", "no PE file"
    return int.from_bytes(data[header + 8:header + 12], "little")


def ico_images(path):
    """The images of an .ico file, as raw bytes."""
    data = read(path)
    count = int.from_bytes(data[4:6], "little")
    entries = [data[6 + 16 * i:22 + 16 * i] for i in range(count)]
    return sorted(data[int.from_bytes(e[12:16], "little"):][:int.from_bytes(e[8:12], "little")]
                  for e in entries)


@requires(not MISSING, f"{', '.join(MISSING)} not installed (scripts/test installs them)")
class Case(unittest.TestCase):
    """Cases in one fresh prefix of the architecture ARCH, made once for the class."""

    ARCH = "win64"
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix=cls.ARCH + "_", dir=session["folder"])
        control_folder = tempfile.mkdtemp(prefix=cls.ARCH + "_control_", dir=session["folder"])
        # Both prefixes are made at once.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            made = [pool.submit(Prefix, place, display(), cls.ARCH)
                    for place in (folder, control_folder)]
        cls.prefix, cls.control = [future.result() for future in made]
        cls.addClassCleanup(cls.prefix.close)
        cls.addClassCleanup(cls.control.close)
        cls.screen = Screen(cls.prefix.env)
        # What Wine rewrites at its starts, seen before the first case.
        cls.control.look()
        for starts in (["program"], ["restart"], ["program"]):
            cls.control.go_through(starts)

    def setUp(self):
        self.take_before()

    def take_before(self):
        """Snapshots the test prefix and the control, from which Wine's own changes are told."""
        self.prefix.starts = []
        self.before, self.control_before = self.beside_control(self.prefix.snapshot,
                                                               self.control.look)

    def after_and_wine_changes(self, *steps):
        """Does steps (functions) in the test prefix and then snapshots it; meanwhile the control
        goes through the kinds of Wine start that the test prefix went through since
        take_before. The snapshot, and what Wine changes on its own: what changed in the control
        since take_before and what it has been seen to rewrite at any start."""
        # The steps' own starts, and the snapshot's.
        starts = self.prefix.starts + (["restart"] if self.prefix.restart in steps else [])
        starts.append("program")

        def after():
            for step in steps:
                step()
            return self.prefix.snapshot()

        snapshot, _ = self.beside_control(after, lambda: self.control.go_through(starts))
        self.prefix.starts = []
        return snapshot, sorted(self.control.wine_own |
                                set(changed(self.control_before, self.control.last)))

    @staticmethod
    def beside_control(in_prefix, in_control):
        """Runs in_prefix() and in_control() at once; both results."""
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            jobs = [pool.submit(in_prefix), pool.submit(in_control)]
        return [job.result() for job in jobs]

    def tearDown(self):
        # What a failed case left open or installed, so that the next one starts clean.
        for window in self.screen.windows(".+"):
            self.screen.close(window)
        self.prefix.settle()
        if self.prefix.query(UNINSTALL):
            self.prefix.uninstall()

    def check_installed(self, folder, program):
        """The program, the uninstaller, the shortcut and the registry as a silent setup leaves
        them in folder, and nothing else added."""
        exe = self.prefix.unix_path(folder + r"\quillmar.exe")
        icon = self.prefix.unix_path(folder + r"\quillmar.ico")
        uninstaller = self.prefix.unix_path(folder + r"\uninstall.exe")
        self.assertEqual(read(exe), read(program), "quillmar.exe is not the expected build")
        self.assertEqual(read(icon), read(SHELL_ICON), "quillmar.ico is not the shell's icon")
        self.assertEqual(read(uninstaller)[:2], b"MZ", "uninstall.exe is not a program")
        self.assertEqual(pe_time(read(uninstaller)), 0, "the uninstaller's header carries a time")
        self.assertEqual(icon_images(uninstaller), ico_images(ICON),
                         "the uninstaller does not carry the program's icon")
        shortcut = os.path.join(self.prefix.start_menu, "Quillmar.lnk")
        self.assertTrue(os.path.isfile(shortcut), "no Start-menu shortcut Quillmar")
        link = read(shortcut)
        self.assertIn((folder + r"\quillmar.exe").encode(), link,
                      "the shortcut does not start quillmar.exe")
        self.assertIn((folder + r"\quillmar.ico").encode("utf-16-le"), link,
                      "the shortcut does not show quillmar.ico")

        expected = expected_registry(folder)
        found = {}
        for key in OWN_KEYS:
            found.update(self.prefix.query(key))
        size = found.get(UNINSTALL, {}).get("EstimatedSize", ("", "0"))[1]
        kib = sum(map(os.path.getsize, (exe, icon, uninstaller))) // 1024
        self.assertEqual(int(size, 16), kib, "EstimatedSize is not the files' size in KiB")
        expected[UNINSTALL]["EstimatedSize"] = ("REG_DWORD", size)
        self.assertEqual(found, expected)

    def check_nothing_else_added(self, folder):
        """Since take_before, the registry and the files gained what the setup adds alone."""
        before = self.before
        after, wine_changes = self.after_and_wine_changes()
        added_files = {"users/{}/AppData/Local/Programs/".format(getpass.getuser()),
                       "users/{}/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillmar.lnk"
                       .format(getpass.getuser())}
        drive_folder = self.prefix.unix_path(folder)
        drive = os.path.join(self.prefix.env["WINEPREFIX"], "drive_c")
        for name in ("", "quillmar.exe", "quillmar.ico", "uninstall.exe"):
            added_files.add(os.path.relpath(os.path.join(drive_folder, name), drive) +
                            ("/" if not name else ""))
        found = differences(before, after, wine_changes + OWN_KEYS + sorted(added_files))
        parents = [f"key {key} added" for key in PARENT_KEYS if after[0].get(key) == {}]
        self.assertEqual([change for change in found if change not in parents], [],
                         "the setup added more than its own")
        own = {key for key in after[0] if below(key, OWN_KEYS)}
        self.assertEqual(own, set(expected_registry(folder)),
                         "the export holds other keys below the setup's own than reg query")
        for path in added_files:
            self.assertIn(path, after[1], f"{path} was not added")

    def check_nothing_left(self, allowed=()):
        """After the uninstall and the restart that it leaves its copy to, the prefix is as it
        was before the install, less Wine's own changes and allowed."""
        after, wine_changes = self.after_and_wine_changes(self.prefix.restart)
        self.assertEqual(differences(self.before, after, wine_changes + list(allowed)), [])


class Installer(Case):
    """The setup in a 64-bit prefix: installed, used, upgraded and removed."""

    def test_silent_install_and_uninstall(self):
        self.assertEqual(icon_images(SETUP), ico_images(ICON),
                         "the setup does not carry the program's icon")
        self.assertEqual(pe_time(read(SETUP)), 0, "the setup's header carries a time")
        calls, seconds = self.prefix.shell_notifications(self.prefix.setup)
        print(f"\n  silent install, relay-traced: {seconds:.1f} s", flush=True)
        self.assertEqual(calls, ASSOCIATIONS_CHANGED, "the shell was not told of the association")
        self.check_installed(self.prefix.install_folder, X64_EXE)
        self.check_nothing_else_added(self.prefix.install_folder)
        calls, seconds = self.prefix.shell_notifications(self.prefix.uninstall)
        print(f"  silent uninstall, relay-traced, until its copy has ended: {seconds:.1f} s",
              flush=True)
        self.assertEqual(calls, ASSOCIATIONS_CHANGED, "the shell was not told of the removal")
        self.check_nothing_left()

    def test_interactive_install_with_its_defaults(self):
        """The setup's pages taken as they come, Return on each: the option "Open .nfo files
        with Quillmar" is ticked, so the result is that of the silent install. Wine's trace shows
        the pages in their order: the components, the folder, the install's progress and, made by
        a plug-in of its own, the last page."""
        log = os.path.join(self.prefix.folder, "pages.log")
        with open(log, "wb") as trace:
            setup = subprocess.Popen(["wine", SETUP], env=dict(self.prefix.env, WINEDEBUG="+relay"),
                                     stdout=subprocess.DEVNULL, stderr=trace)

        def pages():
            """The (module, dialog) of each page made so far."""
            return [(int(module, 16), int(dialog, 16)) for module, dialog in
                    PAGE_MADE.findall(read(log).decode(errors="replace"))]

        # Return is Next on every page, and is ignored on one that cannot go on yet (the
        # install's progress until it is complete): it is pressed again until the next page is
        # made. One that takes effect late moves on from a page that would have taken it as well.
        deadline = time.monotonic() + TIMEOUT
        while setup.poll() is None and time.monotonic() < deadline:
            window = self.screen.wait_for_window("^Quillmar Setup", setup)
            made = len(pages())
            if window:
                self.screen.press(window, "Return")
            wait_until(lambda: len(pages()) > made, PAGE_RETRY, setup)
        self.assertEqual(setup.wait(TIMEOUT), 0)
        shown = pages()
        self.assertEqual([dialog for _, dialog in shown[:3]], SETUP_PAGES, f"pages {shown}")
        self.assertEqual(len(shown), 4, f"pages {shown}")
        self.assertNotEqual(shown[3][0], shown[0][0], "the last page is not the plug-in's")
        self.check_installed(self.prefix.install_folder, X64_EXE)
        self.prefix.uninstall()
        self.check_nothing_left()

    def test_double_click_converts_and_opens(self):
        """An .nfo opened with the command the shell finds for it: the class named by the .nfo
        default, its open command with %1 replaced by the file's path, run as it stands."""
        self.prefix.setup()
        documents = os.path.join(self.prefix.user, "Documents")
        nfo = os.path.join(documents, "release notes.nfo")
        data = read(SAMPLE)
        write(nfo, data)
        prog_id = self.prefix.query(CLASSES + r"\.nfo")[CLASSES + r"\.nfo"][""][1]
        command_key = CLASSES + "\\" + prog_id + r"\shell\open\command"
        command = self.prefix.query(command_key)[command_key][""][1]
        self.assertIn('"%1"', command)
        script = os.path.join(self.prefix.folder, "double-click.cmd")
        # A command script runs its line as it stands, quotes and all, as CreateProcess gets it.
        write(script, ("@" + command.replace("%1", windows_path(nfo)) + "\r\n").encode())
        runner = subprocess.Popen(["wine", "cmd", "/c", windows_path(script)], env=self.prefix.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        editor = self.screen.wait_for_window("^release notes\\.nfo\\.txt - Notepad$")
        self.assertIsNotNone(editor, "the converted file was not opened in the editor")
        assert_same_bytes(self, read(nfo + ".txt"), expected_output(data), nfo + ".txt")
        self.assertTrue(self.screen.close(editor), "the editor did not close")
        runner.wait(TIMEOUT)
        self.prefix.settle()

        self.prefix.uninstall()
        assert_same_bytes(self, read(nfo + ".txt"), expected_output(data),
                          "the converted file went")
        relative = os.path.relpath(nfo, os.path.join(self.prefix.env["WINEPREFIX"], "drive_c"))
        self.check_nothing_left([relative, relative + ".txt", NOTEPAD_SETTINGS])

    def test_upgrade_in_place(self):
        """Installed into a folder of the user's choice, installed again without saying where:
        the second install goes over the first, and one uninstall takes it all away."""
        folder = rf"C:\users\{getpass.getuser()}\Quillmar"
        first = self.prefix.setup("/D=" + folder)
        second = self.prefix.setup()
        self.check_installed(folder, X64_EXE)
        self.assertFalse(os.path.exists(self.prefix.unix_path(self.prefix.install_folder)),
                         "the second install did not go over the first")
        third = self.prefix.uninstall()
        print(f"\n  silent install {first:.1f} s, over it {second:.1f} s, uninstall until its copy "
              f"has ended {third:.1f} s", flush=True)
        self.check_nothing_left()

    def test_earlier_default_given_back(self):
        """A .nfo default that another program had before the install is given back."""
        self.set_nfo_default("Other.nfo")
        self.take_before()
        self.prefix.setup()
        self.assertEqual(self.nfo_default(), ("REG_SZ", PROG_ID))
        self.prefix.uninstall()
        self.check_nothing_left()
        self.prefix.wine("reg", "delete", CLASSES + r"\.nfo", "/f")

    def test_later_default_left_alone(self):
        """A .nfo default that another program set after the install stays as it is."""
        self.prefix.setup()
        self.set_nfo_default("Other.nfo")
        self.prefix.uninstall()
        self.assertEqual(self.prefix.query(CLASSES + r"\.nfo"),
                         {CLASSES + r"\.nfo": {"": ("REG_SZ", "Other.nfo")}})
        self.prefix.wine("reg", "delete", CLASSES + r"\.nfo", "/f")
        self.check_nothing_left()

    def set_nfo_default(self, prog_id):
        self.prefix.wine("reg", "add", CLASSES + r"\.nfo", "/ve", "/d", prog_id, "/f")

    def nfo_default(self):
        return self.prefix.query(CLASSES + r"\.nfo").get(CLASSES + r"\.nfo", {}).get("")


class ThirtyTwoBitWindows(Case):
    """The setup in a 32-bit prefix installs the 32-bit program."""

    ARCH = "win32"

    def test_silent_install_and_uninstall(self):
        self.prefix.setup()
        self.check_installed(self.prefix.install_folder, X86_EXE)
        self.prefix.uninstall()
        self.check_nothing_left()


if __name__ == "__main__":
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    SETUP, X86_EXE, X64_EXE, ICON, SHELL_ICON = (os.path.abspath(path) for path in sys.argv[1:6])
    VERSION = re.fullmatch(r"quillmar-(.+)-setup\.exe", os.path.basename(SETUP)).group(1)
    main(argv=sys.argv[:1] + sys.argv[6:])
