#!/usr/bin/env python3
"""Writes release.nfo, the bundled sample, from the drawing below: code page 852 with DOS line
ends, except the half blocks ▌ and ▐, which DOS art keeps at 0xDD and 0xDE where code page 852
has Ţ and Ů, as Quillmar reads them.

usage: examples/draw_release_nfo.py [OUTPUT]   (examples/release.nfo unless given)
"""

import os
import sys

DRAWING = """\
╔══════════════════════════════════════════════════════════════╗
║░▒▓█▌                                                    ▐█▓▒░║
║        ▄▀▀▀▄ █   █ ▀█▀ █     █     █▄ ▄█  ▄▀▀▄  █▀▀▀▄        ║
║        █   █ █   █  █  █     █     █ ▀ █ █▄▄▄▄█ █▄▄▄▀        ║
║        ▀▄▄▀▄ ▀▄▄▄▀ ▄█▄ █▄▄▄▄ █▄▄▄▄ █   █ █    █ █   █        ║
║░▒▓█▌                  nfo ▐▓▒░▒▓▌ txt                   ▐█▓▒░║
╠══════════════════════════════════════════════════════════════╣
║  ┌───────────────┬────────────────────────────────────────┐  ║
║  │ Wydanie       │ 1.0, grudzień 2026                     │  ║
║  │ Strona kodowa │ 852 (DOS Latin 2)                      │  ║
║  │ Języki        │ polski, čeština, slovenčina, magyar    │  ║
║  └───────────────┴────────────────────────────────────────┘  ║
║                                                              ║
║   Zażółć gęślą jaźń.                                         ║
║   Příliš žluťoučký kůň úpěl ďábelské ódy.                    ║
║   Ľúbostný kôň ďaleko skáče, vŕba šumí.                      ║
║   Árvíztűrő tükörfúrógép.                                    ║
║                                                              ║
║   ■ ramki ═ ║ ─ │ ╬ ┼   ■ bloki █ ▀ ▄ ▌ ▐   ■ cienie ░ ▒ ▓   ║
╚══════════════════════════════════════════════════════════════╝
          ░░░▒▒▒▓▓▓███  Velkaro Quillmar  ███▓▓▓▒▒▒░░░
"""

HALF_BLOCKS = {"▌": b"\xdd", "▐": b"\xde"}


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "release.nfo")
    text = DRAWING.replace("\n", "\r\n")
    data = b"".join(HALF_BLOCKS.get(c) or c.encode("cp852") for c in text)
    with open(output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
