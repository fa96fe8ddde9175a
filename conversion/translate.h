#pragma once

// The ways of translating a block of input bytes, shared by transcode.cpp and the processor's own
// kernels. Each writes the text of count bytes at in to out and returns the end of what it wrote;
// each may store up to translation_slack bytes past that end, which the caller's buffer has room
// for.

#include "char_map.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t translation_slack = 64;

using translate_function = unsigned char* (*)(const unsigned char* in, size_t count,
                                              unsigned char* out);

// Writes the translation of the byte at in to out and returns the end of what was written: all
// four bytes of its byte_output slot are stored as one word, and out moves on by the count in the
// last one.
inline unsigned char* translate_byte(const unsigned char* in, unsigned char* out) {
    uint32_t slot;
    memcpy(&slot, byte_output[*in].data(), 4);
    memcpy(out, &slot, 4);
    return out + (std::endian::native == std::endian::little ? slot >> 24 : slot & 0xFF);
}

// Every byte through translate_byte: what each way does with the bytes that its wider steps leave.
inline unsigned char* translate_bytes_by_table(const unsigned char* in, size_t count,
                                               unsigned char* out) {
    for (const unsigned char* end = in + count; in < end; ++in)
        out = translate_byte(in, out);
    return out;
}

// True when the count bytes at in, a whole number of 64-byte chunks, are their own text: none is
// 0x80 or above, and every CR is directly followed by LF and every LF directly preceded by CR
// within them. Where a kernel has no such check it is null, and every block is translated.
using check_function = bool (*)(const unsigned char* in, size_t count);

// True when the processor and the system can run the kernels of that width; false elsewhere.
bool avx2_supported();
bool avx512_supported();

// Thirty-two bytes at a time checked with AVX2, the rest through the table.
unsigned char* translate_avx2(const unsigned char* in, size_t count, unsigned char* out);
bool stand_for_themselves_avx2(const unsigned char* in, size_t count);
// Every byte translated in AVX-512 registers: 63 at a time, looked up and packed together.
unsigned char* translate_avx512(const unsigned char* in, size_t count, unsigned char* out);
bool stand_for_themselves_avx512(const unsigned char* in, size_t count);
