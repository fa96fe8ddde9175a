"""What every end-to-end test shares: the one time limit, the output expected for an input (worked
out apart from the program), a private X display and its windows, a Wine prefix and a FUSE
mount."""

import contextlib
import os
import select
import signal
import subprocess
import time
import tomllib

# Seconds that any one wait may take: for a window, a run, a mount or a display. Only a stalled
# machine or a hang takes that long, so a busy one never trips it.
TIMEOUT = 60
# Seconds for what a run brings about in milliseconds: its end, its output started, its end after a
# signal. Ample on two busy processors or under the sanitizers, and a case where the run does not
# do it fails in seconds rather than TIMEOUT.
PROMPT_TIMEOUT = 15

# The facts that the tests expect, written out apart from the program in expected.toml.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected.toml"), "rb") as f:
    EXPECTED = tomllib.load(f)
BOM = EXPECTED["mark"].encode()
FOOTER = EXPECTED["footer"].encode()
CHANGED = {int(byte, 16): text.encode() for byte, text in EXPECTED["changed"].items()}
# The message box's title and the three messages' texts.
CAPTION = EXPECTED["messages"]["caption"]
NO_FILE = EXPECTED["messages"]["no_file"]
WRITE_ERROR = EXPECTED["messages"]["write_error"]
READ_ERROR = EXPECTED["messages"]["read_error"]
NO_DISPLAY = EXPECTED["messages"]["no_display"]

# Each byte's text from Python's own cp852 codec, with the program's changes on top.
CHARACTER = [CHANGED.get(b, bytes([b]).decode("cp852").encode()) for b in range(256)]


def expected_output(data):
    """The output for data, worked out apart from the program: mark, text, footer."""
    return BOM + b"".join(CHARACTER[b] for b in data) + FOOTER


def message_line(message):
    """The line that a run with no display writes to standard error for message."""
    return f"{CAPTION}: {message}\n"


def first_difference(actual, expected):
    """The offset of the first byte at which actual and expected part (the shorter one's length
    when one starts the other); found by halves, comparing slices, as outputs may be megabytes."""
    low, high = 0, min(len(actual), len(expected))
    while low < high:
        middle = (low + high + 1) // 2
        if actual[:middle] == expected[:middle]:
            low = middle
        else:
            high = middle - 1
    return low


def bytes_around(data, at, around=8):
    """The bytes of data from around before at to around after it in hexadecimal, the one at at in
    brackets, for a failure's message."""
    start = max(0, at - around)
    shown = ["..."] if start else []
    shown += [f"[{b:02x}]" if i == at else f"{b:02x}"
              for i, b in enumerate(data[start:at + around], start)]
    shown.append("[end]" if at >= len(data) else "..." if at + around < len(data) else "(end)")
    return " ".join(shown)


def assert_same_bytes(test, actual, expected, what):
    """Fails test (a unittest case) when actual is not expected, saying what it was, where the two
    part and a few bytes of each around that, never the whole of either."""
    if actual == expected:
        return
    at = first_difference(actual, expected)
    test.fail(f"{what}: {len(actual)} bytes where {len(expected)} are expected, first difference "
              f"at byte {at}\n  actual:   {bytes_around(actual, at)}\n"
              f"  expected: {bytes_around(expected, at)}")


def read(path):
    with open(path, "rb") as content:
        return content.read()


def write(path, content):
    """Writes content (bytes) to path, making its folder first."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


@contextlib.contextmanager
def sub_case(*description, **values):
    """One case of a table, which stops the test at its first failure (where unittest's subTest
    would go on to the next case, each failing the same way, maybe after a wait): the failure names
    the case, as subTest's arguments do."""
    try:
        yield
    except AssertionError as failure:
        named = " ".join([*map(str, description), *(f"{k}={v!r}" for k, v in values.items())])
        failure.args = (f"[{named}] {failure.args[0] if failure.args else ''}", *failure.args[1:])
        raise


def how_it_ended(returncode):
    """A run's exit code in words; a negative one names the signal that ended it (-25 is SIGXFSZ,
    from a limit on the size of the files a run may write)."""
    if returncode >= 0:
        return f"exited with {returncode}"
    try:
        return (f"ended by {signal.Signals(-returncode).name} "
                f"({signal.strsignal(-returncode)}, {returncode})")
    except ValueError:
        return f"ended by signal {-returncode} ({returncode})"


def wait_until(condition, timeout=TIMEOUT, process=None, interval=0.05):
    """Polls condition until it gives a true value, and returns that value; None after timeout,
    or as soon as process (when given) has ended."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline or (process is not None and process.poll() is not None):
            return None
        time.sleep(interval)


def repeat_until(act, condition):
    """Does act() until condition() gives a true value, and returns that value; None when it did
    not within TIMEOUT. For a window that acts on input only after a moment (GTK's Open dialog just
    after its field changed, a window that a message of its own has just left, Wine's window that
    has not yet seen the mouse): the tries come ever less often, as one that comes before the
    window has shown what it did with the one before may undo that."""
    deadline = time.monotonic() + TIMEOUT
    interval = 0.1
    while time.monotonic() < deadline:
        act()
        value = wait_until(condition, min(interval, deadline - time.monotonic()))
        if value:
            return value
        interval = min(2 * interval, 5)
    return None


def start_display(*options, size="1280x1024", **popen_options):
    """Starts Xvfb on a free display, with further options; returns the process and the display's
    name (":N"). Xvfb picks the number itself and reports it (-displayfd)."""
    read_end, write_end = os.pipe()
    # -noreset: by default the server starts afresh whenever its last client leaves, and a program
    # that connects meanwhile finds no display.
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24", "-nolisten", "tcp",
         "-noreset", *options], pass_fds=[write_end], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, **popen_options)
    os.close(write_end)
    number = b""
    try:
        while not number.endswith(b"\n"):
            if not select.select([read_end], [], [], TIMEOUT)[0]:
                raise RuntimeError("Xvfb did not report a display")
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb ended before reporting a display")
            number += chunk
    except RuntimeError:
        stop_display(xvfb)
        raise
    finally:
        os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def stop_display(xvfb):
    xvfb.terminate()
    xvfb.wait()


def literal(name):
    """name as a regular expression that matches it alone."""
    return "".join("\\" + c if c in ".[]()*+?{}|^$\\" else c for c in name)


# The name of a message box's window.
BOX = "^" + literal(CAPTION) + "$"
# The kinds of message box the program shows (all three messages are errors), each with the icon
# that GTK's theme draws for it and the style that asks Windows for its icon.
BOX_KINDS = {"error": {"gtk_icon": "dialog-error", "windows_style": 0x10}}


class Screen:
    """The windows on one X display (the DISPLAY of env), found by name and driven with xdotool.
    Without a window manager nothing gives a window the keyboard but these calls."""

    def __init__(self, env):
        self.env = env

    def xdotool(self, *arguments):
        return subprocess.run(["xdotool", *arguments], env=self.env, capture_output=True,
                              text=True, timeout=TIMEOUT).stdout

    def windows(self, pattern):
        """Visible windows whose name matches pattern (a POSIX extended regular expression)."""
        # A window that goes while xdotool looks at it is an X error that cuts the list short;
        # xdotool then says so on standard error, and the search is made again.
        for _ in range(10):
            search = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern],
                                    env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
            if not search.stderr:
                break
        return [int(w) for w in search.stdout.split()]

    def wait_for_window(self, pattern, process=None, timeout=TIMEOUT):
        """The first visible window matching pattern; None after timeout or once process ends."""
        found = wait_until(lambda: self.windows(pattern), timeout, process)
        return found[0] if found else None

    def wait_for_new_window(self, known, timeout=TIMEOUT):
        """The first visible window, named or not, that is not among known; None after timeout."""
        new = wait_until(lambda: [w for w in self.windows("") if w not in known], timeout)
        return new[0] if new else None

    def shown_before_exit(self, pattern, process, timeout=TIMEOUT):
        """Whether a window matching pattern is seen before process ends (within timeout)."""
        deadline = time.monotonic() + timeout
        while process.poll() is None and time.monotonic() < deadline:
            if self.windows(pattern):
                return True
            time.sleep(0.05)
        return False

    def gone(self, window, timeout=TIMEOUT):
        """Whether window is no longer visible within timeout."""
        return bool(wait_until(lambda: window not in self.windows(""), timeout))

    def picture(self, window="root"):
        """What window (by default the whole screen) shows, as 8-bit RGB bytes row by row."""
        return subprocess.run(["import", "-window", str(window), "-depth", "8", "rgb:-"],
                              env=self.env, capture_output=True, check=True,
                              timeout=TIMEOUT).stdout

    def press(self, window, *keys):
        """Gives window the keyboard and presses keys; nothing when window is gone, as the keys
        would go to another window."""
        # One xdotool: a window that cannot take the keyboard ends it before the keys.
        self.xdotool("windowfocus", "--sync", str(window), "key", "--clearmodifiers", *keys)

    def press_until(self, window, key, condition):
        """Presses key on window until condition() gives a true value (see repeat_until)."""
        return repeat_until(lambda: self.press(window, key), condition)

    def close(self, window, key="alt+F4", tries=3):
        """Presses key on window until it is gone (a key sent while it still starts can be lost);
        whether it went."""
        for _ in range(tries):
            self.press(window, key)
            if self.gone(window, TIMEOUT / tries):
                return True
        return False

    def type(self, window, text, delay=5):
        """Types text into window's focused field; nothing when window is gone."""
        self.xdotool("windowfocus", "--sync", str(window), "type", "--delay", str(delay), text)

    def paste(self, window, text, select_keys=("End", "shift+Home")):
        """Replaces the text of window's focused field with text from the clipboard, which xclip
        serves; whether the window read it.

        xdotool types a character outside the keyboard's map on a spare key that it maps to that
        character just before, and a program may read the key after the map has moved on."""
        clipboard = subprocess.Popen(
            ["xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING"], env=self.env,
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
            self.xdotool("windowfocus", "--sync", str(window))
            # A program may paste its own copy of the last clipboard if it has not yet seen the
            # new one, or lose the keys while it still gives the field the keyboard; xclip
            # counting a request shows that the paste read this text. The keys are pressed again
            # every few seconds: they select the field's text and replace it, once or again.
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                self.xdotool("key", *select_keys, "ctrl+v")
                if waiting_for(2, 3):
                    return True
            return False
        finally:
            clipboard.kill()
            clipboard.wait()
            clipboard.stdout.close()


def flag_names(value, fields):
    """value in hexadecimal with the names of its parts, for a failure's message: fields are
    (mask, {part: name}) for a field of several bits and (bit, name) for a flag; a part without a
    name, and any bits that no field covers, are shown in hexadecimal. "0x30 (MB_OK |
    MB_ICONWARNING)" where MB_ICONERROR, "0x10 (MB_OK | MB_ICONERROR)", is expected."""
    names, covered = [], 0
    for mask, named in fields:
        covered |= mask
        if isinstance(named, str):
            if value & mask:
                names.append(named)
        elif value & mask in named:
            names.append(named[value & mask])
        elif value & mask:
            names.append(hex(value & mask))
    if value & ~covered:
        names.append(hex(value & ~covered))
    return f"{value:#x} ({' | '.join(names) or 0})"


def windows_path(path):
    """The path under Wine's drive Z:, which is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_environment(folder, display, **settings):
    """The environment of a Wine prefix in folder on display, with further settings on top."""
    env = {key: value for key, value in os.environ.items() if key not in ("TEMP", "TMP")}
    env.update(DISPLAY=display, WINEPREFIX=os.path.join(folder, "prefix"), WINEDEBUG="-all",
               HOME=os.path.join(folder, "home"),
               # No menu entries or file types exported to the desktop, no Mono or Gecko prompts.
               WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d", **settings)
    return env


def boot_wine_prefix(env, registry=None, persistent=True):
    """Makes the prefix of env (from wine_environment) and imports registry (the text of a .reg
    file) into it. A persistent prefix keeps its wineserver running until stop_wine_prefix, which
    spares each run its start; otherwise the server ends with the last program, as
    settle_wine_prefix waits for."""
    os.makedirs(env["HOME"], exist_ok=True)
    os.makedirs(env["WINEPREFIX"])
    if persistent:
        subprocess.run(["wineserver", "-p"], env=env, check=True)
    folder = os.path.dirname(env["WINEPREFIX"])
    # Into a file: the processes that wineboot starts keep its output open after it returns.
    with open(os.path.join(folder, "wineboot.log"), "w+") as log:
        boot = subprocess.run(["wineboot", "-i"], env=env, stdout=log, stderr=log, timeout=300)
        if boot.returncode != 0:
            log.seek(0)
            raise RuntimeError(f"wineboot -i exited with {boot.returncode}: {log.read()}")
    if registry:
        settings = os.path.join(folder, "settings.reg")
        write(settings, registry.encode())
        subprocess.run(["wine", "regedit", "/S", windows_path(settings)], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
    if not persistent:
        settle_wine_prefix(env)


def wine_temp_folder(env):
    """The user's temporary folder in the prefix of env, as Wine itself gives it: its Windows
    path (%TEMP% as a program sees it) and the Unix path of that folder (winepath)."""
    echo = subprocess.run(["wine", "cmd", "/c", "echo", "%TEMP%"], env=env, capture_output=True,
                          check=True, timeout=TIMEOUT)
    windows = echo.stdout.decode(errors="replace").strip()
    unix = subprocess.run(["winepath", "-u", windows], env=env, capture_output=True, check=True,
                          timeout=TIMEOUT).stdout.decode().strip()
    return windows, unix


def settle_wine_prefix(env):
    """Waits until every program in the prefix of env (not persistent) has ended, also those
    started in the background, and its wineserver with them."""
    subprocess.run(["wineserver", "-w"], env=env, timeout=TIMEOUT)


def stop_wine_prefix(env):
    subprocess.run(["wineserver", "-k"], env=env)
    subprocess.run(["wineserver", "-w"], env=env)


def mount_failing_fuse(program, backing, fail_at, mount_point, log_path):
    """Mounts program (failing_fuse) at mount_point, serving backing as input.nfo with reads that
    fail from fail_at on; returns the daemon once mounted, None (after reading its log into the
    error) when it ends first or does not mount within TIMEOUT."""
    with open(log_path, "wb") as log:
        daemon = subprocess.Popen([program, backing, str(fail_at), mount_point], stdout=log,
                                  stderr=log)
    if wait_until(lambda: os.path.ismount(mount_point), TIMEOUT, daemon, interval=0.02):
        return daemon
    if daemon.poll() is None:
        daemon.kill()
    daemon.wait()
    return None


def unmount_failing_fuse(daemon, mount_point):
    """Unmounts the FUSE file system and waits for its daemon to end. A process that still has a
    file open there for a moment (Wine's server, on a busy machine) makes umount fail, so it is
    tried again until the daemon has gone, and detached lazily at the time limit."""
    deadline = time.monotonic() + TIMEOUT
    while daemon.poll() is None and time.monotonic() < deadline:
        subprocess.run(["umount", mount_point], stderr=subprocess.DEVNULL)
        try:
            daemon.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass
    if daemon.poll() is None:
        subprocess.run(["umount", "-l", mount_point], stderr=subprocess.DEVNULL)
    daemon.wait(timeout=TIMEOUT)
