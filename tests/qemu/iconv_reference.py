#!/usr/bin/env python3
"""Writes the host iconv's UTF-8 text for every byte value 0-255 in turn, read as code page 852, to
the file named: the reference of the transcoder's tests where they run without an iconv of theirs.

usage: iconv_reference.py OUTPUT
"""

import subprocess
import sys

text = subprocess.run(["iconv", "-f", "CP852", "-t", "UTF-8"], input=bytes(range(256)),
                      capture_output=True, check=True).stdout
with open(sys.argv[1], "wb") as f:
    f.write(text)
