#pragma once

// The table of characters that the input's bytes become, defined in char_map.cpp, and the tables
// derived from it when the program is built.

#include <array>

// What every LF of the input becomes.
inline constexpr char line_end[3] = "\r\n";
// The first byte that char_map holds. Every byte below it stands for itself (but CR and LF); the
// table starts three bytes before 0x80, as it always has, so that "}", "~" and DEL, which stand
// for themselves in code page 852 too, can be given another character like any byte above them.
inline constexpr unsigned char char_map_first = 0x7D;
// One slot for each byte from char_map_first to 0xFF.
inline constexpr int char_map_slots = 256 - char_map_first;
// UTF-8 bytes for input bytes char_map_first to 0xFF; slot b - char_map_first, written up to its
// first NUL.
extern const char char_map[char_map_slots][4];

// Every byte value's output, derived from the rules above and char_map when the program is built:
// up to three bytes, then their count in the last element.
extern const std::array<std::array<unsigned char, 4>, 256> byte_output;

// Byte k of the text of each byte 0x80 + i in column k, row i, or 0 where the text is shorter: the
// AVX-512 kernel's lookup tables, made from char_map when the program is built.
extern const std::array<std::array<unsigned char, 128>, 3> high_byte_columns;
