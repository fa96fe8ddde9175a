#!/usr/bin/env python3
"""Quillmar's Windows executables as a person meets them: real Wine on an X display of their own.

usage: windows_desktop_test.py QUILLMAR_X86_EXE QUILLMAR_X64_EXE

One Xvfb display and one Wine prefix, both in a temporary folder, serve every case of both
executables. The windows (message box, Open dialog, the editor the output is handed to) are
found by name and driven with xdotool's keyboard. Expected output comes from Python's cp852
codec with the program's five changes, never from the program's own table.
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

from desktop_harness import expected_output

TOOLS = ["wine", "wineboot", "wineserver", "Xvfb", "xdotool"]
TIMEOUT = 30  # seconds for any one window or exit; a wait that long means something is wrong

TEMP_FILE_NAME = "NFO_in_temp.txt"

# The test prefix's settings. Wine's own setup has the txtfile class but, unlike Windows, does
# not give .txt to it, so the hand-off would find no program. Xvfb runs no window manager, and
# managed windows make Wine wait two seconds for one on every closed window. Wine's relay trace,
# turned on for the runs that show a message box, logs the calls of MessageBoxW alone.
REGISTRY = r"""REGEDIT4

[HKEY_CLASSES_ROOT\.txt]
@="txtfile"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayInclude"="user32.MessageBoxW"
"""

# The converted files: name, content, and a stale output that the run must replace.
RANDOM_BYTES = random.Random(852).randbytes(32_768)
CONVERSIONS = [
    ("empty.nfo", b"", None),
    ("every_byte.nfo", bytes(range(256)), None),
    ("line_ends.nfo", b"A\r\nB\nC\rD\r\r\nE\n\rF\n", None),
    ("boxes.nfo", b"\xc9\xcd\xbb\r\n\xdb\xdc\xdd\xde\xdf \xff \x00\x1a\x7c\x7d\x7e\x7f\r\n", None),
    ("own_mark.nfo", b"\xef\xbb\xbfart\r\n", None),
    ("release notes.nfo", None, None),  # the bundled example, in a path with a space
    ("large.nfo", RANDOM_BYTES, None),
    ("replaced.nfo", b"short\r\n", b"stale output, longer than the new one\r\n" * 100),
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
]

failures = []
session = {}



def check(condition, message):
    if not condition:
        failures.append(f"{session['case']}: {message}")
        print(f"  FAIL {message}", flush=True)
    return condition


def windows_path(path):
    """The path under Wine's drive Z:, which is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def listing(folder):
    """Every file and folder below folder with its content, to tell that nothing changed."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(root, name), folder) + "/"] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as content:
                found[os.path.relpath(path, folder)] = content.read()
    return found


def read(path):
    with open(path, "rb") as content:
        return content.read()


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


# The session: one display, one prefix.

def start_display():
    """Starts Xvfb on a free display and returns its name."""
    read_end, write_end = os.pipe()
    session["xvfb"] = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        if not select.select([read_end], [], [], TIMEOUT)[0]:
            sys.exit("FAIL: Xvfb did not report a display")
        chunk = os.read(read_end, 16)
        if not chunk:
            sys.exit("FAIL: Xvfb ended before reporting a display")
        number += chunk
    os.close(read_end)
    return ":" + number.decode().strip()


def start_wine(folder, display):
    """Creates the prefix, keeps its wineserver running for the session and applies REGISTRY."""
    env = {key: value for key, value in os.environ.items() if key not in ("TEMP", "TMP")}
    env.update(DISPLAY=display, WINEPREFIX=os.path.join(folder, "prefix"), WINEDEBUG="-all",
               HOME=os.path.join(folder, "home"),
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
        session["xvfb"].terminate()
        session["xvfb"].wait()


# Processes and windows.

def start(exe, arguments, cwd, relay_log=None):
    """Runs exe under Wine; with relay_log, Wine's trace of its MessageBoxW calls goes there."""
    env = session["env"]
    stderr = subprocess.DEVNULL
    if relay_log:
        env = dict(env, WINEDEBUG="+relay")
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
        run = start(exe, [windows_path(input_path)], folder)
        if check(wait_for_exit(run) == 0, "the exit code was not 0"):
            output_path = input_path + ".txt"
            check(os.path.isfile(output_path) and read(output_path) == expected_output(data),
                  "the output beside the input is not the expected bytes")
            close_editor(name + ".txt")
        report()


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


def report():
    """Prints the case's result and closes whatever it left open."""
    if not any(failure.startswith(session["case"] + ":") for failure in failures):
        seconds = time.monotonic() - session["case_started"]
        print(f"ok   {session['case']} ({seconds:.1f} s)", flush=True)
    session["case_started"] = time.monotonic()
    no_stray_windows()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        sys.exit(f"FAIL: {', '.join(missing)} not installed (scripts/test installs them)")
    executables = {"x86": os.path.abspath(sys.argv[1]), "x64": os.path.abspath(sys.argv[2])}
    for exe in executables.values():
        if not os.path.isfile(exe):
            sys.exit(f"FAIL: {exe} is not built (scripts/test builds the windows presets)")

    folder = tempfile.mkdtemp(prefix="quillmar_wine_")
    session["folder"] = folder
    started = time.monotonic()
    try:
        start_wine(folder, start_display())
        print(f"Wine prefix ready in {time.monotonic() - started:.1f} s", flush=True)
        session["case_started"] = time.monotonic()
        for arch, exe in executables.items():
            session["arch"] = arch
            for case in (case_conversions, case_arguments, case_missing_input, case_temp_folder,
                         case_open_dialog):
                case_folder = os.path.join(folder, "files", arch, case.__name__)
                os.makedirs(case_folder)
                case(exe, case_folder)
    finally:
        stop_session()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"{len(failures)} failures in {time.monotonic() - started:.1f} s")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
