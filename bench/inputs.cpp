/*
 * Produces repeatable pseudo-random text for benchmarks, one line at a time. The generator state
 * holds the kind and the random number, and each draw advances that number, so the order and count
 * of draws decide all later bytes. next_input_line picks a line writer by kind, and the writers
 * fill the caller's buffer piece by piece, clipping each piece to the room left. generate_input
 * starts a fresh generator and joins lines until its buffer is full.
 */
#include "inputs.h"

#include <cstring>

// An unknown name leaves kind untouched, so callers must test the result before using it.
bool input_kind_from_name(const char* name, input_kind& kind) {
    if (strcmp(name, "nfo") == 0)
        kind = input_kind::nfo_like;
    else if (strcmp(name, "ascii") == 0)
        kind = input_kind::ascii;
    else if (strcmp(name, "high") == 0)
        kind = input_kind::high_bytes;
    else
        return false;
    return true;
}

input_generator start_input(input_kind kind) {
    // The seed must not be zero: the shifts and XORs would then yield zero for ever.
    return {kind, 0x9E3779B97F4A7C15u};
}

// xorshift64*: fast, and the same numbers on every machine.
static uint32_t next_random(input_generator& generator) {
    generator.random ^= generator.random >> 12;
    generator.random ^= generator.random << 25;
    generator.random ^= generator.random >> 27;
    // The product's upper half is kept because its low bits are the less random ones.
    return uint32_t((generator.random * 0x2545F4914F6CDD1Du) >> 32);
}

// Returns 0 to bound - 1; bound must not be zero, since it is the divisor.
static uint32_t random_below(input_generator& generator, uint32_t bound) {
    return next_random(generator) % bound;
}

// Code page 852's shades, blocks and box-drawing lines, the art of an nfo file.
static const unsigned char art_bytes[] = {0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
                                          0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC, 0xC4, 0xB3,
                                          0xDA, 0xBF, 0xC0, 0xD9, 0xC3, 0xB4, 0xC2, 0xC1};
// Polish letters in code page 852: ą ć ę ł ń ó ś ź ż.
static const unsigned char accented_bytes[] = {0xA5, 0x86, 0xA9, 0x88, 0xE4,
                                               0xA2, 0x98, 0xAB, 0xBE};
static const char punctuation[] = ".,:;!?-()'\"/";

// A word of ASCII letters, now and then with an accented letter or a capital.
static size_t put_word(input_generator& generator, unsigned char* out, size_t room,
                       bool with_accents) {
    // Two to nine letters, cut to room. Callers pass a room of at least 1, so each word moves
    // their loops forward.
    size_t length = 2 + random_below(generator, 8);
    if (length > room) length = room;
    for (size_t i = 0; i < length; ++i) {
        uint32_t pick = random_below(generator, 100);
        if (with_accents && pick < 8)
            out[i] = accented_bytes[random_below(generator, sizeof accented_bytes)];
        else if (i == 0 && pick < 15)
            out[i] = 'A' + random_below(generator, 26);
        else
            out[i] = 'a' + random_below(generator, 26);
    }
    return length;
}

// A line of text art: runs of one block, box frames, spaces and words.
static size_t put_nfo_line(input_generator& generator, unsigned char* line) {
    // 60 to 78 bytes before CR LF, so at most 80, well within input_line_capacity.
    size_t length = 60 + random_below(generator, 19);
    size_t used = 0;
    while (used < length) {
        size_t room = length - used;
        uint32_t pick = random_below(generator, 100);
        if (pick < 34) {
            size_t run = 2 + random_below(generator, 11);
            if (run > room) run = room;
            bool one_byte = random_below(generator, 2) == 0;
            // Drawn even when the run mixes its bytes; skipping it then would shift every later
            // draw and change the generated input.
            unsigned char byte = art_bytes[random_below(generator, sizeof art_bytes)];
            for (size_t i = 0; i < run; ++i)
                line[used + i] =
                    one_byte ? byte : art_bytes[random_below(generator, sizeof art_bytes)];
            used += run;
        } else if (pick < 65) {
            size_t run = 1 + random_below(generator, 8);
            if (run > room) run = room;
            memset(line + used, ' ', run);
            used += run;
        } else {
            used += put_word(generator, line + used, room, true);
            if (used < length) line[used++] = ' ';
        }
    }
    line[used++] = '\r';
    line[used++] = '\n';
    return used;
}

// A line of prose: words, spaces, now and then a digit or a punctuation mark.
static size_t put_ascii_line(input_generator& generator, unsigned char* line) {
    size_t length = 50 + random_below(generator, 29);
    size_t used = 0;
    while (used < length) {
        used += put_word(generator, line + used, length - used, false);
        // One draw decides both whether a mark or digit follows and which: 3 gives ';', 12 gives
        // '2', and 14 or more gives neither.
        uint32_t pick = random_below(generator, 100);
        if (used < length && pick < 10)
            line[used++] = punctuation[pick % (sizeof punctuation - 1)];
        else if (used < length && pick < 14)
            line[used++] = '0' + pick % 10;
        if (used < length) line[used++] = ' ';
    }
    line[used++] = '\r';
    line[used++] = '\n';
    return used;
}

// Always 64 bytes from 0x80 to 0xFF, with no CR LF.
static size_t put_high_line(input_generator& generator, unsigned char* line) {
    const size_t length = 64;
    for (size_t i = 0; i < length; ++i)
        line[i] = 0x80 + random_below(generator, 0x80);
    return length;
}

// line must have room for input_line_capacity bytes, as the writers take no size.
size_t next_input_line(input_generator& generator, unsigned char* line) {
    switch (generator.kind) {
    case input_kind::nfo_like:
        return put_nfo_line(generator, line);
    case input_kind::ascii:
        return put_ascii_line(generator, line);
    case input_kind::high_bytes:
        break;
    }
    return put_high_line(generator, line);
}

void generate_input(input_kind kind, unsigned char* buffer, size_t size) {
    input_generator generator = start_input(kind);
    unsigned char line[input_line_capacity];
    for (size_t used = 0; used < size;) {
        size_t length = next_input_line(generator, line);
        // Cuts the last line to fit, possibly without its CR LF: 100 bytes of high_bytes are 64
        // and then 36.
        if (length > size - used) length = size - used;
        memcpy(buffer + used, line, length);
        used += length;
    }
}
