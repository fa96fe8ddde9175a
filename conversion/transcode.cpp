#include "transcode.h"
#include "char_map.h"
#include "translate.h"

#include <cstdint>
#include <cstring>

const char utf8_bom[4] = "\xEF\xBB\xBF";
const char output_footer[] = "\n-- \nVelkaro Quillmar - View and convert nfo files.";

static unsigned char input_block[input_block_size];
// Room for the mark, a whole block at three bytes a byte, the footer, and what a translation may
// store past the end of its text.
static unsigned char
    output_block[3 + 3 * input_block_size + sizeof output_footer + translation_slack];

// The rules themselves, one byte at a time: the reference that every faster way must match.
static unsigned char* translate_one_by_one(const unsigned char* in, size_t count,
                                           unsigned char* out) {
    for (const unsigned char* end = in + count; in < end; ++in) {
        if (*in == '\r') continue;
        if (*in == '\n') {
            for (const char* c = line_end; *c; ++c)
                *out++ = *c;
        } else if (*in >= char_map_first) {
            for (const char* c = char_map[*in - char_map_first]; *c; ++c)
                *out++ = *c;
        } else {
            *out++ = *in;
        }
    }
    return out;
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

// Sixteen bytes that stand for themselves are copied at once; others go through the table.
static unsigned char* translate_vector_16(const unsigned char* in, size_t count,
                                          unsigned char* out) {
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
    return translate_bytes_by_table(in, size_t(end - in), out);
}

bool translation_path_supported(translation_path path) {
    switch (path) {
    case translation_path::one_by_one:
    case translation_path::vector_16:
        return true;
    case translation_path::avx2:
        return avx2_supported();
    case translation_path::avx512:
        return avx512_supported();
    }
    return false;
}

// The way transcode_stream translates, and how it finds whole blocks that are their own text.
static translate_function translate_block;
static check_function block_stands_for_itself;
static bool path_chosen;

void use_translation_path(translation_path path) {
    translate_block = translate_one_by_one;
    block_stands_for_itself = nullptr;
    switch (path) {
    case translation_path::one_by_one:
        break;
    case translation_path::vector_16:
        translate_block = translate_vector_16;
        break;
    case translation_path::avx2:
        translate_block = translate_avx2;
        block_stands_for_itself = stand_for_themselves_avx2;
        break;
    case translation_path::avx512:
        translate_block = translate_avx512;
        block_stands_for_itself = stand_for_themselves_avx512;
        break;
    }
    path_chosen = true;
}

// The widest way this processor runs.
static translation_path fastest_supported() {
    if (avx512_supported()) return translation_path::avx512;
    if (avx2_supported()) return translation_path::avx2;
    return translation_path::vector_16;
}

void transcode_stream(FILE* input, FILE* output) {
    if (!path_chosen) use_translation_path(fastest_supported());
    unsigned char* out = output_block;
    memcpy(out, utf8_bom, 3);
    out += 3;
    for (;;) {
        size_t count = fread(input_block, 1, input_block_size, input);
        // A whole block that is its own text goes out as it came in, without a copy; the first
        // one has the mark before it. The first write that fails ends the output: reading on
        // would only make an endless input's failure wait for ever.
        if (count == input_block_size && out == output_block && block_stands_for_itself &&
            block_stands_for_itself(input_block, count)) {
            if (fwrite(input_block, 1, count, output) < count) return;
            continue;
        }
        out = translate_block(input_block, count, out);
        // A short block is the end of the input, or a read error, which ends it the same way.
        if (count < input_block_size) break;
        size_t length = size_t(out - output_block);
        if (fwrite(output_block, 1, length, output) < length) return;
        out = output_block;
    }
    memcpy(out, output_footer, sizeof output_footer - 1);
    out += sizeof output_footer - 1;
    fwrite(output_block, 1, out - output_block, output);
}
