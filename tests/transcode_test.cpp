#include "../conversion/transcode.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

const char* translation_path_name(translation_path path) {
    switch (path) {
    case translation_path::one_by_one:
        return "one_by_one";
    case translation_path::vector_16:
        return "vector_16";
    case translation_path::avx2:
        return "avx2";
    case translation_path::avx512:
        return "avx512";
    }
    return "unknown";
}

// How GoogleTest names a way of translating in its messages.
void PrintTo(translation_path path, std::ostream* stream) {
    *stream << translation_path_name(path);
}

namespace {

using bytes = std::string;

const bytes& bom = reference_bom;
const bytes& footer = reference_footer;

// The text that byte b, one of the changed bytes, is expected to have.
bytes changed(unsigned char b) {
    bytes text;
    EXPECT_TRUE(changed_character(b, &text)) << int(b) << " is no changed byte";
    return text;
}

bytes read_rest(FILE* stream) {
    bytes content;
    for (int c; (c = fgetc(stream)) != EOF;)
        content += char(c);
    return content;
}

// Passes when output is expected; otherwise says which way of translating it was, the first byte
// at which they part and a few bytes of each around it. GoogleTest's own message would print both
// texts and their differences line by line: megabytes, and minutes, for a one-byte change.
testing::AssertionResult same_bytes(const char*, const char*, const bytes& output,
                                    const bytes& expected) {
    if (output == expected) return testing::AssertionSuccess();
    const char* way = testing::UnitTest::GetInstance()->current_test_info()->value_param();
    return testing::AssertionFailure()
           << (way ? way : "") << ": " << where_outputs_differ(output, expected);
}

bytes transcode(const bytes& input) {
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    rewind(in);
    transcode_stream(in, out);
    rewind(out);
    bytes result = read_rest(out);
    fclose(in);
    fclose(out);
    return result;
}

// The UTF-8 text of every byte value in turn from the system's iconv. Built for another processor
// and run under emulation, the test has no iconv of that processor: it reads the host iconv's
// text, made when the test was built, from the file that QUILLMAR_CP852_REFERENCE names.
bytes every_byte_through_iconv() {
    if (const char* made_before = getenv("QUILLMAR_CP852_REFERENCE")) {
        FILE* file = fopen(made_before, "rb");
        EXPECT_NE(file, nullptr) << made_before;
        if (!file) return "";
        bytes utf8 = read_rest(file);
        fclose(file);
        return utf8;
    }
    char path[] = "/tmp/quillmar_cp852_XXXXXX";
    int fd = mkstemp(path);
    for (int b = 0; b < 256; ++b) {
        unsigned char byte = b;
        EXPECT_EQ(write(fd, &byte, 1), 1);
    }
    close(fd);
    FILE* pipe = popen(("iconv -f CP852 -t UTF-8 " + bytes(path)).c_str(), "r");
    bytes utf8 = read_rest(pipe);
    EXPECT_EQ(pclose(pipe), 0);
    unlink(path);
    return utf8;
}

// Each byte's character from the system's iconv, which shares nothing with the program's table,
// with the program's five changes on top: CR dropped, LF as CR LF, half blocks, apostrophe.
std::vector<bytes> reference_translation() {
    bytes utf8 = every_byte_through_iconv();
    std::vector<bytes> characters;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char lead = utf8[i];
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        characters.push_back(utf8.substr(i, length));
        i += length;
    }
    EXPECT_EQ(characters.size(), 256u);
    characters.resize(256);
    for (int b = 0; b < 256; ++b)
        changed_character(b, &characters[b]);
    return characters;
}

// Every test runs once for each way of translating, forced in turn; a way this processor lacks
// is skipped.
class transcode_path : public testing::TestWithParam<translation_path> {
  protected:
    void SetUp() override {
        if (!translation_path_supported(GetParam()))
            GTEST_SKIP() << "this processor does not run this way of translating";
        use_translation_path(GetParam());
    }
};

std::string path_name(const testing::TestParamInfo<translation_path>& info) {
    return translation_path_name(info.param);
}

// The ways of translating that this build has: the AVX kernels are built for x86 alone (AVX-512
// for x86-64), so elsewhere they are no way to skip.
const translation_path built_paths[] = {
    translation_path::one_by_one,
    translation_path::vector_16,
#if defined(__x86_64__) || defined(__i386__)
    translation_path::avx2,
#endif
#if defined(__x86_64__)
    translation_path::avx512,
#endif
};

INSTANTIATE_TEST_SUITE_P(every_path, transcode_path, testing::ValuesIn(built_paths), path_name);

TEST_P(transcode_path, every_byte_value_matches_iconv_reference) {
    std::vector<bytes> reference = reference_translation();
    bytes all_input, all_expected;
    for (int b = 0; b < 256; ++b) {
        ASSERT_PRED_FORMAT2(same_bytes, transcode(bytes(1, char(b))), bom + reference[b] + footer)
            << "byte " << b;
        all_input += char(b);
        all_expected += reference[b];
    }
    EXPECT_PRED_FORMAT2(same_bytes, transcode(all_input + all_input),
                        bom + all_expected + all_expected + footer)
        << "every byte value twice";
}

struct edge_case {
    const char* name;
    bytes input;
    bytes text; // expected between the mark and the footer
};

TEST_P(transcode_path, edge_cases) {
    const edge_case cases[] = {
        {"empty input", "", ""},
        {"CR LF", "A\r\nB", "A\r\nB"},
        {"bare LF", "A\nB", "A\r\nB"},
        {"bare CR joins lines", "A\rB", "AB"},
        {"CR CR LF", "\r\r\n", "\r\n"},
        {"LF CR", "\n\r", "\r\n"},
        {"trailing LF", "end\n", "end\r\n"},
        {"controls and the bytes around 0x7D", bytes("\x00\x1A\x7C\x7D\x7E\x7F", 6),
         bytes("\x00\x1A\x7C\x7D\x7E\x7F", 6)},
        {"double frame", "\xC9\xCD\xBB", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"},
        {"blocks", "\xDB\xDC\xDD\xDE\xDF",
         "\xE2\x96\x88\xE2\x96\x84" + changed(0xDD) + changed(0xDE) + "\xE2\x96\x80"},
        {"0xFF, a changed byte", "\xFF", changed(0xFF)},
        {"an input mark is translated", "\xEF\xBB\xBF", "\xC2\xB4\xE2\x95\x97\xE2\x94\x90"},
        {"letters where code page 437 differs", "\x85\xA5\xE0", "\xC5\xAF\xC4\x85\xC3\x93"},
    };
    for (const edge_case& c : cases)
        ASSERT_PRED_FORMAT2(same_bytes, transcode(c.input), bom + c.text + footer) << c.name;
}

TEST_P(transcode_path, every_CR_is_followed_by_LF_and_only_the_footer_has_bare_LF) {
    bytes input;
    for (int i = 0; i < 4096; ++i)
        input += char((i * 7919) % 256);
    bytes output = transcode(input);
    int bare_lf = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\r') ASSERT_EQ(output[i + 1], '\n') << "at " << i;
        if (output[i] == '\n' && (i == 0 || output[i - 1] != '\r')) ++bare_lf;
    }
    EXPECT_EQ(bare_lf, std::count(footer.begin(), footer.end(), '\n'));
    EXPECT_PRED_FORMAT2(same_bytes, output.substr(output.size() - footer.size()), footer)
        << "the end of the output";
}

bytes reference_text(const std::vector<bytes>& reference, const bytes& input) {
    bytes text;
    for (unsigned char b : input)
        text += reference[b];
    return text;
}

// The converter takes in several bytes at once where it can; every byte value, and line ends
// whole, split or bare, at each of 32 positions among plain letters, across several reads.
TEST_P(transcode_path, any_byte_at_any_position_among_plain_text) {
    std::vector<bytes> reference = reference_translation();
    std::vector<bytes> patterns = {"\r\n", "\r\r\n",   "\n\r",     "\r\n\r\n", "\n\n",
                                   "\r\r", "\xC9\r\n", "\r\n\xDB", "\x0E\r\n", "\r\n\x0E"};
    for (int b = 0; b < 256; ++b)
        patterns.push_back(bytes(1, char(b)));
    bytes input;
    for (const bytes& pattern : patterns)
        for (size_t offset = 0; offset < 32; ++offset)
            input += bytes(offset, 'x') + pattern + bytes(48 - offset - pattern.size(), 'y');
    bytes output = transcode(input);
    bytes expected = bom + reference_text(reference, input) + footer;
    for (size_t i = 0; i < input.size(); i += 48) {
        bytes case_input = input.substr(i, 48);
        ASSERT_PRED_FORMAT2(same_bytes, transcode(case_input),
                            bom + reference_text(reference, case_input) + footer)
            << "the case at input offset " << i << " alone";
    }
    EXPECT_PRED_FORMAT2(same_bytes, output, expected) << "all cases in one input";
}

// Inputs whose size is a power of two, as a read block is, and one byte either side: the longest
// output per input byte and every byte value in turn; and a CR LF pair just before, across and
// just after that size, split between two reads in the middle case.
TEST_P(transcode_path, inputs_the_size_of_whole_reads) {
    std::vector<bytes> reference = reference_translation();
    for (size_t size = 4096; size <= (1u << 20); size *= 2) {
        std::vector<bytes> inputs;
        for (size_t length : {size - 1, size, size + 1}) {
            inputs.push_back(bytes(length, '\xDB'));
            bytes every_value;
            for (size_t i = 0; i < length; ++i)
                every_value += char(i % 256);
            inputs.push_back(every_value);
        }
        for (size_t cr_at : {size - 2, size - 1, size})
            inputs.push_back(bytes(cr_at, 'a') + "\r\n" + bytes(size - cr_at, 'b'));
        for (const bytes& input : inputs)
            ASSERT_PRED_FORMAT2(same_bytes, transcode(input),
                                bom + reference_text(reference, input) + footer)
                << "length " << input.size() << ", first bytes " << int((unsigned char)input[0])
                << " " << int((unsigned char)input[1]) << ", CR at " << input.find('\r');
    }
}

// Whole reads of plain text with CR LF lines, which the wider ways copy unchanged, and the same
// with one byte that spoils that at a position near the start or the end of a read or of a
// 32-, 63- or 64-byte chunk: a high byte, a lone CR or LF, or a line end split there.
TEST_P(transcode_path, plain_text_in_whole_reads_and_a_byte_that_changes_it) {
    std::vector<bytes> reference = reference_translation();
    bytes plain;
    for (size_t i = 0; plain.size() < 3 * input_block_size; ++i)
        plain += (i % 61 == 60) ? bytes("\r\n") : bytes(1, char('a' + i % 26));
    plain.resize(3 * input_block_size);
    std::vector<size_t> positions;
    for (size_t base : {size_t(0), input_block_size, 2 * input_block_size - 64})
        for (size_t offset : {0, 1, 2, 31, 32, 33, 62, 63, 64, 65, 126, 127, 128})
            positions.push_back(base + offset);
    for (size_t back = 1; back <= 3; ++back)
        positions.push_back(input_block_size - back);
    ASSERT_PRED_FORMAT2(same_bytes, transcode(plain),
                        bom + reference_text(reference, plain) + footer)
        << "plain text";
    const struct {
        const char* bytes;
        const char* name;
    } spoilers[] = {{"\xB0", "0xB0"}, {"\xFF", "0xFF"},  {"\r", "CR"},
                    {"\n", "LF"},     {"\r\n", "CR LF"}, {"\n\r", "LF CR"}};
    for (size_t at : positions)
        for (const auto& spoiler : spoilers) {
            bytes input = plain;
            input.replace(at, strlen(spoiler.bytes), spoiler.bytes);
            ASSERT_PRED_FORMAT2(same_bytes, transcode(input),
                                bom + reference_text(reference, input) + footer)
                << "plain text with " << spoiler.name << " at " << at;
        }
}

// Pseudo-random inputs, mostly high bytes and line ends among letters, of lengths around the
// chunk and read sizes: the same text as the rules give one byte at a time, and as iconv gives.
TEST_P(transcode_path, random_inputs_match_the_rules_one_byte_at_a_time) {
    std::vector<bytes> reference = reference_translation();
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 200; ++length)
        lengths.push_back(length);
    for (size_t around : {size_t(1000), input_block_size, 2 * input_block_size})
        for (size_t delta = 0; delta < 5; ++delta)
            lengths.push_back(around - 2 + delta);
    for (size_t length : lengths) {
        bytes input;
        for (size_t i = 0; i < length; ++i) {
            uint64_t pick = next();
            switch (pick % 8) {
            case 0:
                input += '\r';
                break;
            case 1:
                input += '\n';
                break;
            case 2:
            case 3:
            case 4:
                input += char(0x80 | (pick >> 8));
                break;
            default:
                input += char(pick >> 8);
                break;
            }
        }
        bytes output = transcode(input);
        translation_path path = GetParam();
        use_translation_path(translation_path::one_by_one);
        bytes by_the_rules = transcode(input);
        use_translation_path(path);
        ASSERT_PRED_FORMAT2(same_bytes, output, by_the_rules)
            << "length " << length << ", against one byte at a time";
        ASSERT_PRED_FORMAT2(same_bytes, output, bom + reference_text(reference, input) + footer)
            << "length " << length << ", against iconv";
    }
}

// Runs of whole reads, plain text (which the wider ways send out from the input block itself) and
// text to translate in turns, each with a short read after it.
TEST_P(transcode_path, runs_of_plain_and_translated_blocks_come_out_whole) {
    std::vector<bytes> reference = reference_translation();
    bytes plain, framed, letters;
    for (size_t i = 0; i < input_block_size; ++i) {
        plain += i % 62 == 60 ? '\r' : i % 62 == 61 ? '\n' : char('a' + i % 26);
        framed += "\xC9\xCD\xBB\r\n"[i % 5];
        letters += char(0x80 + i % 128);
    }
    const char* runs[] = {"P", "F", "PP", "FF", "PF", "FP", "PPP", "FPF", "PFP", "PPFFPPFF"};
    for (const char* run : runs) {
        for (const bytes& tail : {bytes(), bytes("tail\xDB\r\n"), letters.substr(0, 1000)}) {
            bytes input;
            for (const char* kind = run; *kind; ++kind)
                input += *kind == 'P' ? plain : (kind - run) % 2 ? framed : letters;
            input += tail;
            ASSERT_PRED_FORMAT2(same_bytes, transcode(input),
                                bom + reference_text(reference, input) + footer)
                << "blocks " << run << ", then " << tail.size() << " bytes";
        }
    }
}

// A stream that yields some bytes and then fails, as a disk or a network drive can.
struct failing_source {
    bytes data;
    size_t position;
};

ssize_t failing_read(void* cookie, char* buffer, size_t size) {
    failing_source* source = static_cast<failing_source*>(cookie);
    if (source->position == source->data.size()) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, source->data.size() - source->position);
    source->data.copy(buffer, n, source->position);
    source->position += n;
    return ssize_t(n);
}

TEST_P(transcode_path, read_error_ends_the_text_and_the_footer_follows) {
    failing_source source{"AB\xC9\n", 0};
    FILE* in = fopencookie(&source, "rb", {failing_read, nullptr, nullptr, nullptr});
    setvbuf(in, nullptr, _IONBF, 0);
    FILE* out = tmpfile();
    transcode_stream(in, out);
    EXPECT_TRUE(ferror(in));
    rewind(out);
    EXPECT_PRED_FORMAT2(same_bytes, read_rest(out), bom + "AB\xE2\x95\x94\r\n" + footer);
    fclose(in);
    fclose(out);
}

} // namespace
