#pragma once

// What the transcoder's tests hold its output against, written out apart from the program in
// tests/expected.toml: the mark, the footer, and the bytes whose text is not what code page 852
// gives them.

#include "expected.h"

#include <cstdio>
#include <string>

inline const std::string reference_bom = expected_mark;
inline const std::string reference_footer = expected_footer;

// Where output parts from expected, for a failure's message: the first byte at which they part,
// both lengths, and a few bytes of each around it in hexadecimal (the differing one in brackets).
inline std::string where_outputs_differ(const std::string& output, const std::string& expected) {
    size_t at = 0;
    while (at < output.size() && at < expected.size() && output[at] == expected[at])
        ++at;
    const size_t before = 8, after = 8;
    size_t from = at < before ? 0 : at - before;
    auto around = [&](const std::string& text) {
        std::string shown = from > 0 ? "... " : "";
        char hex[8];
        for (size_t i = from; i < at + after && i < text.size(); ++i) {
            snprintf(hex, sizeof hex, i == at ? "[%02x] " : "%02x ", (unsigned char)text[i]);
            shown += hex;
        }
        if (at >= text.size())
            shown += "[end]";
        else
            shown += at + after >= text.size() ? "(end)" : "...";
        return shown;
    };
    return "the output differs at byte " + std::to_string(at) + " (" +
           std::to_string(output.size()) + " bytes, " + std::to_string(expected.size()) +
           " expected)\n  output:   " + around(output) + "\n  expected: " + around(expected);
}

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
