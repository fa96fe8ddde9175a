#include "transcode.h"

#include <bit>
#include <cstdint>
#include <cstring>

const char utf8_bom[4] = "\xEF\xBB\xBF";
const char output_footer[] = "\n-- \nVelkaro Quillmar - View and convert nfo files.";

// Input bytes read at a time: the stream layer is called once a block, not once a byte.
static constexpr size_t input_block_size = 64 * 1024;
static unsigned char input_block[input_block_size];
// Room for the mark, a whole block at three bytes a byte, the footer, and the last slot's spare
// bytes, which every store writes although the count does not cover them.
static unsigned char output_block[3 + 3 * input_block_size + sizeof output_footer + 8];

// Writes the translation of the byte at in to out and returns the end of what was written: all
// four bytes of its slot are stored as one word, and out moves on by the count in the last one.
static inline unsigned char* translate_byte(const unsigned char* in, unsigned char* out) {
    uint32_t slot;
    memcpy(&slot, byte_output[*in].data(), 4);
    memcpy(out, &slot, 4);
    return out + (std::endian::native == std::endian::little ? slot >> 24 : slot & 0xFF);
}

// Bit 7 set in each byte of word that may not stand for itself: 0x80 and above, and the controls
// below 0x0E, CR and LF among them. Bytes after a flagged one may be flagged too; the first never
// is wrongly.
static inline uint64_t bytes_to_translate(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101;
    return (word | (word - ones * 0x0E)) & (ones * 0x80);
}

// Translates count bytes of in to out and returns the end of what was written. Eight bytes at a
// time that all stand for themselves are copied as one word; other words go through the table.
static unsigned char* translate_block(const unsigned char* in, size_t count, unsigned char* out) {
    const unsigned char* end = in + count;
    for (; end - in >= 8; in += 8) {
        uint64_t word;
        memcpy(&word, in, 8);
        if (!bytes_to_translate(word)) {
            memcpy(out, &word, 8);
            out += 8;
            continue;
        }
        for (int i = 0; i < 8; ++i)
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
