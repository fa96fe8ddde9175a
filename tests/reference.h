#pragma once

// What the transcoder's tests hold its output against, written out apart from the program: the
// mark, the footer, and the five bytes whose text is not what code page 852 gives them.

#include <string>

inline const std::string reference_bom = "\xEF\xBB\xBF";
inline const std::string reference_footer = "\n-- \nVelkaro Quillmar - View and convert nfo files.";

// Writes the text of byte b into text and returns true when b is one of the five changed bytes:
// CR dropped, LF as CR LF, 0xDD and 0xDE as the half blocks, 0xFF as an apostrophe.
inline bool changed_character(unsigned char b, std::string* text) {
    switch (b) {
    case 0x0D:
        *text = "";
        return true;
    case 0x0A:
        *text = "\r\n";
        return true;
    case 0xDD:
        *text = "\xE2\x96\x8C";
        return true;
    case 0xDE:
        *text = "\xE2\x96\x90";
        return true;
    case 0xFF:
        *text = "'";
        return true;
    }
    return false;
}
