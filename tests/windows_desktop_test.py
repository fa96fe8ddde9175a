#!/usr/bin/env python3
"""Quillmar's Windows executables as a person meets them: real Wine on an X display of their own.

usage: windows_desktop_test.py QUILLMAR_X86_EXE QUILLMAR_X64_EXE FAILING_FUSE HOLD_FILE_EXE

One Xvfb display and one Wine prefix, both in a temporary folder, serve every case of both
executables. The windows (message box, Open dialog, the editor the output is handed to) are
found by name and driven with xdotool's keyboard, and names outside ASCII are pasted into the
Open dialog from the X clipboard that xclip serves. Expected output comes from Python's cp852
codec with the program's five changes, never from the program's own table. The failing runs
need root, for a small tmpfs mapped as a Wine drive and for FAILING_FUSE, a FUSE file system whose
reads fail part-way, reached through Z:; without root they are skipped (failed under CI=true).
HOLD_FILE_EXE is the Windows helper built from hold_file.cpp that holds an output open as a virus
scanner does when a run finishes.
"""

import getpass
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

from harness import TIMEOUT, expected_output, start_display, stop_display
from test_support import IN_CI, SKIPPED
from wine_harness import read, windows_path, write

TOOLS = ["wine", "wineboot", "wineserver", "Xvfb", "xdotool", "xclip"]

TEMP_FILE_NAME = "NFO_in_temp.txt"
PRIVATE_PREFIX = ".quillmar"
IS_ROOT = os.geteuid() == 0
FAILING_FUSE = ""
HOLD_FILE = ""

# The test prefix's settings. Wine's own setup has the txtfile class but, unlike Windows, does
# not give .txt to it, so the hand-off would find no program. Xvfb runs no window manager, and
# managed windows make Wine wait two seconds for one on every closed window. Wine's relay trace,
# turned on for the runs that show a message box and for some that hand off, logs the calls of
# MessageBoxW and of the calls that have to come first in a run alone.
REGISTRY = r"""REGEDIT4

[HKEY_CLASSES_ROOT\.txt]
@="txtfile"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayInclude"="{}"
""".format(";".join([
    "user32.MessageBoxW",
    # Wine's kernel32 and ole32 pass these on to kernelbase and combase, which the trace may name.
    "kernel32.SetDefaultDllDirectories", "kernelbase.SetDefaultDllDirectories",
    "kernel32.SetDllDirectoryW", "kernelbase.SetDllDirectoryW",
    "ole32.CoInitializeEx", "combase.CoInitializeEx",
    "comdlg32.GetOpenFileNameW", "shell32.ShellExecuteExW"]))

# The converted files: name, content, and a stale output that the run must replace. Each run is
# traced, and the trace shows the hand-off asked to finish before the run ends.
RANDOM_BYTES = random.Random(852).randbytes(32_768)
# A path longer than MAX_PATH (260), which only the \\?\ form of a path takes.
LONG_FOLDER = "/".join(["a path longer than MAX_PATH " + "l" * 72] * 3)
CONVERSIONS = [
    ("empty.nfo", b"", None),
    ("every_byte.nfo", bytes(range(256)), None),
    ("line_ends.nfo", b"A\r\nB\nC\rD\r\r\nE\n\rF\n", None),
    ("boxes.nfo", b"\xc9\xcd\xbb\r\n\xdb\xdc\xdd\xde\xdf \xff \x00\x1a\x7c\x7d\x7e\x7f\r\n", None),
    ("own_mark.nfo", b"\xef\xbb\xbfart\r\n", None),
    ("release notes.nfo", None, None),  # the bundled example, in a path with a space
    ("large.nfo", RANDOM_BYTES, None),
    ("replaced.nfo", b"short\r\n", b"stale output, longer than the new one\r\n" * 100),
    # Without the \\?\ form, CreateFileW refuses the input's path: "Brak pliku.".
    (LONG_FOLDER + "/long.nfo", b"long\r\n\xb0\xb1\xb2", None),
]

# Command lines that name the input in other ways: label, files, arguments, and the inputs of
# which exactly one is converted.
ARGUMENTS = [
    ("only the first of two arguments", {"first.nfo": b"first\n", "second.nfo": b"second\n"},
     ["first.nfo", "second.nfo"], ["first.nfo"]),
    ("a wildcard argument", {"wild/only.nfo": b"only\r\n\xb0\xb1\xb2", "wild/other.txt": b"other"},
     ["wild\\*.nfo"], ["wild/only.nfo"]),
    # Which match comes first is the file system's order.
    ("a wildcard argument with two matches", {"pair/a.nfo": b"a", "pair/b.nfo": b"b"},
     ["pair\\?.nfo"], ["pair/a.nfo", "pair/b.nfo"]),
    # Taking the first match whatever it is would take the folder a.nfo: "Brak pliku.".
    ("a wildcard whose first match is a folder", {"dirs/a.nfo/inside": b"", "dirs/b.nfo": b"b"},
     ["dirs\\*.nfo"], ["dirs/b.nfo"]),
    # FindFirstFileW matches notes.nfo_old through its 8.3 name (Wine makes one: NOTE~XXX.NFO), and
    # it sorts before z.nfo; taken, it would be converted instead.
    ("a wildcard that a name matches only through its short name",
     {"short/notes.nfo_old": b"old", "short/z.nfo": b"z"}, ["short\\*.nfo"], ["short/z.nfo"]),
    # As FindFirstFileW has it, "*.*" is every name, also one without a dot; matched again by the
    # long name's letters alone, README would be passed over: "Brak pliku.".
    ("every name, one without a dot among them", {"dotless/README": b"read me"},
     ["dotless\\*.*"], ["dotless/README"]),
]

# Names as a person meets them, each converted when given on the command line, as a wildcard
# pattern (its first two characters and "*.nfo") and pasted into the Open dialog: label, name, and
# a neighbour whose name the ANSI code page's best fit would turn the name into.
NAMES = [
    ("a Cyrillic name", "жук.nfo", None),
    ("a Greek name", "λόγος.nfo", None),
    ("a CJK name", "文字化け.nfo", None),
    ("a name best fit turns into its neighbour's", "Złoty.nfo", "Zloty.nfo"),
    ("spaces and shell characters", "a & b (1) ^%!;,=+'`~#$@{2}.nfo", None),
]
WAYS = ["on the command line", "as a wildcard", "pasted into the Open dialog"]

# A temporary folder whose path is outside the ANSI code page, below C: of the prefix.
UNICODE_TEMP = "Временные ファイル"

failures = []
skipped = []
session = {}



def check(condition, message):
    if not condition:
        failures.append(f"{session['case']}: {message}")
        print(f"  FAIL {message}", flush=True)
    return condition


def requires_root(what):
    """False, and the case counted as skipped (failed under CI=true), when we are not root."""
    if IS_ROOT:
        return True
    if IN_CI:
        check(False, f"cannot run under CI: {what} needs root")
    else:
        skipped.append(session["case"])
        print(f"  SKIPPED {what} needs root", flush=True)
    return False


def listing(folder):
    """Every file and folder below folder with its content, to tell that nothing changed."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(root, name), folder) + "/"] = None
        for name in files:
            path = os.path.join(root, name)
            # A link is listed as itself: its target may be on a file system that fails reads.
            if os.path.islink(path):
                found[os.path.relpath(path, folder)] = ("link", os.readlink(path))
                continue
            with open(path, "rb") as content:
                found[os.path.relpath(path, folder)] = content.read()
    return found


# The session: one display, one prefix.

def start_wine(folder, display):
    """Creates the prefix, keeps its wineserver running for the session and applies REGISTRY."""
    env = {key: value for key, value in os.environ.items() if key not in ("TEMP", "TMP")}
    env.update(DISPLAY=display, WINEPREFIX=os.path.join(folder, "prefix"), WINEDEBUG="-all",
               HOME=os.path.join(folder, "home"),
               # Names pass between Linux and Wine, and through xdotool, in UTF-8.
               LC_ALL="C.UTF-8",
               # No menu entries or file types exported to the desktop, no Mono or Gecko prompts.
               WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d")
    os.makedirs(env["HOME"])
    session["env"] = env
    os.makedirs(env["WINEPREFIX"])
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    # Into a file: the processes that wineboot starts keep its output open after it returns.
    with open(os.path.join(folder, "wineboot.log"), "w+") as log:
        boot = subprocess.run(["wineboot", "-i"], env=env, stdout=log, stderr=log, timeout=300)
        if boot.returncode != 0:
            log.seek(0)
            sys.exit(f"FAIL: wineboot -i exited with {boot.returncode}: {log.read()}")
    registry = os.path.join(folder, "settings.reg")
    write(registry, REGISTRY.encode())
    subprocess.run(["wine", "regedit", "/S", windows_path(registry)], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session["temp"] = os.path.join(env["WINEPREFIX"], "drive_c", "users", getpass.getuser(), "Temp")
    if not os.path.isdir(session["temp"]):
        sys.exit(f"FAIL: the prefix has no temporary folder at {session['temp']}")


def stop_session():
    if "env" in session:
        subprocess.run(["wineserver", "-k"], env=session["env"])
        subprocess.run(["wineserver", "-w"], env=session["env"])
    if "xvfb" in session:
        stop_display(session["xvfb"])


# Processes and windows.

def start(exe, arguments, cwd, relay_log=None, channels=""):
    """Runs exe under Wine; with relay_log, Wine's trace of the calls in REGISTRY, of ShellExecuteExW
    (the exec channel) and of any further channels (",+file") goes there."""
    env = session["env"]
    stderr = subprocess.DEVNULL
    if relay_log:
        env = dict(env, WINEDEBUG="+relay,+exec" + channels)
        stderr = open(relay_log, "wb")
    # The output must go nowhere that the editor started by the hand-off would keep open.
    process = subprocess.Popen(["wine", exe, *arguments], cwd=cwd, env=env,
                               stdout=subprocess.DEVNULL, stderr=stderr)
    if relay_log:
        stderr.close()
    return process


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], env=session["env"], capture_output=True,
                          text=True).stdout


def visible_windows(pattern):
    """Visible windows whose name matches pattern (a POSIX extended regular expression)."""
    return [int(w) for w in xdotool("search", "--onlyvisible", "--name", pattern).split()]


def literal(name):
    """name as a regular expression that matches it alone."""
    return "".join("\\" + c if c in ".[]()*+?{}|^$\\" else c for c in name)


def wait_for_window(pattern, process=None):
    """The first visible window matching pattern; None after TIMEOUT or when process ends."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        found = visible_windows(pattern)
        if found:
            return found[0]
        if process and process.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def wait_for_new_window(known):
    """The first visible window, named or not, that is not among known; None after TIMEOUT."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        new = [window for window in visible_windows("") if window not in known]
        if new:
            return new[0]
        time.sleep(0.05)
    return None


def press(window, key):
    """Gives window the keyboard and presses key, again if the window is not gone in a while."""
    for _ in range(3):
        xdotool("windowfocus", str(window), "key", key)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            if window not in visible_windows(""):
                return True
            time.sleep(0.05)
    return False


def type_into(window, text):
    xdotool("windowfocus", str(window))
    # A dialog that has just appeared may still be setting its focus to the name field.
    time.sleep(0.3)
    xdotool("type", "--delay", "5", text)


def paste_into(window, text):
    """Puts text in window's name field from the clipboard; False when Wine never asked for it.

    xdotool types a character outside the keyboard's map on a spare key that it maps to that
    character just before, and Wine may read the key after the map has moved on to the next.
    """
    clipboard = subprocess.Popen(
        ["xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING"], env=session["env"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    heard = ""

    def waiting_for(request, seconds):
        """True once xclip says it waits for request, that is, has served the ones before."""
        nonlocal heard
        deadline = time.monotonic() + seconds
        while f"request number {request}" not in heard:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([clipboard.stdout], [], [], left)[0]:
                return False
            chunk = os.read(clipboard.stdout.fileno(), 4096)
            if not chunk:
                return False
            heard += chunk.decode()
        return True

    try:
        clipboard.stdin.write(text.encode())
        clipboard.stdin.close()
        if not waiting_for(1, TIMEOUT):
            return False
        type_into(window, "")
        # Wine may paste its own copy of the last clipboard if it has not yet seen the new one;
        # xclip counting a request shows that the paste read this text.
        for _ in range(3):
            xdotool("key", "End", "shift+Home", "ctrl+v")
            if waiting_for(2, 3):
                return True
        return False
    finally:
        clipboard.kill()
        clipboard.wait()
        clipboard.stdout.close()


def wait_for_exit(process):
    """The exit code; None when the run does not end or stops at a message box of its own."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return process.returncode
        box = visible_windows("^Quillmar$")
        if box:
            check(False, "an unexpected message box was shown")
            press(box[0], "Return")
        time.sleep(0.05)
    check(False, "the run did not end")
    process.kill()
    return None


def close_editor(file_name):
    """Checks that the hand-off opened file_name in the editor, and closes the editor."""
    editor = wait_for_window("^" + literal(file_name) + " - Notepad$")
    if check(editor, f"no editor window named {file_name} appeared"):
        check(press(editor, "alt+F4"), f"the editor of {file_name} did not close")


def no_stray_windows():
    """Closes what a failed case left open, so that the next case starts clean."""
    for window in visible_windows(".+"):
        press(window, "Escape") or press(window, "alt+F4")


def wine_string(text):
    """text as Wine's traces write a wide string: L"...", other than printable ASCII as \\xxxx."""
    return 'L"' + "".join(c if " " <= c <= "~" and c not in '"\\' else f"\\{ord(c):04x}"
                          for c in text) + '"'


def trace_start(text):
    """How Wine's file and exec traces write a wide string, without the closing quote: L", then
    a backslash or quote escaped, other than printable ASCII as \\xxxx."""
    def shown(c):
        if c in '"\\':
            return "\\" + c
        return c if " " <= c <= "~" else f"\\{ord(c):04x}"
    return 'L"' + "".join(shown(c) for c in text)


def trace_shows(traced, text):
    """True when traced is how Wine's trace writes text: whole, or cut with "... after."""
    whole = trace_start(text) + '"'
    return traced == whole or (traced.endswith('"...') and whole.startswith(traced[:-4]))


def check_hand_off(trace, output_path):
    """The trace shows the output handed off once by ShellExecuteExW with SEE_MASK_NOASYNC (0x100:
    the hand-off is complete when the call returns, as a program that ends right after it must
    ask) and SEE_MASK_FLAG_NO_UI (0x400) alone, no owner, the default verb, the output's full path
    as the user gave it (no \\\\?\\ form) and SW_SHOWNORMAL."""
    relayed = re.findall(r":Call shell32\.ShellExecuteExW\(", trace)
    calls = re.findall(r"SHELL_execute mask=(\w+) hwnd=(\w+) verb=(\S+) file=(.*?) parm=.*? "
                       r"show=(\w+)", trace)
    right = [(mask, owner, verb, show) for mask, owner, verb, name, show in calls
             if trace_shows(name, windows_path(output_path))]
    check(len(relayed) == 1 and len(calls) == 1 and right and int(right[0][0], 16) == 0x500 and
          int(right[0][1], 16) == 0 and right[0][2] == "(null)" and int(right[0][3], 16) == 1,
          f"ShellExecuteExW was called {len(relayed)} times, as {calls}")


def run_with_message_box(exe, arguments, folder, message):
    """A box titled "Quillmar" holds the run until Return dismisses it; then the run ends with 0.
    The trace shows the box was asked for once, with no owner, the message as UTF-16 (so that it
    reads right whatever the ANSI code page), the caption and MB_ICONERROR."""
    relay_log = os.path.join(session["folder"], "relay.log")
    process = start(exe, arguments, folder, relay_log)
    expect_message_box(process)
    trace = read(relay_log).decode(errors="replace")
    calls = [(int(owner, 16), text, caption, int(style, 16)) for owner, text, caption, style in
             re.findall(r':Call user32\.MessageBoxW\((\w+),\w+ (L".*?"),\w+ (L".*?"),(\w+)\)', trace)]
    expected = (0, wine_string(message), wine_string("Quillmar"), 0x10)
    check(calls == [expected], f"MessageBoxW was called as {calls}, expected {expected}")
    check_run_started_safely(trace, "MessageBoxW")


def check_run_started_safely(trace, anchor):
    """The first calls of the thread that calls anchor limit DLLs to the system folder
    (LOAD_LIBRARY_SEARCH_SYSTEM32, and no further folder) and then start COM as ShellExecuteExW asks
    (apartment-threaded, without OLE 1 DDE), before any dialog, box or hand-off. Other processes
    that Wine starts meanwhile (its desktop) may write into the same trace."""
    threads = re.findall(r"^(\w+):Call \w+\." + anchor + r"\(", trace, re.M)
    if not check(threads, f"the trace shows no call of {anchor}"):
        return
    calls = []
    for name, arguments in re.findall(r"^" + threads[0] + r":Call \w+\.(\w+)\((.*?)\) ret=",
                                      trace, re.M):
        # A call that kernel32 passes on to kernelbase is traced twice.
        if not calls or calls[-1] != (name, arguments):
            calls.append((name, arguments))
    names = [name for name, _ in calls]
    expected = ["SetDefaultDllDirectories", "SetDllDirectoryW", "CoInitializeEx"]
    if not check(names[:3] == expected, f"the run began with {names[:4]}, expected {expected}"):
        return
    check(int(calls[0][1], 16) == 0x800, f"SetDefaultDllDirectories({calls[0][1]})")
    check(calls[1][1].endswith('L""'), f"SetDllDirectoryW({calls[1][1]})")
    check([int(value, 16) for value in calls[2][1].split(",")] == [0, 2 | 4],
          f"CoInitializeEx({calls[2][1]})")


def expect_message_box(process):
    """A box titled "Quillmar" holds the run until Return dismisses it; then the run ends with 0."""
    box = wait_for_window("^Quillmar$", process)
    if not check(box, "no message box titled Quillmar appeared"):
        if process.poll() is None:
            process.kill()
        return
    check(process.poll() is None, "the run did not wait for the message box")
    check(press(box, "Return"), "Return did not dismiss the message box")
    check(wait_for_exit(process) == 0, "the exit code was not 0")


# The cases, each run for both executables in a folder of their own.

def case_conversions(exe, folder):
    example = read(os.path.join(os.path.dirname(__file__), "..", "examples", "release.nfo"))
    for name, data, stale in CONVERSIONS:
        session["case"] = f"{session['arch']} conversion of {name}"
        data = example if data is None else data
        input_path = os.path.join(folder, name)
        write(input_path, data)
        if stale is not None:
            write(input_path + ".txt", stale)
        relay_log = os.path.join(session["folder"], "relay.log")
        long = len(windows_path(input_path)) > 260
        run = start(exe, [windows_path(input_path)], folder, relay_log, ",+file" if long else "")
        output_path = input_path + ".txt"
        if check(wait_for_exit(run) == 0, "the exit code was not 0"):
            check(os.path.isfile(output_path) and read(output_path) == expected_output(data),
                  "the output beside the input is not the expected bytes")
            check(not_hidden(output_path), "the output is hidden")
            check(not private_files(os.path.dirname(input_path)), "a private file was left")
            # Wine's shell finds no file beyond MAX_PATH to hand to the editor.
            if not long:
                close_editor(os.path.basename(name) + ".txt")
        trace = read(relay_log).decode(errors="replace")
        check_hand_off(trace, output_path)
        if long:
            check_long_paths(trace, os.path.dirname(input_path))
        report()


def check_long_paths(trace, folder):
    """The program's own thread opened every file of folder by the \\\\?\\ form of its path, and
    only so, as Wine's trace of CreateFileW shows (cut after some 200 characters)."""
    threads = re.findall(r"^(\w+):Call shell32\.ShellExecuteExW\(", trace, re.M)
    if not check(threads, "the trace shows no hand-off"):
        return
    opened = re.findall(r"^" + threads[0] + r':trace:file:CreateFileW (L"[^"]*"(?:\.\.\.)?) ',
                        trace, re.M)

    def in_folder(traced, form):
        """True when traced names a file in folder by the path form, also when cut short."""
        body = traced[:-4] if traced.endswith('"...') else traced[:-1]
        start = trace_start(form + "\\")
        return body.startswith(start) or (len(body) > 100 and start.startswith(body))

    check([name for name in opened if in_folder(name, "\\\\?\\" + windows_path(folder))],
          f"no file of the folder was opened by the \\\\?\\ form of its path: {opened}")
    check(not [name for name in opened if in_folder(name, windows_path(folder))],
          f"files of the folder were opened by their paths as given: {opened}")


def case_arguments(exe, folder):
    for label, files, arguments, candidates in ARGUMENTS:
        session["case"] = f"{session['arch']} {label}"
        case_folder = os.path.join(folder, label.replace(" ", "_"))
        for name, data in files.items():
            write(os.path.join(case_folder, name), data)
        before = listing(case_folder)
        run = start(exe, arguments, case_folder)
        check(wait_for_exit(run) == 0, "the exit code was not 0")
        after = listing(case_folder)
        created = [name for name in after if name not in before]
        changed = [name for name in before if after.get(name) != before[name]]
        converted = [name for name in candidates if created == [name + ".txt"]]
        if check(converted and not changed, f"created {created} and changed {changed}, expected "
                 f"the conversion of {' or '.join(candidates)} alone"):
            check(after[created[0]] == expected_output(files[converted[0]]),
                  f"{created[0]} is not the expected bytes")
            close_editor(os.path.basename(created[0]))
        report()


def case_missing_input(exe, folder):
    write(os.path.join(folder, "kept.nfo.txt"), b"an earlier output stays as it is")
    os.makedirs(os.path.join(folder, "folder.nfo"))
    arguments = [
        ("a missing file", "missing.nfo"),
        ("a missing file whose output exists", "kept.nfo"),
        ("an empty argument", ""),
        ("a folder", "folder.nfo"),
        ("a wildcard matching nothing", "*.zzz"),
        # Opened as files, a device's bytes would be converted and "NUL.txt" refused for the
        # output, so NFO_in_temp.txt would be written and opened.
        ("the NUL device", "NUL"),
        ("a device path", "\\\\.\\NUL"),
    ]
    for label, argument in arguments:
        session["case"] = f"{session['arch']} {label} as input"
        before = listing(folder), listing(session["temp"])
        run_with_message_box(exe, [argument], folder, "Brak pliku.")
        check((listing(folder), listing(session["temp"])) == before,
              "files were created or changed")
        check(not visible_windows("Notepad$"), "something was handed to the editor")
        report()


def case_temp_folder(exe, folder):
    session["case"] = f"{session['arch']} the fallback into the temporary folder"
    data = f"fallback of {session['arch']}\r\n".encode() + bytes(range(0x80, 0x100))
    input_path = os.path.join(folder, "blocked.nfo")
    write(input_path, data)
    # A folder of the output's name: no file can be created there, whoever runs the program.
    os.makedirs(input_path + ".txt")
    temp_output = os.path.join(session["temp"], TEMP_FILE_NAME)
    write(temp_output, b"an earlier fallback output, longer than the new one" * 100)
    run = start(exe, ["blocked.nfo"], folder)
    if check(wait_for_exit(run) == 0, "the exit code was not 0"):
        check(read(temp_output) == expected_output(data), f"{TEMP_FILE_NAME} is not the expected bytes")
        check(os.listdir(input_path + ".txt") == [], "something was written into the folder")
        close_editor(TEMP_FILE_NAME)
    report()

    session["case"] = f"{session['arch']} neither beside the input nor in the temporary folder"
    os.remove(temp_output)
    os.makedirs(temp_output)
    before = listing(folder), listing(session["temp"])
    run_with_message_box(exe, ["blocked.nfo"], folder, "B\u0142\u0105d zapisu.")
    check((listing(folder), listing(session["temp"])) == before, "files were created or changed")
    check(not visible_windows("Notepad$"), "something was handed to the editor")
    os.rmdir(temp_output)
    report()


# Inputs whose output, with the place beside them blocked by a folder, would be the fallback file
# NFO_in_temp.txt, which is the input itself: label and how it is named, given the fallback file's
# path and the case's folder (a link there). Replacing it would lose the input; the run holds it
# open without FILE_SHARE_DELETE, which denies the DELETE access that the check of the output's
# place asks for, by any name of the file.
def name_fallback_file(temp_output, folder):
    return windows_path(temp_output)


def name_link_to_fallback_file(temp_output, folder):
    os.symlink(temp_output, os.path.join(folder, "own.nfo"))
    return "own.nfo"


OWN_INPUTS = [
    ("the fallback file itself", name_fallback_file),
    ("a link to the fallback file", name_link_to_fallback_file),
]


def case_own_input(exe, folder):
    temp_output = os.path.join(session["temp"], TEMP_FILE_NAME)
    for number, (label, name) in enumerate(OWN_INPUTS):
        session["case"] = f"{session['arch']} {label} as input, the place beside it blocked"
        case_folder = os.path.join(folder, str(number))
        os.makedirs(case_folder)
        write(temp_output, f"{label}\r\n".encode() + bytes(range(0x80, 0x100)))
        argument = name(temp_output, case_folder)
        beside = temp_output if argument == windows_path(temp_output) else case_folder + "/own.nfo"
        os.makedirs(beside + ".txt")
        before = listing(case_folder), listing(session["temp"])
        run_with_message_box(exe, [argument], case_folder, "B\u0142\u0105d zapisu.")
        check((listing(case_folder), listing(session["temp"])) == before,
              "the input or another file changed, or a file was left")
        check(not visible_windows("Notepad$"), "something was handed to the editor")
        os.rmdir(beside + ".txt")
        os.remove(temp_output)
        report()


def case_open_dialog(exe, folder):
    session["case"] = f"{session['arch']} the Open dialog cancelled"
    write(os.path.join(folder, "unchosen.nfo"), b"not chosen")
    before = listing(folder), listing(session["temp"])
    run = start(exe, [], folder)
    dialog = wait_for_window("^Open$", run)
    if check(dialog, "no Open dialog appeared"):
        check(press(dialog, "Escape"), "Escape did not close the Open dialog")
        check(wait_for_exit(run) == 0, "the exit code was not 0")
    check((listing(folder), listing(session["temp"])) == before, "files were created or changed")
    report()

    session["case"] = f"{session['arch']} a file chosen by typing its name"
    data = b"chosen\r\n\xc9\xcd\xbb"
    chosen = os.path.join(folder, "chosen.nfo")
    write(chosen, data)
    run = start(exe, [], folder)
    dialog = wait_for_window("^Open$", run)
    if check(dialog, "no Open dialog appeared"):
        # A missing file is refused with a warning of the dialog's own; the dialog stays open.
        type_into(dialog, windows_path(os.path.join(folder, "absent.nfo")))
        known = visible_windows("")
        xdotool("key", "Return")
        warning = wait_for_new_window(known)
        if check(warning and dialog in visible_windows("^Open$"), "a missing file was accepted"):
            press(warning, "Return")
            type_into(dialog, "")
            xdotool("key", "End", "shift+Home")
            xdotool("type", "--delay", "5", windows_path(chosen))
            xdotool("key", "Return")
            if check(wait_for_exit(run) == 0, "the exit code was not 0"):
                check(read(chosen + ".txt") == expected_output(data),
                      "chosen.nfo.txt is not the expected bytes")
                close_editor("chosen.nfo.txt")
    report()

def not_hidden(path):
    """False when Wine keeps the hidden attribute for path (in its user.DOSATTRIB attribute)."""
    try:
        attributes = int(os.getxattr(path, "user.DOSATTRIB").decode().strip("\0"), 16)
    except OSError:
        return True
    return not attributes & 0x2


def private_files(*folders):
    return [os.path.join(folder, name) for folder in folders if os.path.isdir(folder)
            for name in os.listdir(folder) if name.startswith(PRIVATE_PREFIX)]


def case_names(exe, folder):
    for number, (label, name, neighbour) in enumerate(NAMES):
        for way in WAYS:
            session["case"] = f"{session['arch']} {label} {way}"
            case_folder = os.path.join(folder, f"{number}_{WAYS.index(way)}")
            data = f"{label}\r\n".encode() + bytes(range(0x80, 0x100))
            write(os.path.join(case_folder, name), data)
            if neighbour:
                write(os.path.join(case_folder, neighbour), b"the neighbour, not to be converted")
            before = listing(case_folder)
            relay_log = None
            if way == WAYS[0]:
                run = start(exe, [name], case_folder)
            elif way == WAYS[1]:
                run = start(exe, [name[:2] + "*.nfo"], case_folder)
            else:
                # The dialog's run is traced: the hand-off too comes after the safe start.
                relay_log = os.path.join(session["folder"], "relay.log")
                run = start(exe, [], case_folder, relay_log)
                dialog = wait_for_window("^Open$", run)
                if not check(dialog, "no Open dialog appeared"):
                    run.kill()
                    report()
                    continue
                check(paste_into(dialog, windows_path(os.path.join(case_folder, name))),
                      "the name was not pasted into the Open dialog")
                xdotool("key", "Return")
            if check(wait_for_exit(run) == 0, "the exit code was not 0"):
                after = listing(case_folder)
                created = [entry for entry in after if entry not in before]
                changed = [entry for entry in before if after.get(entry) != before[entry]]
                if check(created == [name + ".txt"] and not changed,
                         f"created {created} and changed {changed}, expected {name}.txt alone"):
                    output = os.path.join(case_folder, created[0])
                    check(after[created[0]] == expected_output(data),
                          f"{created[0]} is not the expected bytes")
                    check(not_hidden(output), f"{created[0]} is hidden")
                close_editor(name + ".txt")
            if relay_log:
                trace = read(relay_log).decode(errors="replace")
                check_run_started_safely(trace, "GetOpenFileNameW")
                late = re.findall(r":Call \w+\.(GetOpenFileNameW|ShellExecuteExW)\(", trace)
                check(late == ["GetOpenFileNameW", "ShellExecuteExW"],
                      f"the dialog and the hand-off were called as {late}")
            report()


def set_temp_folder(windows_folder):
    """Sets TMP and TEMP in the prefix's environment, which every later run reads at its start."""
    value = windows_folder.replace("\\", "\\\\")
    settings = ("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Environment]\r\n"
                f'"TMP"="{value}"\r\n"TEMP"="{value}"\r\n')
    # A name outside ASCII needs the UTF-16 form of the settings file.
    registry = os.path.join(session["folder"], "temp.reg")
    write(registry, settings.encode("utf-16"))
    subprocess.run(["wine", "regedit", "/S", windows_path(registry)], env=session["env"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def case_unicode_temp_folder(exe, folder):
    session["case"] = (f"{session['arch']} the fallback into a temporary folder outside the "
                       "ANSI code page")
    temp = os.path.join(session["env"]["WINEPREFIX"], "drive_c", UNICODE_TEMP)
    os.makedirs(temp, exist_ok=True)
    data = b"fallback\r\n\xa5\xa6\xbd\xbe"
    write(os.path.join(folder, "blocked.nfo"), data)
    os.makedirs(os.path.join(folder, "blocked.nfo.txt"))
    set_temp_folder("C:\\" + UNICODE_TEMP)
    try:
        run = start(exe, ["blocked.nfo"], folder)
        if check(wait_for_exit(run) == 0, "the exit code was not 0"):
            output = os.path.join(temp, TEMP_FILE_NAME)
            check(os.path.isfile(output) and read(output) == expected_output(data),
                  f"{TEMP_FILE_NAME} in {UNICODE_TEMP} is not the expected bytes")
            check(os.listdir(temp) == [TEMP_FILE_NAME], f"{UNICODE_TEMP} holds {os.listdir(temp)}")
            close_editor(TEMP_FILE_NAME)
    finally:
        set_temp_folder("C:\\users\\" + getpass.getuser() + "\\Temp")
    report()


# What stands at the output's place beside the input: label, how it is made (at path, with a
# folder outside for targets), and whether Windows code can see it at all. Wine 8 shows a link to a
# folder as a reparse point, but a link to a file as the file itself: it cannot be refused, and the
# move then replaces the link, never writing through it.
def make_folder(path, outside):
    os.makedirs(path)


def make_folder_link(path, outside):
    os.makedirs(os.path.join(outside, "folder"))
    os.symlink(os.path.join(outside, "folder"), path)


def make_file_link(path, outside):
    write(os.path.join(outside, "file"), b"the link's target")
    os.symlink(os.path.join(outside, "file"), path)


def make_dangling_link(path, outside):
    os.symlink(os.path.join(outside, "nothing"), path)


def make_read_only_file(path, outside):
    write(path, b"a read-only earlier output")
    os.chmod(path, 0o444)


OUTPUT_PLACES = [
    ("a folder", make_folder, True),
    ("a link to a folder", make_folder_link, True),
    ("a read-only file", make_read_only_file, True),
    ("a link to a file", make_file_link, False),
    ("a dangling link", make_dangling_link, False),
]


def case_output_places(exe, folder):
    temp_output = os.path.join(session["temp"], TEMP_FILE_NAME)
    for number, (label, make, refused) in enumerate(OUTPUT_PLACES):
        session["case"] = f"{session['arch']} {label} at the output's place"
        case_folder = os.path.join(folder, str(number))
        outside = os.path.join(folder, f"{number}_outside")
        os.makedirs(outside)
        data = f"{label}\r\n".encode() + b"\xb0\xb1\xb2"
        input_path = os.path.join(case_folder, "placed.nfo")
        write(input_path, data)
        make(input_path + ".txt", outside)
        before = listing(outside)
        kept = os.readlink(input_path + ".txt") if os.path.islink(input_path + ".txt") else None
        run = start(exe, ["placed.nfo"], case_folder)
        if check(wait_for_exit(run) == 0, "the exit code was not 0"):
            check(listing(outside) == before, "something was written through the link")
            if refused:
                check(os.path.isfile(temp_output) and read(temp_output) == expected_output(data),
                      f"{TEMP_FILE_NAME} is not the expected bytes")
                check(kept is None or os.readlink(input_path + ".txt") == kept,
                      "the link was changed")
                close_editor(TEMP_FILE_NAME)
            else:
                output = input_path + ".txt"
                check(not os.path.islink(output) and read(output) == expected_output(data),
                      "the link was not replaced by the output")
                close_editor("placed.nfo.txt")
            check(not private_files(case_folder, session["temp"]), "a private file was left")
        if os.path.exists(temp_output):
            os.remove(temp_output)
        report()


# Runs killed at the first sight of their private file, each in the moment after it appears.
KILLS = 20


def case_killed_run(exe, folder):
    """Runs killed at the first sight of their private file, KILLS times: the file is marked for
    deletion from the moment it exists, so each goes with its process, and the earlier output
    stays as it was."""
    session["case"] = (f"{session['arch']} runs killed at the first sight of their private file "
                       f"leave nothing ({KILLS} times)")
    data = random.Random(3).randbytes(16 * 1024 * 1024)
    input_path = os.path.join(folder, "killed.nfo")
    write(input_path, data)
    write(input_path + ".txt", b"the earlier output")
    for kill in range(1, KILLS + 1):
        run = start(exe, ["killed.nfo"], folder)
        deadline = time.monotonic() + TIMEOUT
        # No pause between looks: the kill aims at the moment after the file appears.
        while not private_files(folder) and run.poll() is None and time.monotonic() < deadline:
            pass
        seen = private_files(folder) and run.poll() is None
        if not check(seen, f"kill {kill}: no private file was seen being written"):
            wait_for_exit(run)
            break
        # The process itself: wine runs the program in the process it started.
        run.kill()
        run.wait()
        while private_files(folder) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not check(not private_files(folder), f"kill {kill}: {private_files(folder)} left"):
            break
        if not check(read(input_path + ".txt") == b"the earlier output",
                     f"kill {kill}: the earlier output changed"):
            break
    os.remove(input_path)
    report()


def read_line(process, seconds):
    """The next line process writes to its standard output, without its end; None after seconds."""
    line = b""
    deadline = time.monotonic() + seconds
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            return None
        chunk = os.read(process.stdout.fileno(), 1)
        if not chunk:
            return None
        line += chunk
    return line.decode().strip()


# A virus scanner, an indexer or a sync client opens a just-written file without FILE_SHARE_DELETE
# for a while, which refuses a move over it (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION). The
# helper HOLD_FILE holds the earlier output from the run's first private file on until the given
# time after the private file is complete: label, milliseconds, whether the move gets through. The
# run tries the move again for 630 ms, so a short hold costs only time.
SCANNER_HOLDS = [
    ("a scanner holding the output for 200 ms as the run finishes", 200, True),
    ("a scanner holding the output for 10 s as the run finishes", 10_000, False),
]


def case_scanner(exe, folder):
    # Long enough to write that the helper sees the private file well before it is complete, and
    # text that the editor shows in a moment.
    data = b"".join(b"line %7d of a scanned file \xb0\xb1\xb2\r\n" % i for i in range(40_000))
    expected = expected_output(data)
    for number, (label, hold_ms, gets_through) in enumerate(SCANNER_HOLDS):
        session["case"] = f"{session['arch']} {label}"
        case_folder = os.path.join(folder, str(number))
        output = os.path.join(case_folder, "scanned.nfo.txt")
        write(os.path.join(case_folder, "scanned.nfo"), data)
        write(output, b"the earlier output")
        before = listing(case_folder)
        holder = subprocess.Popen(
            ["wine", HOLD_FILE, windows_path(case_folder), windows_path(output),
             str(len(expected)), str(hold_ms)],
            env=session["env"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            if not check(read_line(holder, TIMEOUT) == "ready", "the helper did not start"):
                report()
                continue
            if gets_through:
                run = start(exe, ["scanned.nfo"], case_folder)
                if check(wait_for_exit(run) == 0, "the exit code was not 0"):
                    check(read(output) == expected, "the output is not the expected bytes")
                    check(not private_files(case_folder), "a private file was left")
                    close_editor("scanned.nfo.txt")
            else:
                run_with_message_box(exe, ["scanned.nfo"], case_folder, "B\u0142\u0105d zapisu.")
                check(not visible_windows("Notepad$"), "something was handed to the editor")
            said = [read_line(holder, TIMEOUT + hold_ms / 1000) for _ in range(3)]
            check(said == ["held", "complete", "released"] and holder.wait(TIMEOUT) == 0,
                  f"the helper said {said}: it did not hold the output as the run finished")
            if not gets_through:
                check(listing(case_folder) == before,
                      "the earlier output changed, or a file was left")
        finally:
            if holder.poll() is None:
                holder.kill()
            holder.wait()
            holder.stdout.close()
        report()


# Runs started at once on one input, each moving its output over the others'.
SAME_INPUT_RUNS = 8


def case_same_input_at_once(exe, folder):
    session["case"] = (f"{session['arch']} {SAME_INPUT_RUNS} runs at once on one input all end "
                       "with the exact output")
    data = b"".join(b"line %5d of one input \xdb\xdc\r\n" % i for i in range(2_000))
    write(os.path.join(folder, "same.nfo"), data)
    write(os.path.join(folder, "same.nfo.txt"), b"the earlier output")
    runs = [start(exe, ["same.nfo"], folder) for _ in range(SAME_INPUT_RUNS)]
    codes = [wait_for_exit(run) for run in runs]
    check(codes == [0] * SAME_INPUT_RUNS, f"the exit codes were {codes}")
    check(read(os.path.join(folder, "same.nfo.txt")) == expected_output(data),
          "the output is not the expected bytes")
    check(not private_files(folder), "a private file was left")
    # Each run handed its output off.
    deadline = time.monotonic() + TIMEOUT
    editors = []
    while len(editors) < SAME_INPUT_RUNS and time.monotonic() < deadline:
        editors = visible_windows("^same\\.nfo\\.txt - Notepad$")
        time.sleep(0.05)
    check(len(editors) == SAME_INPUT_RUNS, f"{len(editors)} editors opened the output")
    # Without a window manager the keyboard stays with the editor last clicked: each is clicked,
    # topmost first, before it is closed.
    for _ in range(2 * SAME_INPUT_RUNS):
        editors = visible_windows("^same\\.nfo\\.txt - Notepad$")
        if not editors:
            break
        xdotool("mousemove", "--window", str(editors[0]), "100", "100", "click", "1")
        under = re.search(r"window:(\d+)", xdotool("getmouselocation"))
        top = int(under.group(1)) if under else editors[0]
        press(top if top in editors else editors[0], "alt+F4")
    check(not visible_windows("^same\\.nfo\\.txt - Notepad$"), "the editors did not close")
    report()


def mount_tmpfs(path, size):
    os.makedirs(path)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "quillmar_wine", path],
                   check=True)


def fill(folder, leave):
    """Fills the file system of folder until only leave bytes are free."""
    filler = os.path.join(folder, "filler")
    with open(filler, "wb", buffering=0) as out:
        try:
            while True:
                out.write(b"\0" * 4096)
        except OSError:
            pass
    os.truncate(filler, max(0, os.path.getsize(filler) - leave))


def case_full_disk(exe, folder):
    session["case"] = f"{session['arch']} a full disk keeps the earlier output"
    if not requires_root("mounting a tmpfs"):
        return report()
    disk = os.path.join(folder, "disk")
    drive = os.path.join(session["env"]["WINEPREFIX"], "dosdevices", "q:")
    mount_tmpfs(disk, "1m")
    try:
        os.symlink(disk, drive)
        data = random.Random(1).randbytes(150_000)
        write(os.path.join(disk, "big.nfo"), data)
        write(os.path.join(disk, "big.nfo.txt"), expected_output(data))
        fill(disk, 64 * 1024)
        before = listing(disk), listing(session["temp"])
        run_with_message_box(exe, ["Q:\\big.nfo"], folder, "B\u0142\u0105d zapisu.")
        check((listing(disk), listing(session["temp"])) == before,
              "the earlier output or another file changed, or a file was left")
        check(not visible_windows("Notepad$"), "something was handed to the editor")
    finally:
        if os.path.lexists(drive):
            os.remove(drive)
        subprocess.run(["umount", "-l", disk])
    report()


def mount_failing_input(data, fail_at, folder):
    """Mounts FAILING_FUSE below folder; the daemon and the path of its file."""
    backing = os.path.join(folder, "backing")
    write(backing, data)
    mount_point = os.path.join(folder, "mnt")
    os.makedirs(mount_point)
    daemon = subprocess.Popen([FAILING_FUSE, backing, str(fail_at), mount_point],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT
    while not os.path.ismount(mount_point) and daemon.poll() is None:
        if time.monotonic() > deadline:
            break
        time.sleep(0.02)
    return daemon, mount_point


def case_read_error(exe, folder):
    data = random.Random(2).randbytes(100_000)
    # Through a link in a writable folder the output goes beside it; on the read-only file system
    # itself it goes to the temporary folder.
    for beside in (True, False):
        place = "beside the input" if beside else "in the temporary folder"
        session["case"] = (f"{session['arch']} a read error part-way keeps the earlier output "
                           f"{place}")
        if not requires_root("mounting a FUSE file system"):
            report()
            continue
        case_folder = os.path.join(folder, "beside" if beside else "temp")
        os.makedirs(case_folder)
        daemon, mount_point = mount_failing_input(data, 50_000, case_folder + "_fuse")
        try:
            if not check(os.path.ismount(mount_point), "the FUSE file system did not mount"):
                report()
                continue
            source = os.path.join(mount_point, "input.nfo")
            output = os.path.join(session["temp"], TEMP_FILE_NAME)
            if beside:
                os.symlink(source, os.path.join(case_folder, "broken.nfo"))
                source = os.path.join(case_folder, "broken.nfo")
                output = source + ".txt"
            write(output, expected_output(data))
            before = listing(case_folder), listing(session["temp"])
            run_with_message_box(exe, [windows_path(source)], case_folder,
                                 "B\u0142\u0105d odczytu.")
            check((listing(case_folder), listing(session["temp"])) == before,
                  "the earlier output or another file changed, or a file was left")
            check(not visible_windows("Notepad$"), "something was handed to the editor")
            if not beside and os.path.exists(output):
                os.remove(output)
        finally:
            subprocess.run(["umount", mount_point], stderr=subprocess.DEVNULL)
            daemon.wait(timeout=TIMEOUT)
        report()


def report():
    """Prints the case's result and closes whatever it left open."""
    if not any(failure.startswith(session["case"] + ":") for failure in failures):
        seconds = time.monotonic() - session["case_started"]
        print(f"ok   {session['case']} ({seconds:.1f} s)", flush=True)
    session["case_started"] = time.monotonic()
    no_stray_windows()


def main():
    global FAILING_FUSE, HOLD_FILE
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    FAILING_FUSE = os.path.abspath(sys.argv[3])
    HOLD_FILE = os.path.abspath(sys.argv[4])
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        sys.exit(f"FAIL: {', '.join(missing)} not installed (scripts/test installs them)")
    executables = {"x86": os.path.abspath(sys.argv[1]), "x64": os.path.abspath(sys.argv[2])}
    for exe in [*executables.values(), HOLD_FILE]:
        if not os.path.isfile(exe):
            sys.exit(f"FAIL: {exe} is not built (scripts/test builds the windows presets)")

    folder = tempfile.mkdtemp(prefix="quillmar_wine_")
    session["folder"] = folder
    started = time.monotonic()
    try:
        session["xvfb"], display = start_display()
        start_wine(folder, display)
        print(f"Wine prefix ready in {time.monotonic() - started:.1f} s", flush=True)
        session["case_started"] = time.monotonic()
        for arch, exe in executables.items():
            session["arch"] = arch
            for case in (case_conversions, case_arguments, case_missing_input, case_temp_folder,
                         case_own_input, case_open_dialog, case_names, case_unicode_temp_folder,
                         case_output_places, case_killed_run, case_scanner,
                         case_same_input_at_once, case_full_disk, case_read_error):
                case_folder = os.path.join(folder, "files", arch, case.__name__)
                os.makedirs(case_folder)
                case(exe, case_folder)
    finally:
        stop_session()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"{len(failures)} failures, {len(skipped)} skipped in "
          f"{time.monotonic() - started:.1f} s")
    sys.exit(1 if failures else SKIPPED if skipped else 0)


if __name__ == "__main__":
    main()
