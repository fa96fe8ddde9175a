#!/usr/bin/env python3
"""Quillmar's Windows executables as a person meets them: real Wine on an X display of their own.

usage: windows_desktop_test.py QUILLMAR_X86_EXE QUILLMAR_X64_EXE FAILING_FUSE HOLD_FILE_EXE
       SERVE_PIPE_EXE DISPOSITION_PROBE_EXE PLACES_PROBE_X86_EXE PLACES_PROBE_X64_EXE
       FAILING_LIFT_X86_EXE FAILING_LIFT_X64_EXE [unittest options]

One Xvfb display and one Wine prefix, both in a temporary folder, serve every case of both
executables: the class X86 runs each case with the 32-bit one, X64 with the 64-bit one, and a
table's rows are subtests. The windows (message box, Open dialog, the editor the output is handed
to) are found by name and driven with xdotool's keyboard, and names outside ASCII are pasted into
the Open dialog from the X clipboard that xclip serves. Wine's relay trace shows which calls a run
made, the hand-off among them. Expected output comes from Python's cp852 codec with the program's
five changes, never from the program's own table. The failing runs need root, for a small tmpfs
mapped as a Wine drive and for FAILING_FUSE, a FUSE file system whose reads fail part-way, reached
through Z:; without root they are skipped (failed under CI=true). HOLD_FILE_EXE is the Windows
helper built from hold_file.cpp that holds an output open as a virus scanner does when a run
finishes, SERVE_PIPE_EXE the one built from serve_pipe.cpp that serves an input through a named
pipe. DISPOSITION_PROBE_EXE (disposition_probe.cpp) tells whether this Wine lifts a mark for
deletion as Windows 10 does, and so which way of keeping the output each run's trace must show.
PLACES_PROBE_*_EXE (places_probe.cpp) asks each program's own decisions on output places and
names where Wine cannot make the case, and FAILING_LIFT_*_EXE is a test build of each program
whose lifts of the mark for deletion fail (failing_lift.cpp).
"""

import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (BOX, BOX_KINDS, CAPTION, NO_FILE, READ_ERROR, TIMEOUT, WRITE_ERROR, Screen,
                     assert_same_bytes, boot_wine_prefix, expected_output, flag_names, literal,
                     mount_failing_fuse, read, start_display, stop_display, stop_wine_prefix,
                     sub_case, unmount_failing_fuse, wait_until, windows_path, wine_environment,
                     wine_temp_folder, write)
from test_support import main, requires

TOOLS = ["wine", "wineboot", "wineserver", "Xvfb", "xdotool", "xclip"]
MISSING = [tool for tool in TOOLS if not shutil.which(tool)]

TEMP_FILE_NAME = "NFO_in_temp.txt"
PRIVATE_PREFIX = ".quillmar"
IS_ROOT = os.geteuid() == 0
EXECUTABLES = {}
FAILING_FUSE = ""
HOLD_FILE = ""
SERVE_PIPE = ""
DISPOSITION_PROBE = ""
PLACES_PROBES = {}
FAILING_LIFTS = {}
# What DISPOSITION_PROBE found: whether Wine lifts a mark for deletion through class 21.
DISPOSITION = {}

# The test prefix's settings. Wine's own setup has the txtfile class but, unlike Windows, does
# not give .txt to it, so the hand-off would find no program. Xvfb runs no window manager, and
# managed windows make Wine wait two seconds for one on every closed window. Wine's relay trace,
# turned on for the runs that show a message box and for some that hand off, logs the calls of
# MessageBoxW, of the calls that have to come first in a run alone, of the calls that mark, clear,
# change and rename the private file, and of the waits between its moves.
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
    "comdlg32.GetOpenFileNameW", "shell32.ShellExecuteExW",
    "kernel32.SetFileInformationByHandle", "kernelbase.SetFileInformationByHandle",
    "kernel32.Sleep", "kernelbase.Sleep"]))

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
    # The system drops a pattern's trailing dots and spaces before FindFirstFileW matches it; the
    # names it finds match what it was given.
    ("a wildcard with trailing dots and spaces", {"trail/only.nfo": b"only", "trail/no.txt": b"no"},
     ["trail\\*.nfo. ."], ["trail/only.nfo"]),
]

# A pattern's "?" as FindFirstFileW on Windows takes it, DOS_QM: one character, or nothing before
# a period or at the end of the name (learn.microsoft.com/windows-hardware/drivers/ddi/ntifs/
# nf-ntifs-fsrtlisnameinexpression); Wine's matches exactly one, so the program's own matching is
# asked through PLACES_PROBE: pattern, name, and whether it matches.
PATTERN_MATCHES = [
    ("file??.nfo", "file1.nfo", True),
    ("file??.nfo", "file12.nfo", True),
    ("file??.nfo", "file123.nfo", False),
    ("x?.nfo", "x.nfo", True),
    ("FILE?.NFO", "file1.nfo", True),
    ("a??", "a", True),
    ("a??", "abc", True),
    ("a??", "abcd", False),
    # Only before a period or at the end does "?" match nothing, and it never matches a period.
    ("a?c", "ac", False),
    ("a?c", "abc", True),
    ("a?b", "a.b", False),
    ("*1?.nfo", "file1.nfo", True),
    ("*.?", "README", True),
    ("?.nfo", "ab.nfo", False),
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

session = {}


def wine_session():
    """The display and the Wine prefix that every case shares, made when first asked for and
    taken down after the last case."""
    if "env" in session:
        return session
    for path in [*EXECUTABLES.values(), *PLACES_PROBES.values(), *FAILING_LIFTS.values(), HOLD_FILE,
                 SERVE_PIPE, DISPOSITION_PROBE, FAILING_FUSE]:
        if not os.path.isfile(path):
            raise RuntimeError(f"{path} is not built (scripts/test builds the windows presets)")
    folder = tempfile.mkdtemp(prefix="quillmar_wine_")
    unittest.addModuleCleanup(shutil.rmtree, folder, ignore_errors=True)
    xvfb, display = start_display()
    unittest.addModuleCleanup(stop_display, xvfb)
    # Names pass between Linux and Wine, and through xdotool, in UTF-8.
    env = wine_environment(folder, display, LC_ALL="C.UTF-8")
    unittest.addModuleCleanup(stop_wine_prefix, env)
    started = time.monotonic()
    boot_wine_prefix(env, REGISTRY)
    print(f"\n  Wine prefix ready in {time.monotonic() - started:.1f} s", flush=True)
    windows_temp, temp = wine_temp_folder(env)
    # Whether this Wine lifts a mark for deletion through FileDispositionInfoEx.
    probe = subprocess.run(["wine", DISPOSITION_PROBE, windows_path(folder)], env=env,
                           capture_output=True, check=True, timeout=TIMEOUT)
    answer = probe.stdout.decode().strip()
    DISPOSITION["supported"] = answer == "supported"
    print(f"  FileDispositionInfoEx: {answer}", flush=True)
    if not os.path.isdir(temp):
        raise RuntimeError(f"the prefix has no temporary folder at {temp} ({windows_temp})")
    os.makedirs(os.path.join(folder, "traces"))
    session.update(folder=folder, env=env, screen=Screen(env), temp=temp,
                   windows_temp=windows_temp)
    return session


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


def remove_if_there(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.remove(path)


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


def relayed_calls(trace, function):
    """Each call of function in a relay trace as (arguments, return value), in the order they
    returned; a call that kernel32 passes on to kernelbase counts once, as the outer one."""
    open_calls = {}
    calls = []
    for thread, kind, arguments, value in re.findall(
            r"^(\w+):(Call|Ret ) \w+\." + function + r"\((.*?)\) ret(?:val=(\w+))?", trace,
            re.M):
        if kind == "Call":
            open_calls.setdefault(thread, []).append(arguments)
        elif open_calls.get(thread):
            arguments = open_calls[thread].pop()
            if not open_calls[thread]:
                calls.append((arguments, int(value, 16)))
    return calls


def hand_offs(trace):
    """The calls of ShellExecuteExW in a run's trace: once as the relay trace logs the call, and
    as (mask, owner, verb, file, show) as Wine's exec trace shows what it was asked."""
    relayed = re.findall(r":Call shell32\.ShellExecuteExW\(", trace)
    calls = re.findall(r"SHELL_execute mask=(\w+) hwnd=(\w+) verb=(\S+) file=(.*?) parm=.*? "
                       r"show=(\w+)", trace)
    return relayed, calls


# The parts of the flags that the run passes, named as in the Windows headers (see flag_names).
MESSAGE_BOX_STYLE = [
    (0x0F, {0: "MB_OK", 1: "MB_OKCANCEL", 2: "MB_ABORTRETRYIGNORE", 3: "MB_YESNOCANCEL",
            4: "MB_YESNO", 5: "MB_RETRYCANCEL", 6: "MB_CANCELTRYCONTINUE"}),
    (0xF0, {0x10: "MB_ICONERROR", 0x20: "MB_ICONQUESTION", 0x30: "MB_ICONWARNING",
            0x40: "MB_ICONINFORMATION"}),
    (0xF00, {0x100: "MB_DEFBUTTON2", 0x200: "MB_DEFBUTTON3", 0x300: "MB_DEFBUTTON4"}),
    (0x3000, {0x1000: "MB_SYSTEMMODAL", 0x2000: "MB_TASKMODAL"}),
    (0x4000, "MB_HELP"), (0x8000, "MB_NOFOCUS"), (0x10000, "MB_SETFOREGROUND"),
    (0x20000, "MB_DEFAULT_DESKTOP_ONLY"), (0x40000, "MB_TOPMOST"), (0x80000, "MB_RIGHT"),
    (0x100000, "MB_RTLREADING"), (0x200000, "MB_SERVICE_NOTIFICATION")]
SHELL_EXECUTE_MASK = [
    (0x03, {1: "SEE_MASK_CLASSNAME", 3: "SEE_MASK_CLASSKEY"}),
    (0x0C, {4: "SEE_MASK_IDLIST", 0xC: "SEE_MASK_INVOKEIDLIST"}), (0x40, "SEE_MASK_NOCLOSEPROCESS"),
    (0x100, "SEE_MASK_NOASYNC"), (0x200, "SEE_MASK_DOENVSUBST"), (0x400, "SEE_MASK_FLAG_NO_UI"),
    (0x4000, "SEE_MASK_UNICODE"), (0x8000, "SEE_MASK_NO_CONSOLE"),
    (0x100000, "SEE_MASK_NOZONECHECKS")]
SHOW_COMMAND = [(0xFF, {0: "SW_HIDE", 1: "SW_SHOWNORMAL", 3: "SW_SHOWMAXIMIZED",
                        5: "SW_SHOW", 10: "SW_SHOWDEFAULT"})]
LOAD_LIBRARY_SEARCH = [(0x100, "LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR"),
                       (0x200, "LOAD_LIBRARY_SEARCH_APPLICATION_DIR"),
                       (0x400, "LOAD_LIBRARY_SEARCH_USER_DIRS"),
                       (0x800, "LOAD_LIBRARY_SEARCH_SYSTEM32")]
COINIT = [(0x2, "COINIT_APARTMENTTHREADED"), (0x4, "COINIT_DISABLE_OLE1DDE"),
          (0x8, "COINIT_SPEED_OVER_MEMORY")]


def box_style(kind):
    """The style of MessageBoxW, named, that shows a box of kind (of BOX_KINDS) with its icon."""
    return flag_names(BOX_KINDS[kind]["windows_style"], MESSAGE_BOX_STYLE)


# The information classes of SetFileInformationByHandle that the run uses on its private file.
FILE_BASIC_INFO, FILE_RENAME_INFO, FILE_DISPOSITION_INFO = 0, 3, 4
FILE_DISPOSITION_INFO_EX, FILE_RENAME_INFO_EX = 21, 22


def file_information_calls(trace):
    """The calls of SetFileInformationByHandle in a run's trace, in order, as (class, result);
    result is None for a call that had not returned when the run ended. A call that kernel32 passes
    on to kernelbase counts once."""
    calls = []
    pending = []
    for line in trace.splitlines():
        call = re.match(r"\w+:Call \w+\.SetFileInformationByHandle\(\w+,(\w+),", line, re.I)
        if call:
            pending.append(int(call.group(1), 16))
            continue
        returned = re.match(r"\w+:Ret  \w+\.SetFileInformationByHandle\(\) retval=(\w+)", line,
                            re.I)
        if returned and pending:
            information_class = pending.pop()
            if not pending:
                calls.append((information_class, int(returned.group(1), 16)))
    return calls + [(information_class, None) for information_class in pending[:1]]


# The steps in which a killed run still leaves a file, as the program's comment on its private
# file names them, by the state private_file_state reads from the trace: what a kill there leaves.
KILL_WINDOWS = {
    # Where the mark is lifted through class 21: between the creation's lift and the mark set
    # again. With a pending deletion (class 4: Wine 8): between the creation and the mark.
    "unmarked": "an empty private file",
    # Between a lift and the move, and between a refused move and the mark set again, for each
    # attempt; the earlier output stays as it was (or, with the move's call under way, the new one
    # has replaced it).
    "cleared": "the complete private file, hidden",
    # Between the move and the clearing of its hidden attribute.
    "moved": "the complete output in place, maybe still hidden",
}


def private_file_state(trace):
    """What the run's trace says of its private file when the run ended: "marked" while it is
    marked for deletion (also before it exists), "unmarked" while the file just made has no mark,
    "cleared" once the call before a move has lifted the mark (or may have), "moved" once a move
    has succeeded, "shown" once the output in place is no longer hidden.

    The file is made with FILE_FLAG_DELETE_ON_CLOSE, whose mark FileDispositionInfoEx lifts and
    sets again at once; where it refuses, another file takes its place and FileDispositionInfo
    marks it. Later the same class lifts the mark before a move and sets it after a refused one;
    FileBasicInfo after the move shows the output."""
    state = "marked"
    created = False
    for information_class, result in file_information_calls(trace):
        if information_class in (FILE_DISPOSITION_INFO, FILE_DISPOSITION_INFO_EX):
            if not created:
                # The creation's lift: it may have lifted the mark (class 21) or been refused,
                # and then the next file is unmarked until class 4 marks it.
                created = True
                state = "unmarked"
                if result is None:
                    break
                continue
            if result is None:
                # A mark being lifted may already be; one being set may not yet be.
                state = "cleared" if state == "marked" else state
            elif result:
                state = {"unmarked": "marked", "marked": "cleared", "cleared": "marked"}[state]
        elif information_class in (FILE_RENAME_INFO, FILE_RENAME_INFO_EX) and result:
            state = "moved"
        elif information_class == FILE_BASIC_INFO and state == "moved" and result:
            state = "shown"
    return state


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


def import_settings(key, values):
    """Sets values (name, "" for the key's default, to text) of key in the prefix's registry."""
    def quoted(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = [f"{quoted(name) if name else '@'}={quoted(value)}"
             for name, value in values.items()]
    settings = "Windows Registry Editor Version 5.00\r\n\r\n[" + key + "]\r\n" + "".join(
        line + "\r\n" for line in lines)
    # A name outside ASCII needs the UTF-16 form of the settings file.
    registry = os.path.join(session["folder"], "settings_now.reg")
    write(registry, settings.encode("utf-16"))
    subprocess.run(["wine", "regedit", "/S", windows_path(registry)], env=session["env"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=TIMEOUT)


def set_temp_folder(windows_folder):
    """Sets TMP and TEMP in the prefix's environment, which every later run reads at its start."""
    import_settings("HKEY_CURRENT_USER\\Environment",
                    {"TMP": windows_folder, "TEMP": windows_folder})


# The command that opens a text file, as Wine's own setup has it, and one that opens nothing.
TEXT_COMMAND_KEY = "HKEY_CLASSES_ROOT\\txtfile\\shell\\open\\command"
EDITOR_COMMAND = '"C:\\windows\\system32\\notepad.exe" "%1"'
NO_EDITOR_COMMAND = '"C:\\windows\\system32\\cmd.exe" /c rem "%1"'


def set_text_command(command):
    """Sets the command by which the shell opens a .txt file."""
    import_settings(TEXT_COMMAND_KEY, {"": command})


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


# Reparse points at the output's place: label, attributes and tag, and whether the output must not
# replace it. Only a name surrogate leads its name elsewhere (IsReparseTagNameSurrogate,
# learn.microsoft.com/windows/win32/api/winnt/nf-winnt-isreparsetagnamesurrogate; the tags are in
# learn.microsoft.com/windows/win32/fileio/reparse-point-tags): a cloud file's placeholder, a
# WOF-compressed or a deduplicated file keeps its data and is replaced. Neither Wine stores such a
# tag (FSCTL_SET_REPARSE_POINT is refused), so the program's decision is asked through
# PLACES_PROBE.
FILE_ATTRIBUTE_REPARSE_POINT = 0x400
REPARSE_TAGS = [
    ("a cloud file's placeholder", FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A, False),
    ("a cloud file's placeholder of a sync provider", FILE_ATTRIBUTE_REPARSE_POINT, 0x9000601A,
     False),
    ("a WOF-compressed file", FILE_ATTRIBUTE_REPARSE_POINT, 0x80000017, False),
    ("a deduplicated file", FILE_ATTRIBUTE_REPARSE_POINT, 0x80000013, False),
    ("a symbolic link", FILE_ATTRIBUTE_REPARSE_POINT, 0xA000000C, True),
    ("a mount point or junction", FILE_ATTRIBUTE_REPARSE_POINT, 0xA0000003, True),
    ("an unknown name surrogate", FILE_ATTRIBUTE_REPARSE_POINT, 0x20000123, True),
    ("an unknown tag that is no surrogate", FILE_ATTRIBUTE_REPARSE_POINT, 0x00000123, False),
    ("a file that is no reparse point", 0x20, 0xA000000C, False),
]

# Two files at once, as the check of the output's place compares the input with a file there:
# label, how the second is named (given the first's path), whether their IDs are the system's or
# zeros (as a file system without file IDs reports, MS-FSCC 2.4 FileInternalInformation,
# learn.microsoft.com/openspecs/windows_protocols/ms-fscc), and whether they are one file. Without
# IDs the final paths tell: a file system without IDs has no hard links (FAT, exFAT), and were
# there any, the run holds its input without FILE_SHARE_DELETE, which refuses the move over it.
def same_name(path):
    return path


def other_case(path):
    return os.path.join(os.path.dirname(path), os.path.basename(path).upper())


def other_file(path):
    other = path + ".other"
    write(other, b"another file")
    return other


def hard_link(path):
    link = path + ".link"
    os.link(path, link)
    return link


SAME_FILES = [
    ("one file by one name", same_name, "real", True),
    ("one file by one name, without IDs", same_name, "zero", True),
    ("one file, its name in other letter case, without IDs", other_case, "zero", True),
    ("two files", other_file, "real", False),
    ("two files, without IDs", other_file, "zero", False),
    ("a file and a hard link to it", hard_link, "real", True),
    ("a file and a hard link to it, without IDs", hard_link, "zero", False),
]

OUTPUT_PLACES = [
    ("a folder", make_folder, True),
    ("a link to a folder", make_folder_link, True),
    ("a read-only file", make_read_only_file, True),
    ("a link to a file", make_file_link, False),
    ("a dangling link", make_dangling_link, False),
]

# Runs killed at each of the moments that matter, KILLS times: label, the input's size, and
# whether a private file of the given size has reached the moment, for an output of complete
# bytes. At the first sight the file has just been created; just after the last write it is
# complete and is made durable, shown and moved into place.
KILLS = 20
KILL_MOMENTS = [
    ("at the first sight of its private file", 16 * 1024 * 1024, lambda size, complete: True),
    ("just after the output's last write", 4 * 1024 * 1024,
     lambda size, complete: size == complete),
]

# A virus scanner, an indexer or a sync client opens a just-written file without FILE_SHARE_DELETE
# for a while, which refuses a move over it (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION). The
# helper HOLD_FILE holds the earlier output from the run's first private file on until the test
# lets it go: label, and whether that is as soon as the run's first move has failed (it then
# waits 10 ms before the next) or only once the run has ended. The run tries the move again for
# about 2.5 s, so a hold shorter than that costs only time, and a longer one fails the run.
SCANNER_HOLDS = [
    ("a scanner holding the output for less than the run's retries", True),
    ("a scanner holding the output for longer than the run's retries", False),
]
# The wait after the first failed move, as the run's trace shows it.
FIRST_WAIT_MS = 10
# Runs of a scanner case, for a helper that came too late (the run had already moved its file).
SCANNER_ATTEMPTS = 5

# A reader (a previewer, an editor, a scanner) holding the earlier output without FILE_SHARE_DELETE
# from before the run starts: label, and whether it lets go while the run waits (once the run's
# trace shows its third wait of 320 ms, about a second in) or only after the run has ended. The
# place is never refused for the hold: the move waits as for a scanner, and fails cleanly after
# its retries.
READER_HOLDS = [
    ("a reader holding the earlier output for about a second as the run starts", True),
    ("a reader holding the earlier output for longer than the run's retries", False),
]
LONGEST_WAIT_MS = 320

# Reads of the input that fail part-way (on FAILING_FUSE): label, the input's size, the offset
# from which reads fail, and whether the output goes beside the input (reached through a link in a
# writable folder) or into the temporary folder (the input on the read-only file system itself).
# After several blocks the output is written on a thread of its own.
READ_ERRORS = [
    ("in the first block, beside the input", 100_000, 50_000, True),
    ("in the first block, in the temporary folder", 100_000, 50_000, False),
    ("after several blocks, beside the input", 1_000_000, 6 * 65_536 + 1_000, True),
]

# Runs started at once on one input, each moving its output over the others'.
SAME_INPUT_RUNS = 8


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


class Cases:
    """Every case, run with the executable of the architecture ARCH in a folder of its own."""

    ARCH = ""

    @classmethod
    def setUpClass(cls):
        wine = wine_session()
        cls.env, cls.screen, cls.temp = wine["env"], wine["screen"], wine["temp"]
        cls.exe = EXECUTABLES[cls.ARCH]

    def setUp(self):
        self.folder = os.path.join(session["folder"], "files", self.ARCH, self._testMethodName)
        os.makedirs(self.folder)
        self.traces = 0
        self.temp_output = os.path.join(self.temp, TEMP_FILE_NAME)

    def tearDown(self):
        # What a failed case left open, so that the next case starts clean.
        self.close_windows(".+")

    # Runs and windows.

    def start(self, arguments, cwd, trace=None, channels="", program=None):
        """Runs the executable (or program) under Wine; with trace (a path), Wine's trace of the
        calls in REGISTRY, of ShellExecuteExW (the exec channel) and of any further channels
        (",+file") goes there. A run still going when the case ends is killed."""
        env = self.env
        stderr = subprocess.DEVNULL
        if trace:
            env = dict(env, WINEDEBUG="+relay,+exec" + channels)
            stderr = open(trace, "wb")
        # The output must go nowhere that the editor started by the hand-off would keep open.
        process = subprocess.Popen(["wine", program or self.exe, *arguments], cwd=cwd, env=env,
                                   stdout=subprocess.DEVNULL, stderr=stderr)
        if trace:
            stderr.close()
        process.trace = trace
        self.addCleanup(self.end, process)
        return process

    def new_trace(self):
        """A path for the next run's trace."""
        self.traces += 1
        return os.path.join(session["folder"], "traces",
                            f"{self.ARCH}_{self._testMethodName}_{self.traces}.log")

    def end(self, process):
        if process.poll() is None:
            process.kill()
        process.wait()

    def wait_for_exit(self, process):
        """The run's exit code; fails when the run does not end or stops at a message box of its
        own (which is dismissed)."""

        def ended_or_box():
            return process.poll() is not None or self.screen.windows(BOX)

        found = wait_until(ended_or_box)
        if found is None:
            self.end(process)
            self.fail("the run did not end")
        if found is not True:
            self.screen.close(found[0], "Return")
            said = ""
            if getattr(process, "trace", None):
                # A traced run's box is told by its call in the trace.
                self.end(process)
                said = " " + ", ".join(re.findall(r":Call user32\.MessageBoxW\(\w+,\w+ (L\".*?\")",
                                                  read(process.trace).decode(errors="replace")))
            self.fail("an unexpected message box was shown" + said)
        return process.returncode

    def close_windows(self, pattern):
        """Closes every window whose name matches pattern with Alt+F4; whether they all went.
        Without a window manager the keyboard stays with the window last clicked (unless one has
        just appeared): each is clicked, topmost first, before it is closed, and boxes before the
        windows that they hold."""
        for _ in range(2 * len(self.screen.windows(pattern)) + 1):
            shown = self.screen.windows(pattern)
            if not shown:
                return True
            names = {window: self.screen.xdotool("getwindowname", str(window)) for window in shown}
            shown.sort(key=lambda window: names[window].strip().endswith(" - Notepad"))
            self.screen.xdotool("mousemove", "--window", str(shown[0]), "100", "100", "click", "1")
            under = re.search(r"window:(\d+)", self.screen.xdotool("getmouselocation"))
            top = int(under.group(1)) if under and int(under.group(1)) in shown else shown[0]
            # The click may have closed it (a box's button).
            if top in self.screen.windows(""):
                self.screen.close(top)
        return not self.screen.windows(pattern)

    def close_editor(self, file_name):
        """Checks that the hand-off opened file_name in the editor, and closes the editor."""
        editor = self.screen.wait_for_window("^" + literal(file_name) + " - Notepad$")
        self.assertTrue(editor, f"no editor window named {file_name} appeared")
        self.assertTrue(self.screen.close(editor), f"the editor of {file_name} did not close")

    def assert_output(self, path, data, what):
        """path holds the conversion of data."""
        self.assertTrue(os.path.isfile(path), f"{what} is no file")
        assert_same_bytes(self, read(path), expected_output(data), what)

    def type_name(self, dialog, text):
        """Types text over the Open dialog's name field. A dialog that has just appeared may still
        be giving that field the keyboard: a paste into it that xclip sees asked for shows that it
        has it, and the keys then replace what was pasted."""
        self.assertTrue(self.screen.paste(dialog, "?"), "the name field did not take a paste")
        self.screen.xdotool("key", "End", "shift+Home")
        self.screen.xdotool("type", "--delay", "5", text)

    def choose(self, dialog):
        """Presses Return on the Open dialog until it is gone: a key that comes while the dialog
        still takes in the name just pasted or typed can be lost, on a busy machine."""
        self.assertTrue(self.screen.press_until(dialog, "Return",
                                                lambda: dialog not in self.screen.windows("")),
                        "the Open dialog did not take the name")

    # What the traces show.

    def check_hand_off(self, trace, output_path):
        """The trace shows the output handed off once by ShellExecuteExW with SEE_MASK_NOASYNC
        (0x100: the hand-off is complete when the call returns, as a program that ends right after
        it must ask) and SEE_MASK_FLAG_NO_UI (0x400) alone, no owner, the default verb, the
        output's full path as the user gave it (no \\\\?\\ form) and SW_SHOWNORMAL."""
        relayed, calls = hand_offs(trace)
        right = [(mask, owner, verb, show) for mask, owner, verb, name, show in calls
                 if trace_shows(name, windows_path(output_path))]
        self.assertTrue(
            len(relayed) == 1 and len(calls) == 1 and right and int(right[0][0], 16) == 0x500 and
            int(right[0][1], 16) == 0 and right[0][2] == "(null)" and int(right[0][3], 16) == 1,
            f"ShellExecuteExW was called {len(relayed)} times, as {calls}; masks "
            f"{[flag_names(int(call[0], 16), SHELL_EXECUTE_MASK) for call in calls]}, shown "
            f"{[flag_names(int(call[4], 16), SHOW_COMMAND) for call in calls]}, where "
            f"{flag_names(0x500, SHELL_EXECUTE_MASK)} and {flag_names(1, SHOW_COMMAND)} are "
            f"expected")

    def check_keep_path(self, trace):
        """The run kept its output the way the system allows, as DISPOSITION says: where the
        system lifts a mark for deletion through FileDispositionInfoEx (class 21, Windows 10 1809
        and later), the trace shows that class used, every such call succeeding and no
        FileDispositionInfo; where it refuses that class, every call of it refused and the
        fallback, FileDispositionInfo (class 4), marking and clearing the private file."""
        calls = [(int(arguments.split(",")[1], 16), value)
                 for arguments, value in relayed_calls(trace, "SetFileInformationByHandle")]
        disposition_ex = [value for information_class, value in calls
                          if information_class == FILE_DISPOSITION_INFO_EX]
        disposition = [value for information_class, value in calls
                       if information_class == FILE_DISPOSITION_INFO]
        if DISPOSITION["supported"]:
            self.assertTrue(disposition_ex and all(disposition_ex) and not disposition,
                            f"FileDispositionInfoEx returned {disposition_ex}, FileDispositionInfo "
                            f"{disposition}: the run did not keep its output the Windows 10 way")
        else:
            self.assertTrue(disposition_ex and not any(disposition_ex) and disposition and
                            all(disposition),
                            f"FileDispositionInfoEx returned {disposition_ex}, FileDispositionInfo "
                            f"{disposition}: the run did not fall back to FileDispositionInfo")

    def check_long_hand_off(self, trace, output_path):
        """A path beyond MAX_PATH goes as far as Wine's shell takes it. Wine 8's shell finds no
        such file and refuses the hand-off: no editor is started. Wine 10's takes it and starts
        the editor with the whole path (which Notepad cannot open: it shows an empty document),
        as the exec trace shows; that editor is closed."""
        taken = re.search(r"Ret  shell32\.ShellExecuteExW\(\) retval=0*1 ", trace)
        started = re.findall(r'execute_from_key executing: (L"(?:[^"\\]|\\.)*"(?:\.\.\.)?)',
                             trace)
        if not taken:
            self.assertEqual(started, [], "the shell refused the hand-off but started a program")
            return
        command = EDITOR_COMMAND.replace("%1", windows_path(output_path))
        self.assertTrue(len(started) == 1 and trace_shows(started[0], command),
                        f"the shell took the hand-off and started {started}")
        self.assertTrue(self.screen.wait_for_window(" - Notepad$"), "no editor appeared")
        self.assertTrue(self.close_windows("Notepad$"), "the editor did not close")

    def check_run_started_safely(self, trace, anchor):
        """The first calls of the thread that calls anchor limit DLLs to the system folder
        (LOAD_LIBRARY_SEARCH_SYSTEM32, and no further folder) and then start COM as
        ShellExecuteExW asks (apartment-threaded, without OLE 1 DDE), before any dialog, box or
        hand-off. Other processes that Wine starts meanwhile (its desktop) may write into the same
        trace."""
        threads = re.findall(r"^(\w+):Call \w+\." + anchor + r"\(", trace, re.M)
        self.assertTrue(threads, f"the trace shows no call of {anchor}")
        calls = []
        for name, arguments in re.findall(r"^" + threads[0] + r":Call \w+\.(\w+)\((.*?)\) ret=",
                                          trace, re.M):
            # A call that kernel32 passes on to kernelbase is traced twice.
            if not calls or calls[-1] != (name, arguments):
                calls.append((name, arguments))
        names = [name for name, _ in calls]
        expected = ["SetDefaultDllDirectories", "SetDllDirectoryW", "CoInitializeEx"]
        self.assertEqual(names[:3], expected, f"the run began with {names[:4]}")
        self.assertEqual(flag_names(int(calls[0][1], 16), LOAD_LIBRARY_SEARCH),
                         flag_names(0x800, LOAD_LIBRARY_SEARCH),
                         f"SetDefaultDllDirectories({calls[0][1]})")
        self.assertTrue(calls[1][1].endswith('L""'), f"SetDllDirectoryW({calls[1][1]})")
        reserved, flags = [int(value, 16) for value in calls[2][1].split(",")]
        self.assertEqual((reserved, flag_names(flags, COINIT)), (0, flag_names(2 | 4, COINIT)),
                         f"CoInitializeEx({calls[2][1]})")

    def check_long_paths(self, trace, folder):
        """The program's own thread opened every file of folder by the \\\\?\\ form of its path,
        and only so, as Wine's trace of CreateFileW shows (cut after some 200 characters)."""
        threads = re.findall(r"^(\w+):Call shell32\.ShellExecuteExW\(", trace, re.M)
        self.assertTrue(threads, "the trace shows no hand-off")
        opened = re.findall(r"^" + threads[0] + r':trace:file:CreateFileW (L"[^"]*"(?:\.\.\.)?) ',
                            trace, re.M)

        def in_folder(traced, form):
            """True when traced names a file in folder by the path form, also when cut short."""
            body = traced[:-4] if traced.endswith('"...') else traced[:-1]
            start = trace_start(form + "\\")
            return body.startswith(start) or (len(body) > 100 and start.startswith(body))

        long_form = "\\\\?\\" + windows_path(folder)
        self.assertTrue([name for name in opened if in_folder(name, long_form)],
                        f"no file of the folder was opened by the \\\\?\\ form of its path: "
                        f"{opened}")
        self.assertFalse([name for name in opened if in_folder(name, windows_path(folder))],
                         f"files of the folder were opened by their paths as given: {opened}")

    def run_with_message_box(self, arguments, folder, message, channels="", kind="error"):
        """A box titled "Quillmar" holds the run until Return dismisses it; then the run ends with
        0 and has handed nothing to the editor. The trace shows the box was asked for once, with no
        owner, the message as UTF-16 (so that it reads right whatever the ANSI code page), the
        caption and the icon of its kind (box_style), and no call of ShellExecuteExW: once the run
        has ended, that shows that no editor is on its way. Returns the trace, with further
        channels as in start."""
        trace_path = self.new_trace()
        process = self.start(arguments, folder, trace_path, channels)
        return self.check_message_box(process, trace_path, message, kind)

    def check_message_box(self, process, trace_path, message, kind="error"):
        """run_with_message_box for a run already started with a trace."""
        box = self.screen.wait_for_window(BOX, process)
        self.assertTrue(box, "no message box titled Quillmar appeared")
        self.assertIsNone(process.poll(), "the run did not wait for the message box")
        self.assertTrue(self.screen.close(box, "Return"), "Return did not dismiss the message box")
        self.assertEqual(self.wait_for_exit(process), 0, "the exit code was not 0")
        trace = read(trace_path).decode(errors="replace")
        calls = [(int(owner, 16), text, caption, flag_names(int(style, 16), MESSAGE_BOX_STYLE))
                 for owner, text, caption, style in
                 re.findall(r':Call user32\.MessageBoxW\((\w+),\w+ (L".*?"),\w+ (L".*?"),(\w+)\)',
                            trace)]
        self.assertEqual(calls, [(0, wine_string(message), wine_string(CAPTION), box_style(kind))],
                         "MessageBoxW was not called as expected")
        self.check_run_started_safely(trace, "MessageBoxW")
        self.assertEqual(hand_offs(trace), ([], []), "something was handed to the editor")
        self.assertFalse(self.screen.windows("Notepad$"), "an editor is open")
        return trace

    # The cases.

    def test_conversions(self):
        """Inputs named by their full paths are converted beside themselves and opened.

        Each input of CONVERSIONS gives the exact expected bytes, replacing a stale output, not
        hidden and with no private file left; the output is handed off once, as check_hand_off
        says, and opened in the editor. The long path's files are opened only by the \\\\?\\
        form of their paths."""
        example = read(os.path.join(os.path.dirname(__file__), "..", "examples", "release.nfo"))
        for name, data, stale in CONVERSIONS:
            with sub_case(name):
                data = example if data is None else data
                input_path = os.path.join(self.folder, name)
                write(input_path, data)
                if stale is not None:
                    write(input_path + ".txt", stale)
                trace_path = self.new_trace()
                long = len(windows_path(input_path)) > 260
                run = self.start([windows_path(input_path)], self.folder, trace_path,
                                 ",+file" if long else "")
                output_path = input_path + ".txt"
                self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
                self.assert_output(output_path, data, "the output beside the input")
                self.assertTrue(not_hidden(output_path), "the output is hidden")
                self.assertFalse(private_files(os.path.dirname(input_path)),
                                 "a private file was left")
                trace = read(trace_path).decode(errors="replace")
                if long:
                    self.check_long_hand_off(trace, output_path)
                else:
                    self.close_editor(os.path.basename(name) + ".txt")
                self.check_hand_off(trace, output_path)
                self.check_keep_path(trace)
                if long:
                    self.check_long_paths(trace, os.path.dirname(input_path))

    def test_arguments(self):
        """Of the inputs a command line names, exactly one is converted.

        For each command line of ARGUMENTS the one input's output alone is created, with the
        exact bytes, nothing else is created or changed, and the output is opened in the
        editor."""
        for label, files, arguments, candidates in ARGUMENTS:
            with sub_case(label):
                case_folder = os.path.join(self.folder, label.replace(" ", "_"))
                for name, data in files.items():
                    write(os.path.join(case_folder, name), data)
                before = listing(case_folder)
                run = self.start(arguments, case_folder)
                self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
                after = listing(case_folder)
                created = [name for name in after if name not in before]
                changed = [name for name in before if after.get(name) != before[name]]
                converted = [name for name in candidates if created == [name + ".txt"]]
                self.assertTrue(converted and not changed,
                                f"created {created} and changed {changed}, expected the "
                                f"conversion of {' or '.join(candidates)} alone")
                assert_same_bytes(self, after[created[0]], expected_output(files[converted[0]]),
                                  created[0])
                self.close_editor(os.path.basename(created[0]))

    def ask(self, questions):
        """The answers of PLACES_PROBE for this architecture to questions (tuples of fields)."""
        asked = "".join("\t".join(question) + "\n" for question in questions).encode()
        answered = subprocess.run(["wine", PLACES_PROBES[self.ARCH]], input=asked, env=self.env,
                                  capture_output=True, check=True, timeout=TIMEOUT)
        answers = answered.stdout.decode().splitlines()
        self.assertEqual(len(answers), len(questions), f"the probe answered {answers}")
        return answers

    def test_pattern_matching(self):
        """A wildcard's "?" matches as FindFirstFileW's does on Windows.

        Each of PATTERN_MATCHES is matched by the program's own matching (through PLACES_PROBE),
        which checks every name FindFirstFileW finds."""
        answers = self.ask([("match", pattern, name) for pattern, name, _ in PATTERN_MATCHES])
        for (pattern, name, matches), answer in zip(PATTERN_MATCHES, answers):
            with self.subTest(pattern=pattern, name=name):
                self.assertEqual(answer, "match" if matches else "no match")

    def test_missing_input(self):
        """An input that is no file to read is refused with "Brak pliku.", touching nothing.

        Missing, empty, a folder, a wildcard matching nothing, a device: the box shows, and
        nothing is created or changed, beside the input or in the temporary folder, and nothing
        is handed off. A device, a disk or a volume is refused before anything is opened: until
        the box, the run's own thread has called CreateFileW on nothing, as Wine's trace of the
        call shows."""
        write(os.path.join(self.folder, "kept.nfo.txt"), b"an earlier output stays as it is")
        os.makedirs(os.path.join(self.folder, "folder.nfo"))
        # Label, argument, and whether it names a device, a disk or a volume.
        arguments = [
            ("a missing file", "missing.nfo", False),
            ("a missing file whose output exists", "kept.nfo", False),
            ("an empty argument", "", False),
            ("a folder", "folder.nfo", False),
            ("a wildcard matching nothing", "*.zzz", False),
            # Opened as files, a device's bytes would be converted and "NUL.txt" refused for the
            # output, so NFO_in_temp.txt would be written and opened.
            ("the NUL device", "NUL", True),
            ("a device path", "\\\\.\\NUL", True),
            # Opened, a port raises its lines, and a disk or a volume would be read to its end
            # into NFO_in_temp.txt. A port's name in any folder is the port.
            ("a drive as a device", "\\\\.\\C:", True),
            ("a whole disk", "\\\\.\\PhysicalDrive0", True),
            ("a volume by the system's own name", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1", True),
            ("a volume by its GUID", "\\\\?\\Volume{6f0e5f4a-5b1c-11ef-9c6d-806e6f6e6963}\\", True),
            # Below GLOBALROOT the object manager's names say nothing of what they name: a whole
            # disk, a partition, a device with a path behind it.
            ("a whole disk below GLOBALROOT",
             "\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition0", True),
            ("a disk's device below GLOBALROOT", "\\\\?\\GLOBALROOT\\Device\\Harddisk0\\DR0",
             True),
            ("a partition below GLOBALROOT",
             "\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1", True),
            ("a path behind a device below GLOBALROOT", "\\\\?\\GLOBALROOT\\Device\\Null\\x",
             True),
            ("a file's path below GLOBALROOT, as a device path",
             "\\\\.\\GLOBALROOT\\Device\\HarddiskVolume1\\x.nfo", True),
            ("a volume's name that is no GUID", "\\\\?\\Volume{x}\\x.nfo", True),
            ("a serial port", "COM1", True),
            ("a printer port in a folder", "C:\\windows\\LPT1", True),
        ]
        for label, argument, device in arguments:
            with sub_case(label):
                before = listing(self.folder), listing(self.temp)
                trace = self.run_with_message_box([argument], self.folder, NO_FILE,
                                                  ",+file")
                self.assertEqual((listing(self.folder), listing(self.temp)), before,
                                 "files were created or changed")
                if device:
                    # The program names every file by its \\?\ or \\.\ form; Wine's own
                    # libraries open theirs in C:\windows as they start.
                    box = re.search(r"^(\w+):Call user32\.MessageBoxW\(", trace, re.M)
                    opened = re.findall(r"^" + box.group(1) + r':trace:file:CreateFileW (L"[^"]*)',
                                        trace[:box.start()], re.M)
                    self.assertEqual([name for name in opened if name.startswith('L"\\\\\\\\')],
                                     [], "CreateFileW was called before the box")

    def blocked_input(self, data):
        """An input whose place beside it is taken by a folder of the output's name: no file can
        be created there, whoever runs the program."""
        input_path = os.path.join(self.folder, "blocked.nfo")
        write(input_path, data)
        os.makedirs(input_path + ".txt")
        return input_path

    def test_fallback_into_temporary_folder(self):
        """With no place beside the input, the output goes to the temporary folder.

        It is NFO_in_temp.txt there, replacing an earlier, longer one with the exact bytes, and
        is opened in the editor; nothing is written into the folder that blocks the place."""
        data = f"fallback of {self.ARCH}\r\n".encode() + bytes(range(0x80, 0x100))
        input_path = self.blocked_input(data)
        self.addCleanup(remove_if_there, self.temp_output)
        write(self.temp_output, b"an earlier fallback output, longer than the new one" * 100)
        run = self.start(["blocked.nfo"], self.folder)
        self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
        self.assert_output(self.temp_output, data, TEMP_FILE_NAME)
        self.assertEqual(os.listdir(input_path + ".txt"), [],
                         "something was written into the folder")
        self.close_editor(TEMP_FILE_NAME)

    def test_neither_beside_nor_in_temporary_folder(self):
        """With no place beside the input nor in the temporary folder, "Błąd zapisu." is shown.

        A folder stands at NFO_in_temp.txt; nothing is created or changed, and nothing is handed
        off."""
        self.blocked_input(b"blocked twice\r\n")
        os.makedirs(self.temp_output)
        self.addCleanup(os.rmdir, self.temp_output)
        before = listing(self.folder), listing(self.temp)
        self.run_with_message_box(["blocked.nfo"], self.folder, WRITE_ERROR)
        self.assertEqual((listing(self.folder), listing(self.temp)), before,
                         "files were created or changed")

    def test_own_input(self):
        """An input that is the fallback file itself is never replaced by its own output.

        Named as it is or through a link, with the place beside it blocked: "Błąd zapisu." in a
        box, nothing changed or left, nothing handed off."""
        for number, (label, name) in enumerate(OWN_INPUTS):
            with sub_case(label):
                case_folder = os.path.join(self.folder, str(number))
                os.makedirs(case_folder)
                write(self.temp_output, f"{label}\r\n".encode() + bytes(range(0x80, 0x100)))
                self.addCleanup(remove_if_there, self.temp_output)
                argument = name(self.temp_output, case_folder)
                beside = (self.temp_output if argument == windows_path(self.temp_output) else
                          case_folder + "/own.nfo")
                os.makedirs(beside + ".txt")
                try:
                    before = listing(case_folder), listing(self.temp)
                    self.run_with_message_box([argument], case_folder, WRITE_ERROR)
                    self.assertEqual((listing(case_folder), listing(self.temp)), before,
                                     "the input or another file changed, or a file was left")
                finally:
                    os.rmdir(beside + ".txt")
                    remove_if_there(self.temp_output)

    def test_open_dialog_cancelled(self):
        """Without an argument the Open dialog shows; Escape ends the run with nothing done.

        The run ends with 0, and nothing is created or changed."""
        write(os.path.join(self.folder, "unchosen.nfo"), b"not chosen")
        before = listing(self.folder), listing(self.temp)
        run = self.start([], self.folder)
        dialog = self.screen.wait_for_window("^Open$", run)
        self.assertTrue(dialog, "no Open dialog appeared")
        self.assertTrue(self.screen.close(dialog, "Escape"), "Escape did not close the Open dialog")
        self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
        self.assertEqual((listing(self.folder), listing(self.temp)), before,
                         "files were created or changed")

    def test_open_dialog_typed_name(self):
        """A name typed into the Open dialog is converted; a missing one is refused first.

        The missing file's name brings a warning of the dialog's own, which leaves the dialog
        open; the name of a file then typed over it is converted into the exact bytes and opened
        in the editor."""
        data = b"chosen\r\n\xc9\xcd\xbb"
        chosen = os.path.join(self.folder, "chosen.nfo")
        write(chosen, data)
        run = self.start([], self.folder)
        dialog = self.screen.wait_for_window("^Open$", run)
        self.assertTrue(dialog, "no Open dialog appeared")
        self.type_name(dialog, windows_path(os.path.join(self.folder, "absent.nfo")))
        known = self.screen.windows("")
        self.screen.xdotool("key", "Return")
        warning = self.screen.wait_for_new_window(known)
        self.assertTrue(warning and dialog in self.screen.windows("^Open$"),
                        "a missing file was accepted")
        self.assertTrue(self.screen.close(warning, "Return"), "the warning did not close")
        self.type_name(dialog, windows_path(chosen))
        self.choose(dialog)
        self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
        self.assert_output(chosen + ".txt", data, "chosen.nfo.txt")
        self.close_editor("chosen.nfo.txt")

    def test_names(self):
        """Names outside the ANSI code page reach the program whole, however they are given.

        Each name of NAMES, on the command line, as a wildcard and pasted into the Open dialog, is
        the one converted: its output alone is created, with the exact bytes, not hidden, and
        opened in the editor; the neighbour that best fit would turn it into is left alone. The
        dialog's run calls the dialog and then the hand-off, after the safe start."""
        for number, (label, name, neighbour) in enumerate(NAMES):
            for way in WAYS:
                with sub_case(label, way=way):
                    self.convert_name(os.path.join(self.folder, f"{number}_{WAYS.index(way)}"),
                                      label, name, neighbour, way)

    def convert_name(self, case_folder, label, name, neighbour, way):
        data = f"{label}\r\n".encode() + bytes(range(0x80, 0x100))
        write(os.path.join(case_folder, name), data)
        if neighbour:
            write(os.path.join(case_folder, neighbour), b"the neighbour, not to be converted")
        before = listing(case_folder)
        trace_path = None
        if way == WAYS[0]:
            run = self.start([name], case_folder)
        elif way == WAYS[1]:
            run = self.start([name[:2] + "*.nfo"], case_folder)
        else:
            # The dialog's run is traced: the hand-off too comes after the safe start.
            trace_path = self.new_trace()
            run = self.start([], case_folder, trace_path)
            dialog = self.screen.wait_for_window("^Open$", run)
            self.assertTrue(dialog, "no Open dialog appeared")
            path = windows_path(os.path.join(case_folder, name))
            self.assertTrue(self.screen.paste(dialog, path),
                            "the name was not pasted into the Open dialog")
            self.choose(dialog)
        self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
        after = listing(case_folder)
        created = [entry for entry in after if entry not in before]
        changed = [entry for entry in before if after.get(entry) != before[entry]]
        self.assertTrue(created == [name + ".txt"] and not changed,
                        f"created {created} and changed {changed}, expected {name}.txt alone")
        assert_same_bytes(self, after[created[0]], expected_output(data), created[0])
        self.assertTrue(not_hidden(os.path.join(case_folder, created[0])),
                        f"{created[0]} is hidden")
        self.close_editor(name + ".txt")
        if trace_path:
            trace = read(trace_path).decode(errors="replace")
            self.check_run_started_safely(trace, "GetOpenFileNameW")
            late = re.findall(r":Call \w+\.(GetOpenFileNameW|ShellExecuteExW)\(", trace)
            self.assertEqual(late, ["GetOpenFileNameW", "ShellExecuteExW"],
                             "the dialog and the hand-off were not called once each, in order")

    def test_unicode_temp_folder(self):
        """The fallback reaches a temporary folder whose path is outside the ANSI code page.

        NFO_in_temp.txt is written there, with the exact bytes and nothing else, and opened in
        the editor."""
        temp = os.path.join(self.env["WINEPREFIX"], "drive_c", UNICODE_TEMP)
        os.makedirs(temp, exist_ok=True)
        data = b"fallback\r\n\xa5\xa6\xbd\xbe"
        self.blocked_input(data)
        set_temp_folder("C:\\" + UNICODE_TEMP)
        self.addCleanup(set_temp_folder, session["windows_temp"])
        run = self.start(["blocked.nfo"], self.folder)
        self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
        self.assert_output(os.path.join(temp, TEMP_FILE_NAME), data,
                           f"{TEMP_FILE_NAME} in {UNICODE_TEMP}")
        self.assertEqual(os.listdir(temp), [TEMP_FILE_NAME], f"{UNICODE_TEMP} holds more")
        self.close_editor(TEMP_FILE_NAME)

    def test_output_places(self):
        """Whatever stands at the output's place, nothing is written through a link.

        For each of OUTPUT_PLACES, a refused place sends the output to NFO_in_temp.txt and
        leaves a link as it was, any other is replaced by the output; the output is opened in the
        editor and no private file is left."""
        for number, (label, make, refused) in enumerate(OUTPUT_PLACES):
            with sub_case(label):
                case_folder = os.path.join(self.folder, str(number))
                outside = os.path.join(self.folder, f"{number}_outside")
                os.makedirs(outside)
                data = f"{label}\r\n".encode() + b"\xb0\xb1\xb2"
                input_path = os.path.join(case_folder, "placed.nfo")
                write(input_path, data)
                make(input_path + ".txt", outside)
                self.addCleanup(remove_if_there, self.temp_output)
                before = listing(outside)
                link = input_path + ".txt"
                kept = os.readlink(link) if os.path.islink(link) else None
                run = self.start(["placed.nfo"], case_folder)
                self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
                self.assertEqual(listing(outside), before, "something was written through the link")
                if refused:
                    self.assert_output(self.temp_output, data, TEMP_FILE_NAME)
                    self.assertTrue(kept is None or os.readlink(link) == kept,
                                    "the link was changed")
                    self.close_editor(TEMP_FILE_NAME)
                else:
                    self.assertFalse(os.path.islink(link), "the link was not replaced")
                    self.assert_output(link, data, "the output")
                    self.close_editor("placed.nfo.txt")
                self.assertFalse(private_files(case_folder, self.temp), "a private file was left")
                remove_if_there(self.temp_output)

    def test_reparse_points(self):
        """Only a reparse point that leads its name elsewhere keeps the output from its place.

        Each of REPARSE_TAGS is decided by the program itself (through PLACES_PROBE). This Wine is
        asked to store a cloud file's, a WOF and an unknown tag on a real earlier output: where it
        does, a run replaces that file beside the input; where it refuses (Wine 8 and 10 do), the
        file stays an ordinary one, which a run replaces as well."""
        answers = self.ask([("tag", f"{attributes:x}", f"{tag:x}")
                            for _, attributes, tag, _ in REPARSE_TAGS])
        for (label, _, tag, refused), answer in zip(REPARSE_TAGS, answers):
            with self.subTest(label, tag=f"{tag:#010x}"):
                self.assertEqual(answer, "elsewhere" if refused else "replaced")
        for number, tag in enumerate([0x9000001A, 0x80000017, 0x00000123]):
            with self.subTest("stored by Wine", tag=f"{tag:#010x}"):
                case_folder = os.path.join(self.folder, f"stored_{number}")
                data = b"stored\r\n\xb0\xb1"
                write(os.path.join(case_folder, "tagged.nfo"), data)
                output = os.path.join(case_folder, "tagged.nfo.txt")
                write(output, b"an earlier output with a reparse point")
                stored = self.ask([("reparse", windows_path(output), f"{tag:x}")])[0]
                self.assertTrue(stored == "set" or stored.startswith("refused "),
                                f"the probe said {stored}")
                print(f"\n  FSCTL_SET_REPARSE_POINT {tag:#010x}: {stored}", flush=True)
                temp_before = listing(self.temp)
                run = self.start(["tagged.nfo"], case_folder)
                self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
                self.assert_output(output, data, "the output beside the input")
                self.assertEqual(listing(self.temp), temp_before, "the temporary folder changed")
                self.assertFalse(private_files(case_folder), "a private file was left")
                self.close_editor("tagged.nfo.txt")

    def test_file_identity(self):
        """The input is told from a file at the output's place also without file IDs.

        For each of SAME_FILES, two real files opened as the check opens them are compared by the
        program itself (through PLACES_PROBE), by their IDs or, given zeros, by their final
        paths."""
        questions = []
        for number, (_, second, ids, _) in enumerate(SAME_FILES):
            first = os.path.join(self.folder, f"file_{number}.nfo")
            write(first, b"the first file")
            questions.append(("same", windows_path(first), windows_path(second(first)), ids))
        for (label, _, _, same), answer in zip(SAME_FILES, self.ask(questions)):
            with self.subTest(label):
                self.assertEqual(answer, "same" if same else "other")

    def test_reader_at_start(self):
        """An earlier output held by a reader as the run starts is waited for, never sent elsewhere.

        For READER_HOLDS, HOLD_FILE holds the earlier output from before the run starts: let go
        about a second in, the output lands beside the input with the exact bytes, nothing in the
        temporary folder, no box and no private file; held until the run has ended, the run says
        "Błąd zapisu." and the earlier output is kept, with nothing left anywhere."""
        data = b"read while it starts\r\n\xb0\xb1\xb2"
        for number, (label, lets_go) in enumerate(READER_HOLDS):
            with self.subTest(label):
                case_folder = os.path.join(self.folder, str(number))
                write(os.path.join(case_folder, "read.nfo"), data)
                output = os.path.join(case_folder, "read.nfo.txt")
                write(output, b"the earlier output")
                before = listing(case_folder), listing(self.temp)
                holder = subprocess.Popen(["wine", HOLD_FILE, "-", windows_path(output)],
                                          env=self.env, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.addCleanup(holder.stdout.close)
                self.addCleanup(self.end, holder)
                self.assertEqual([read_line(holder, TIMEOUT), read_line(holder, TIMEOUT)],
                                 ["ready", "held"], "the helper did not hold the output")
                trace_path = self.new_trace()
                run = self.start(["read.nfo"], case_folder, trace_path)
                if lets_go:
                    waits = wait_until(lambda: len(re.findall(
                        r":Call \w+\.Sleep\(0*" + f"{LONGEST_WAIT_MS:x}" + r"\)",
                        read(trace_path).decode(errors="replace"))) >= 3, process=run,
                        interval=0.005)
                    holder.stdin.close()
                    self.assertTrue(waits, "the run did not wait for the reader")
                    self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
                    self.assert_output(output, data, "the output beside the input")
                    self.assertTrue(not_hidden(output), "the output is hidden")
                    self.assertFalse(private_files(case_folder), "a private file was left")
                    self.assertEqual(listing(self.temp), before[1], "the temporary folder changed")
                    self.close_editor("read.nfo.txt")
                else:
                    self.check_message_box(run, trace_path, "B\u0142\u0105d zapisu.")
                    holder.stdin.close()
                    self.assertEqual((listing(case_folder), listing(self.temp)), before,
                                     "the earlier output changed, or a file was left")
                self.assertTrue(read_line(holder, TIMEOUT) == "released" and
                                holder.wait(TIMEOUT) == 0, "the helper did not let the output go")

    def test_failing_lift(self):
        """A mark for deletion that cannot be lifted fails the run cleanly.

        FAILING_LIFT, whose lifts of a private file that holds data fail as
        ERROR_INVALID_PARAMETER (a system without the class; FileDispositionInfo's only where
        FileDispositionInfoEx has not worked, elsewhere it is left to Wine), says "Błąd zapisu."
        in a box and hands nothing off; the earlier output is kept and nothing is left, beside the
        input or in the temporary folder. Its trace shows the mark lifted only by the class that set it: where
        this Wine lifts through FileDispositionInfoEx, never FileDispositionInfo."""
        data = b"never kept\r\n\xb0\xb1\xb2"
        write(os.path.join(self.folder, "lift.nfo"), data)
        write(os.path.join(self.folder, "lift.nfo.txt"), b"the earlier output")
        before = listing(self.folder), listing(self.temp)
        trace_path = self.new_trace()
        run = self.start(["lift.nfo"], self.folder, trace_path, program=FAILING_LIFTS[self.ARCH])
        trace = self.check_message_box(run, trace_path, "B\u0142\u0105d zapisu.")
        self.assertEqual((listing(self.folder), listing(self.temp)), before,
                         "the earlier output changed, or a file was left")
        classes = [information_class for information_class, _ in file_information_calls(trace)]
        if DISPOSITION["supported"]:
            self.assertNotIn(FILE_DISPOSITION_INFO, classes,
                             f"a mark set by class 21 was given class 4: {classes}")
        self.assertFalse([c for c in classes if c in (FILE_RENAME_INFO, FILE_RENAME_INFO_EX)],
                         f"the run tried a move with its mark still set: {classes}")

    def test_killed_run(self):
        """A run killed while it writes or finishes leaves nothing, and the earlier output as it was.

        Runs are killed at each of KILL_MOMENTS, KILLS times, and traced: the private file is
        marked for deletion from the moment it exists (where Wine cannot lift that mark, as Wine 8
        cannot, in the call after the one that creates it), and the mark is lifted only in the call
        before the move, so each goes with its process unless the trace shows the kill within one
        of the steps of KILL_WINDOWS, as private_file_state reads it; the file left is then what
        KILL_WINDOWS says a kill there leaves: empty before the mark, complete and hidden before the
        move, in place and maybe hidden after it. The earlier output is the one before the move,
        the exact new one after it; a run never has two private files at once."""
        for label, size, reached in KILL_MOMENTS:
            with sub_case(label):
                self.kill_runs(label.split()[0], size, reached)

    def kill_runs(self, name, size, reached):
        data = random.Random(3).randbytes(size)
        complete = len(expected_output(data))
        input_path = os.path.join(self.folder, name + ".nfo")
        output = input_path + ".txt"
        write(input_path, data)
        windows = {}
        kill = 0
        # A busy machine may let a run end before a look sees the moment: such a run is checked as
        # a conversion and the kill tried again, up to KILLS times more. Its hand-off goes to a
        # program that opens nothing, so that no editor is left to wait for.
        set_text_command(NO_EDITOR_COMMAND)
        self.addCleanup(set_text_command, EDITOR_COMMAND)
        for _ in range(2 * KILLS):
            if kill == KILLS:
                break
            write(output, b"the earlier output")
            trace_path = self.new_trace()
            run = self.start([name + ".nfo"], self.folder, trace_path)
            deadline = time.monotonic() + TIMEOUT
            most = 0
            found = []
            # No pause between looks: the kill aims at the moment itself.
            while run.poll() is None and time.monotonic() < deadline:
                found = private_files(self.folder)
                most = max(most, len(found))
                try:
                    if found and reached(os.path.getsize(found[0]), complete):
                        break
                except FileNotFoundError:
                    pass
            if run.poll() is not None or not found:
                self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
                self.assert_output(output, data, "the output of a run that was not killed")
                continue
            kill += 1
            # The process itself: wine runs the program in the process it started.
            run.kill()
            run.wait()
            self.assertEqual(most, 1, f"kill {kill}: {most} private files were seen at once")
            state = private_file_state(read(trace_path).decode(errors="replace"))
            if state in ("marked", "moved"):
                # The file goes when Wine's server has closed the killed process's handles.
                wait_until(lambda: not private_files(self.folder), interval=0.02)
            for path in private_files(self.folder):
                # A mark whose call had not returned may still take the file meanwhile.
                try:
                    content = read(path)
                    shown = not_hidden(path)
                    os.remove(path)
                except FileNotFoundError:
                    continue
                # Wine makes a file hidden in a step of its own after creating it, which a kill
                # may also come before: a file left before the mark is told by being empty.
                self.assertTrue(
                    (state == "unmarked" and content == b"") or
                    (state == "cleared" and content == expected_output(data) and not shown),
                    f"kill {kill}: {path} of {len(content)} bytes was left with the file {state}, "
                    f"where a kill may leave {KILL_WINDOWS.get(state, 'nothing')}")
                windows[state] = windows.get(state, 0) + 1
            after = read(output)
            self.assertTrue(after == b"the earlier output" or
                            (state in ("cleared", "moved", "shown") and
                             after == expected_output(data)),
                            f"kill {kill}: the earlier output changed with the file {state}")
            if state == "moved" and not not_hidden(output):
                windows[state] = windows.get(state, 0) + 1
            self.assertTrue(state != "shown" or not_hidden(output),
                            f"kill {kill}: the output was left hidden once shown")
        self.assertEqual(kill, KILLS, f"the moment was seen in only {kill} of {2 * KILLS} runs")
        if windows:
            print(f"\n  kills within the steps of KILL_WINDOWS that left a file (or, once moved, a "
                  f"hidden output): {windows}", flush=True)

    def test_scanner(self):
        """A scanner holding the earlier output costs a short time, or fails the run cleanly.

        For SCANNER_HOLDS, a hold let go once the run's trace shows its first move refused and
        its wait for the next still gives the exact bytes, opened in the editor; a hold kept until
        the run has ended makes the run say "Błąd zapisu." in a box and hand nothing off, with the
        earlier output kept and nothing left. The helper says that it held the output and let it
        go; one that came too late, when the run had already moved its file, is run again."""
        # Long enough to write that the helper mostly sees the private file well before it is
        # complete, and text that the editor shows in a moment.
        data = b"".join(b"line %7d of a scanned file \xb0\xb1\xb2\r\n" % i for i in range(40_000))
        for number, (label, gets_through) in enumerate(SCANNER_HOLDS):
            with sub_case(label):
                for attempt in range(SCANNER_ATTEMPTS):
                    case_folder = os.path.join(self.folder, f"{number}_{attempt}")
                    if self.scanner_case(case_folder, data, gets_through):
                        break
                else:
                    self.fail(f"the helper came too late in all {SCANNER_ATTEMPTS} runs")

    def scanner_case(self, case_folder, data, gets_through):
        """One run of test_scanner in case_folder; False when the helper came too late for the
        run's private file, so that the run, now over, met no hold."""
        output = os.path.join(case_folder, "scanned.nfo.txt")
        write(os.path.join(case_folder, "scanned.nfo"), data)
        write(output, b"the earlier output")
        before = listing(case_folder)
        holder = subprocess.Popen(
            ["wine", HOLD_FILE, windows_path(case_folder), windows_path(output)],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(self.end, holder)
        self.assertEqual(read_line(holder, TIMEOUT), "ready", "the helper did not start")
        trace_path = self.new_trace()
        run = self.start(["scanned.nfo"], case_folder, trace_path)
        # A run that ends before the helper has spoken met no hold: the helper never saw its
        # private file, or saw it too late.
        said = wait_until(lambda: select.select([holder.stdout], [], [], 0)[0], process=run,
                          interval=0.005)
        held = read_line(holder, TIMEOUT) if said else "missed"
        if held == "missed":
            self.end(holder)
            self.assertEqual(self.wait_for_exit(run), 0, "a run that met no hold failed")
            self.close_editor("scanned.nfo.txt")
            return False
        self.assertEqual(held, "held", "the helper held nothing")
        if gets_through:
            waiting = wait_until(lambda: re.search(
                r":Call \w+\.Sleep\(0*" + f"{FIRST_WAIT_MS:x}" + r"\)",
                read(trace_path).decode(errors="replace")), process=run, interval=0.005)
            holder.stdin.close()
            self.assertTrue(waiting, "the run did not wait after a refused move")
            self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
            assert_same_bytes(self, read(output), expected_output(data), "the output")
            self.assertFalse(private_files(case_folder), "a private file was left")
            self.close_editor("scanned.nfo.txt")
        else:
            # The helper holds the output from the sight of the private file until after the
            # box, that is for all the run's attempts.
            self.check_message_box(run, trace_path, WRITE_ERROR)
            holder.stdin.close()
        self.assertTrue(read_line(holder, TIMEOUT) == "released" and
                        holder.wait(TIMEOUT) == 0, "the helper did not let the output go")
        if not gets_through:
            self.assertEqual(listing(case_folder), before,
                             "the earlier output changed, or a file was left")
        return True

    def test_same_input_at_once(self):
        """Runs at once on one input all succeed, and each hands the output off.

        SAME_INPUT_RUNS runs end with 0 and leave the exact output beside the input, nothing in
        the temporary folder and no private file. Each run's trace shows its hand-off, as
        check_hand_off says, starting the program that opens text files with the output.

        That program opens nothing here: an editor, started as the first runs finish, would hold
        the output while the others move theirs over it (the run then waits for it, and may give
        up after its retries; or the editor cannot open it), and the runs would meet the editors
        instead of each other."""
        data = b"".join(b"line %5d of one input \xdb\xdc\r\n" % i for i in range(2_000))
        write(os.path.join(self.folder, "same.nfo"), data)
        output = os.path.join(self.folder, "same.nfo.txt")
        write(output, b"the earlier output")
        set_text_command(NO_EDITOR_COMMAND)
        self.addCleanup(set_text_command, EDITOR_COMMAND)
        temp_before = listing(self.temp)
        traces = [self.new_trace() for _ in range(SAME_INPUT_RUNS)]
        runs = [self.start(["same.nfo"], self.folder, trace) for trace in traces]
        codes = [self.wait_for_exit(run) for run in runs]
        ends = {number: read(traces[number]).decode(errors="replace").splitlines()[-5:]
                for number, code in enumerate(codes) if code != 0}
        self.assertEqual(codes, [0] * SAME_INPUT_RUNS, f"the exit codes; the failed runs' traces "
                         f"end {ends}")
        self.assertEqual(sorted(listing(self.folder)), ["same.nfo", "same.nfo.txt"],
                         "files other than the output were left")
        self.assert_output(output, data, "the output")
        self.assertEqual(listing(self.temp), temp_before, "the temporary folder changed")
        started = trace_start(NO_EDITOR_COMMAND.replace("%1", windows_path(output))) + '"'
        for number, trace_path in enumerate(traces, 1):
            with sub_case(run=number):
                trace = read(trace_path).decode(errors="replace")
                self.check_hand_off(trace, output)
                self.assertIn("execute_from_key executing: " + started, trace,
                              "the hand-off did not start the program with the output")
                why = [line for line in trace.splitlines()
                       if "err:" in line or "CreateProcess returned" in line]
                self.assertTrue(re.search(r"Ret  shell32\.ShellExecuteExW\(\) retval=0*1 ", trace),
                                f"the hand-off failed: {why}")

    def test_pipe_input(self):
        """A named pipe is read as an input, and its output replaces an earlier fallback file.

        SERVE_PIPE serves the input through \\\\.\\pipe\\; beside a pipe no output can go, so
        the exact bytes go to NFO_in_temp.txt, replacing an earlier one (a pipe, whose identity
        cannot be asked, is no file the output could be), and are opened in the editor."""
        data = f"through a pipe, {self.ARCH}\r\n".encode() + bytes(range(0x80, 0x100)) * 300
        source = os.path.join(self.folder, "served.nfo")
        write(source, data)
        self.addCleanup(remove_if_there, self.temp_output)
        write(self.temp_output, b"an earlier fallback output")
        name = f"quillmar_{self.ARCH}_{os.getpid()}"
        server = subprocess.Popen(["wine", SERVE_PIPE, name, windows_path(source)], env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(server.stdout.close)
        self.addCleanup(self.end, server)
        self.assertEqual(read_line(server, TIMEOUT), "ready", "the pipe was not made")
        run = self.start(["\\\\.\\pipe\\" + name], self.folder)
        self.assertEqual(self.wait_for_exit(run), 0, "the exit code was not 0")
        self.assertTrue(read_line(server, TIMEOUT) == "served" and server.wait(TIMEOUT) == 0,
                        "the pipe's server did not serve the input")
        self.assert_output(self.temp_output, data, TEMP_FILE_NAME)
        self.assertFalse(private_files(self.temp), "a private file was left")
        self.close_editor(TEMP_FILE_NAME)

    @requires(IS_ROOT, "mounting a tmpfs needs root")
    def test_full_disk(self):
        """On a full disk the run says "Błąd zapisu." and keeps the earlier output.

        The disk is a small tmpfs mapped as drive Q:; nothing changes and nothing is handed
        off."""
        disk = os.path.join(self.folder, "disk")
        drive = os.path.join(self.env["WINEPREFIX"], "dosdevices", "q:")
        mount_tmpfs(disk, "1m")
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        os.symlink(disk, drive)
        self.addCleanup(remove_if_there, drive)
        data = random.Random(1).randbytes(150_000)
        write(os.path.join(disk, "big.nfo"), data)
        write(os.path.join(disk, "big.nfo.txt"), expected_output(data))
        fill(disk, 64 * 1024)
        before = listing(disk), listing(self.temp)
        self.run_with_message_box(["Q:\\big.nfo"], self.folder, WRITE_ERROR)
        self.assertEqual((listing(disk), listing(self.temp)), before,
                         "the earlier output or another file changed, or a file was left")

    @requires(IS_ROOT, "mounting a FUSE file system needs root")
    def test_read_error(self):
        """A read error part-way says "Błąd odczytu." and keeps the earlier output.

        For each of READ_ERRORS the earlier output stays as it was, nothing is left and nothing
        is handed off."""
        for number, (label, size, fail_at, beside) in enumerate(READ_ERRORS):
            with sub_case(label):
                data = random.Random(2).randbytes(size)
                case_folder = os.path.join(self.folder, str(number))
                os.makedirs(case_folder)
                fuse = case_folder + "_fuse"
                backing = os.path.join(fuse, "backing")
                write(backing, data)
                mount_point = os.path.join(fuse, "mnt")
                os.makedirs(mount_point)
                daemon = mount_failing_fuse(FAILING_FUSE, backing, fail_at, mount_point,
                                            os.path.join(fuse, "daemon.log"))
                self.assertTrue(daemon, "the FUSE file system did not mount: " +
                                read(os.path.join(fuse, "daemon.log")).decode(errors="replace"))
                self.addCleanup(unmount_failing_fuse, daemon, mount_point)
                source = os.path.join(mount_point, "input.nfo")
                output = self.temp_output
                if beside:
                    os.symlink(source, os.path.join(case_folder, "broken.nfo"))
                    source = os.path.join(case_folder, "broken.nfo")
                    output = source + ".txt"
                else:
                    self.addCleanup(remove_if_there, output)
                write(output, expected_output(data))
                before = listing(case_folder), listing(self.temp)
                self.run_with_message_box([windows_path(source)], case_folder,
                                          READ_ERROR)
                self.assertEqual((listing(case_folder), listing(self.temp)), before,
                                 "the earlier output or another file changed, or a file was left")


@requires(not MISSING, f"{', '.join(MISSING)} not installed (scripts/test installs them)")
class X86(Cases, unittest.TestCase):
    """The 32-bit executable."""

    ARCH = "x86"


@requires(not MISSING, f"{', '.join(MISSING)} not installed (scripts/test installs them)")
class X64(Cases, unittest.TestCase):
    """The 64-bit executable."""

    ARCH = "x64"


if __name__ == "__main__":
    if len(sys.argv) < 11:
        sys.exit(__doc__)
    (EXECUTABLES["x86"], EXECUTABLES["x64"], FAILING_FUSE, HOLD_FILE, SERVE_PIPE,
     DISPOSITION_PROBE, PLACES_PROBES["x86"], PLACES_PROBES["x64"], FAILING_LIFTS["x86"],
     FAILING_LIFTS["x64"]) = (os.path.abspath(path) for path in sys.argv[1:11])
    main(argv=sys.argv[:1] + sys.argv[11:])
