#pragma once

#include <cstddef>
#include <cstdint>

// The three kinds of input the benchmarks convert.
enum class input_kind {
    nfo_like,   // text art: about 40% bytes of 0x80 and above, mostly blocks and box drawing
    ascii,      // plain English-like text
    high_bytes, // every byte 0x80-0xFF, no line ends
};

// Reads "nfo", "ascii" or "high" into kind; false for any other name.
bool input_kind_from_name(const char* name, input_kind& kind);

// The state of a generator: the same seed gives the same bytes.
struct input_generator {
    input_kind kind;
    uint64_t random;
};

input_generator start_input(input_kind kind);

// The longest line next_input_line writes.
constexpr size_t input_line_capacity = 128;

// Writes the generator's next line (CR LF included where the kind has line ends) into line and
// returns its length.
size_t next_input_line(input_generator& generator, unsigned char* line);

// Fills buffer with the first size bytes of kind's input.
void generate_input(input_kind kind, unsigned char* buffer, size_t size);
