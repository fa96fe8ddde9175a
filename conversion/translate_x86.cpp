// The kernels for x86 processors with AVX2 or AVX-512, compiled for those instruction sets alone
// and chosen at run time, so that the program as a whole still runs on any x86-64 (SSE2) or x86.
// The AVX-512 kernel keeps 64-bit masks in general registers and so is built for x86-64 only.
// Where a kernel is not built, its processor check says no and it is never called.

#include "translate.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)

bool avx2_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// True when the bytes whose bits are set in high, cr and lf (one bit a byte, count bytes) stand
// for themselves: none is 0x80 or above, and every CR is directly followed by an LF and every LF
// directly preceded by a CR within them, so CR LF comes out as it went in.
template <typename bits> static inline bool stand_for_themselves(bits high, bits cr, bits lf) {
    constexpr int last = 8 * sizeof(bits) - 1;
    return !(high | (lf ^ bits(cr << 1)) | (cr >> last));
}

__attribute__((target("avx2"))) unsigned char* translate_avx2(const unsigned char* in, size_t count,
                                                              unsigned char* out) {
    const unsigned char* end = in + count;
    const __m256i cr_bytes = _mm256_set1_epi8('\r');
    const __m256i lf_bytes = _mm256_set1_epi8('\n');
    for (; end - in >= 32; in += 32) {
        __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        uint32_t high = uint32_t(_mm256_movemask_epi8(chunk));
        uint32_t cr = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, cr_bytes)));
        uint32_t lf = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, lf_bytes)));
        if (stand_for_themselves(high, cr, lf)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chunk);
            out += 32;
            continue;
        }
#pragma GCC unroll 32
        for (int i = 0; i < 32; ++i)
            out = translate_byte(in + i, out);
    }
    return translate_bytes_by_table(in, size_t(end - in), out);
}

__attribute__((target("avx2"))) bool stand_for_themselves_avx2(const unsigned char* in,
                                                               size_t count) {
    const __m256i cr_bytes = _mm256_set1_epi8('\r');
    const __m256i lf_bytes = _mm256_set1_epi8('\n');
    // The CR that ended the chunk before, which the next chunk's first byte must answer.
    uint32_t cr_before = 0;
    for (const unsigned char* end = in + count; in < end; in += 32) {
        __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        uint32_t high = uint32_t(_mm256_movemask_epi8(chunk));
        uint32_t cr = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, cr_bytes)));
        uint32_t lf = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, lf_bytes)));
        if (high | (lf ^ ((cr << 1) | cr_before))) return false;
        cr_before = cr >> 31;
    }
    return !cr_before;
}

#else

bool avx2_supported() {
    return false;
}

unsigned char* translate_avx2(const unsigned char* in, size_t count, unsigned char* out) {
    return translate_bytes_by_table(in, count, out);
}

bool stand_for_themselves_avx2(const unsigned char*, size_t) {
    return false;
}

#endif

#if defined(__x86_64__)

bool avx512_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

// Input bytes woven into one 64-byte register, three lanes each, with one lane left over.
constexpr int group_bytes = 21;

// The lanes 3 i + k of a 64-byte register, which stand for byte k of input byte i's text.
static constexpr uint64_t text_byte_lanes(int k) {
    uint64_t lanes = 0;
    for (int i = 0; i < group_bytes; ++i)
        lanes |= uint64_t(1) << (3 * i + k);
    return lanes;
}

// The lane indexes that gather the text of the group of input bytes from group_bytes * group on
// out of the three byte columns: lane 3 i takes byte i of the first column, lane 3 i + 1 byte i
// of the second (counted from 64, as the second of two registers) and lane 3 i + 2 byte i of the
// third.
static constexpr std::array<std::array<unsigned char, 64>, 3> make_weave_indexes() {
    std::array<std::array<unsigned char, 64>, 3> indexes{};
    for (int group = 0; group < 3; ++group)
        for (int lane = 0; lane < 3 * group_bytes; ++lane) {
            int input_byte = group_bytes * group + lane / 3;
            indexes[group][lane] = lane % 3 == 1 ? 64 + input_byte : input_byte;
        }
    return indexes;
}

alignas(64) static constexpr std::array<std::array<unsigned char, 64>, 3> weave_indexes =
    make_weave_indexes();

#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")))

// Sixty-three bytes at a time, three groups of 21, each read with the byte after it. A chunk that
// stands for itself is copied. In any other, every byte first looks up the three bytes its text
// may have, one column each: a byte of 0x80 or above takes the columns of high_byte_columns, LF
// takes CR and LF, any other byte itself. A group at a time, the columns are then woven into three
// lanes a byte, and the lanes that hold text (CR has none, LF two, a high byte as many as its
// text) packed together and stored whole: up to 64 bytes past the end of the text.
AVX512_TARGET unsigned char* translate_avx512(const unsigned char* in, size_t count,
                                              unsigned char* out) {
    const unsigned char* end = in + count;
    __m512i tables[6];
    for (int k = 0; k < 3; ++k) {
        tables[2 * k] = _mm512_loadu_si512(high_byte_columns[k].data());
        tables[2 * k + 1] = _mm512_loadu_si512(high_byte_columns[k].data() + 64);
    }
    __m512i weave[3];
    for (int group = 0; group < 3; ++group)
        weave[group] = _mm512_loadu_si512(weave_indexes[group].data());
    const __m512i cr_bytes = _mm512_set1_epi8('\r');
    const __m512i lf_bytes = _mm512_set1_epi8('\n');
    constexpr int chunk_bytes = 3 * group_bytes;
    constexpr uint64_t in_chunk = (uint64_t(1) << chunk_bytes) - 1;
    constexpr uint64_t first = text_byte_lanes(0), second = text_byte_lanes(1),
                       third = text_byte_lanes(2);
    for (; end - in >= 64; in += chunk_bytes) {
        __m512i chunk = _mm512_loadu_si512(in);
        uint64_t high = _mm512_movepi8_mask(chunk) & in_chunk;
        uint64_t cr = _mm512_cmpeq_epi8_mask(chunk, cr_bytes) & in_chunk;
        uint64_t lf = _mm512_cmpeq_epi8_mask(chunk, lf_bytes) & in_chunk;
        // As stand_for_themselves, for the chunk's 63 bytes.
        if (!(high | ((lf ^ (cr << 1)) & in_chunk) | (cr >> (chunk_bytes - 1)))) {
            _mm512_storeu_si512(out, chunk);
            out += chunk_bytes;
            continue;
        }
        // The lookups take each byte's low seven bits as the row.
        __m512i column_0 =
            _mm512_mask_mov_epi8(_mm512_mask_mov_epi8(chunk, lf, cr_bytes), high,
                                 _mm512_permutex2var_epi8(tables[0], chunk, tables[1]));
        __m512i column_1 = _mm512_mask_mov_epi8(
            chunk, high, _mm512_permutex2var_epi8(tables[2], chunk, tables[3]));
        __m512i column_2 = _mm512_permutex2var_epi8(tables[4], chunk, tables[5]);
        // A looked-up second or third byte is a continuation byte, 0x80 or above, or 0 where the
        // text is shorter.
        uint64_t text_0 = ~cr;
        uint64_t text_1 = lf | (high & _mm512_movepi8_mask(column_1));
        uint64_t text_2 = high & _mm512_movepi8_mask(column_2);
        for (int group = 0; group < 3; ++group) {
            __m512i lanes = _mm512_permutex2var_epi8(column_0, weave[group], column_1);
            lanes = _mm512_mask_permutexvar_epi8(lanes, third, weave[group], column_2);
            int shift = group_bytes * group;
            uint64_t text = _pdep_u64(text_0 >> shift, first) | _pdep_u64(text_1 >> shift, second) |
                            _pdep_u64(text_2 >> shift, third);
            _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(text, lanes));
            out += _mm_popcnt_u64(text);
        }
    }
    return translate_bytes_by_table(in, size_t(end - in), out);
}

AVX512_TARGET bool stand_for_themselves_avx512(const unsigned char* in, size_t count) {
    const __m512i cr_bytes = _mm512_set1_epi8('\r');
    const __m512i lf_bytes = _mm512_set1_epi8('\n');
    // The CR that ended the chunk before, which the next chunk's first byte must answer.
    uint64_t cr_before = 0;
    for (const unsigned char* end = in + count; in < end; in += 64) {
        __m512i chunk = _mm512_loadu_si512(in);
        uint64_t high = _mm512_movepi8_mask(chunk);
        uint64_t cr = _mm512_cmpeq_epi8_mask(chunk, cr_bytes);
        uint64_t lf = _mm512_cmpeq_epi8_mask(chunk, lf_bytes);
        if (high | (lf ^ ((cr << 1) | cr_before))) return false;
        cr_before = cr >> 63;
    }
    return !cr_before;
}

#else

bool avx512_supported() {
    return false;
}

unsigned char* translate_avx512(const unsigned char* in, size_t count, unsigned char* out) {
    return translate_bytes_by_table(in, count, out);
}

bool stand_for_themselves_avx512(const unsigned char*, size_t) {
    return false;
}

#endif
