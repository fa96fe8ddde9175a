#pragma once

#include <array>
#include <cstdio>

// The byte-order mark that starts every output.
extern const char utf8_bom[4];
// What every LF of the input becomes.
inline constexpr char line_end[3] = "\r\n";
// UTF-8 bytes for input bytes 0x7D-0xFF; slot b - 0x7D, written up to its first NUL.
extern const char char_map[131][4];
// The signature that ends every output; its line breaks are single LF bytes.
extern const char output_footer[];

// Every byte value's output, derived from the rules above and char_map when the program is built:
// up to three bytes, then their count in the last element.
extern const std::array<std::array<unsigned char, 4>, 256> byte_output;

// Writes the whole output for the bytes of input: mark, translated text, footer.
// Closes neither stream; the caller checks both for errors.
void transcode_stream(FILE* input, FILE* output);
