"""What every end-to-end test shares: the one time limit, the output expected for an input (worked
out apart from the program), and a private X display."""

import os
import select
import subprocess

# Seconds that any one wait may take: for a window, a run, a mount or a display. Only a stalled
# machine or a hang takes that long, so a busy one never trips it.
TIMEOUT = 60

BOM = b"\xef\xbb\xbf"
FOOTER = b"\n-- \nVelkaro Quillmar - View and convert nfo files."

# Each byte's text from Python's own cp852 codec, with the program's five changes on top.
CHANGED = {0x0D: b"", 0x0A: b"\r\n", 0xDD: "\u258c".encode(), 0xDE: "\u2590".encode(), 0xFF: b"'"}
CHARACTER = [CHANGED.get(b, bytes([b]).decode("cp852").encode()) for b in range(256)]


def expected_output(data):
    """The output for data, worked out apart from the program: mark, text, footer."""
    return BOM + b"".join(CHARACTER[b] for b in data) + FOOTER


def start_display(*options):
    """Starts Xvfb on a free display, with further options; returns the process and the display's
    name (":N"). Xvfb picks the number itself and reports it (-displayfd)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
         *options], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
