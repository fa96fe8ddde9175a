#!/usr/bin/env python3
"""Writes expected.toml's mark, footer and changed bytes as a C++ header for reference.h, when the
tests are built.

    make_reference.py EXPECTED_TOML OUTPUT_HEADER
"""

import sys
import tomllib


def literal(text):
    """text's UTF-8 bytes as a C++ string literal: printable ASCII as it is, every other byte an
    octal escape of three digits, which no following character can lengthen."""
    return '"' + "".join(chr(byte) if 0x20 <= byte < 0x7F and chr(byte) not in '"\\?' else
                         f"\\{byte:03o}" for byte in text.encode()) + '"'


def main(source, header):
    with open(source, "rb") as f:
        expected = tomllib.load(f)
    changes = ",\n".join(f"    {{0x{int(byte, 16):02X}, {literal(text)}}}"
                         for byte, text in expected["changed"].items())
    content = f"""#pragma once

// Made from tests/expected.toml by tests/make_reference.py when the tests are built.

struct expected_change {{
    unsigned char byte;
    const char* text;
}};

inline constexpr char expected_mark[] = {literal(expected["mark"])};
inline constexpr char expected_footer[] = {literal(expected["footer"])};
inline constexpr expected_change expected_changes[] = {{
{changes},
}};
"""
    with open(header, "w") as f:
        f.write(content)


if __name__ == "__main__":
    main(*sys.argv[1:])
