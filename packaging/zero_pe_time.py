#!/usr/bin/env python3
"""Sets the time in a PE file's header to zero, in place.

usage: zero_pe_time.py FILE

makensis runs it on the setup's header before it writes the setup (!packhdr in quillmar.nsi), so
that the setup, and the uninstaller that copies the header, carry no time: the header comes with
the time at which NSIS itself was built. The header's checksum is zero, which Windows does not
check in a program, and stays so.
"""

import struct
import sys


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "r+b") as f:
        header = f.read(0x40)
        if header[:2] != b"MZ":
            sys.exit(f"{sys.argv[1]} is no PE file")
        (pe,) = struct.unpack_from("<I", header, 0x3C)
        f.seek(pe)
        if f.read(4) != b"PE\0\0":
            sys.exit(f"{sys.argv[1]} is no PE file")
        # The COFF header: machine, number of sections, then the time.
        f.seek(pe + 8)
        f.write(struct.pack("<I", 0))


if __name__ == "__main__":
    main()
