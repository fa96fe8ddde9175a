#include "transcode.h"

#include <bit>
#include <cstdint>
#include <cstring>

const char utf8_bom[4] = "\xEF\xBB\xBF";
const char output_footer[] = "\n-- \nVelkaro Quillmar - View and convert nfo files.";

// Input bytes read at a time: the stream layer is called once a block, not once a byte.
static constexpr size_t input_block_size = 64 * 1024;
static unsigned char input_block[input_block_size];
// Room for the mark, a whole block at three bytes a byte, the footer, and the three bytes past the
// end that storing the last byte's slot as four bytes may touch.
static unsigned char output_block[3 + 3 * input_block_size + sizeof output_footer + 3];

// Writes the translation of the byte at in to out and returns the end of what was written: all
// four bytes of its slot are stored as one word, and out moves on by the count in the last one.
static inline unsigned char* translate_byte(const unsigned char* in, unsigned char* out) {
    uint32_t slot;
    memcpy(&slot, byte_output[*in].data(), 4);
    memcpy(out, &slot, 4);
    return out + (std::endian::native == std::endian::little ? slot >> 24 : slot & 0xFF);
}

// Sixteen input bytes at a time, compared lane by lane; GCC and Clang turn these into SSE2 on x86,
// NEON on ARM, and elsewhere (s390x without its vector unit) into byte compares in general
// registers, combined in 64-bit words.
typedef signed char byte_lanes __attribute__((vector_size(16)));

// True when no lane of lanes, the result of a comparison, is set.
static inline bool none_set(byte_lanes lanes) {
    uint64_t words[2];
    memcpy(words, &lanes, 16);
    return !(words[0] | words[1]);
}

// True when the sixteen bytes of chunk stand for themselves: none is 0x80 or above (negative as a
// signed char) or a control below 0x0E, except CR LF pairs, which come out as they went in.
static inline bool stands_for_itself(byte_lanes chunk) {
    byte_lanes stops = chunk < 0x0E;
    if (none_set(stops)) return true;
    byte_lanes cr = chunk == '\r';
    byte_lanes lf = chunk == '\n';
    byte_lanes none = {};
    // The lane after each lane in memory, and the lane before; past either end counts as unset.
    byte_lanes lf_after =
        __builtin_shufflevector(lf, none, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    byte_lanes cr_before =
        __builtin_shufflevector(cr, none, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    return none_set((stops ^ (cr | lf)) | (cr ^ lf_after) | (lf ^ cr_before));
}

// Translates count bytes of in to out and returns the end of what was written. Sixteen bytes that
// stand for themselves are copied at once; others go through the table.
static unsigned char* translate_block(const unsigned char* in, size_t count, unsigned char* out) {
    const unsigned char* end = in + count;
    for (; end - in >= 16; in += 16) {
        byte_lanes chunk;
        memcpy(&chunk, in, 16);
        if (stands_for_itself(chunk)) {
            memcpy(out, &chunk, 16);
            out += 16;
            continue;
        }
        // Unrolled at -O2 too, where the loop's own counting would cost half as much again.
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            out = translate_byte(in + i, out);
    }
    for (; in < end; ++in)
        out = translate_byte(in, out);
    return out;
}

void transcode_stream(FILE* input, FILE* output) {
    unsigned char* out = output_block;
    memcpy(out, utf8_bom, 3);
    out += 3;
    for (;;) {
        size_t count = fread(input_block, 1, input_block_size, input);
        out = translate_block(input_block, count, out);
        // A short block is the end of the input, or a read error, which ends it the same way.
        if (count < input_block_size) break;
        fwrite(output_block, 1, out - output_block, output);
        out = output_block;
    }
    memcpy(out, output_footer, sizeof output_footer - 1);
    out += sizeof output_footer - 1;
    fwrite(output_block, 1, out - output_block, output);
}
