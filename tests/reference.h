#pragma once

// What the transcoder's tests hold its output against, written out apart from the program in
// tests/expected.toml: the mark, the footer, and the bytes whose text is not what code page 852
// gives them.

#include "expected.h"

#include <string>

inline const std::string reference_bom = expected_mark;
inline const std::string reference_footer = expected_footer;

// Writes the text of byte b into text and returns true when b is one of the changed bytes (CR
// dropped, LF as CR LF, 0xDD and 0xDE as the half blocks, 0xFF as an apostrophe).
inline bool changed_character(unsigned char b, std::string* text) {
    for (const expected_change& change : expected_changes)
        if (change.byte == b) {
            *text = change.text;
            return true;
        }
    return false;
}
