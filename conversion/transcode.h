#pragma once

#include <cstdio>

// The byte-order mark that starts every output.
extern const char utf8_bom[4];
// The signature that ends every output; its line breaks are single LF bytes.
extern const char output_footer[];

// Input bytes that transcode_stream reads at a time: the stream layer is called once a block.
inline constexpr size_t input_block_size = 64 * 1024;

// The ways transcode_stream can translate the input, each giving the same bytes: the rules one
// byte at a time (the reference), sixteen bytes at a time in portable vectors, and on x86 with
// AVX2 or AVX-512 (the widest the processor has is the default).
enum class translation_path { one_by_one, vector_16, avx2, avx512 };

// True when this processor can run path.
bool translation_path_supported(translation_path path);

// Makes every later transcode_stream use path, which must be supported; for tests and benchmarks.
void use_translation_path(translation_path path);

// Writes the whole output for the bytes of input: mark, translated text, footer, each block's
// output with one call as soon as it is translated; stops at the first write that fails. Closes
// neither stream; the caller checks both for errors.
void transcode_stream(FILE* input, FILE* output);
