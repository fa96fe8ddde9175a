// Feeds arbitrary bytes through transcode_stream, in every way of translating that the processor
// runs, and compares every output byte with a reference that shares nothing with the program's
// table: the system's iconv from code page 852, one byte at a time, with the program's five
// changes on top. Any difference aborts, so libFuzzer keeps the input.

#include "../conversion/transcode.h"
#include "../tests/reference.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <unistd.h>

namespace {

using bytes = std::string;

const bytes& bom = reference_bom;
const bytes& footer = reference_footer;

iconv_t cp852_to_utf8;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "transcode_fuzz: %s\n", what);
    abort();
}

// One input byte as the output should hold it.
bytes reference_character(unsigned char byte) {
    bytes changed;
    if (changed_character(byte, &changed)) return changed;
    char in_byte = char(byte);
    char out[8];
    char* in = &in_byte;
    char* next = out;
    size_t in_left = 1, out_left = sizeof out;
    if (iconv(cp852_to_utf8, &in, &in_left, &next, &out_left) == size_t(-1))
        fail("iconv cannot convert a code page 852 byte");
    return bytes(out, size_t(next - out));
}

bytes reference_output(const uint8_t* data, size_t size) {
    bytes expected = bom;
    for (size_t i = 0; i < size; ++i)
        expected += reference_character(data[i]);
    return expected + footer;
}

// Output bytes per input byte, from the format's length rules alone; a changed byte's from its
// expected text.
size_t expected_length(unsigned char b) {
    bytes changed;
    if (changed_character(b, &changed)) return changed.size();
    if (b <= 0x7F) return 1;
    bool three = (b >= 0xB0 && b <= 0xB4) || (b >= 0xB9 && b <= 0xBC) || (b >= 0xBF && b <= 0xC5) ||
                 (b >= 0xC8 && b <= 0xCE) || (b >= 0xD9 && b <= 0xDF) || b == 0xFE;
    return three ? 3 : 2;
}

// The promises that hold whatever the characters are.
void check_structure(const uint8_t* data, size_t size, const bytes& output) {
    size_t length = bom.size() + footer.size();
    for (size_t i = 0; i < size; ++i)
        length += expected_length(data[i]);
    if (output.size() != length) fail("output length differs from the per-byte length table");
    if (output.compare(0, bom.size(), bom) != 0) fail("output does not begin with the mark");
    if (output.compare(output.size() - footer.size(), footer.size(), footer) != 0)
        fail("output does not end with the footer");
    size_t bare_lf = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\r' && (i + 1 == output.size() || output[i + 1] != '\n'))
            fail("a CR is not followed by LF");
        if (output[i] == '\n' && (i == 0 || output[i - 1] != '\r')) ++bare_lf;
    }
    if (bare_lf != size_t(std::count(footer.begin(), footer.end(), '\n')))
        fail("an LF outside the footer is not preceded by CR");
}

bytes read_all(FILE* stream) {
    bytes content;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, stream)) > 0;)
        content.append(buffer, n);
    return content;
}

// Memory streams without a file descriptor: input from fmemopen, output into open_memstream.
bytes transcode_in_memory(const uint8_t* data, size_t size) {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    if (!in || !out) fail("cannot open memory streams");
    transcode_stream(in, out);
    if (ferror(in) || ferror(out)) fail("error flag set on a memory stream");
    fclose(in);
    fclose(out);
    bytes output(buffer, length);
    free(buffer);
    return output;
}

// Streams on real files, as the program has them; the two files are reused from run to run.
bytes transcode_through_files(const uint8_t* data, size_t size) {
    static FILE* in = tmpfile();
    static FILE* out = tmpfile();
    if (!in || !out) fail("cannot create temporary files");
    rewind(in);
    rewind(out);
    if (ftruncate(fileno(in), 0) != 0 || ftruncate(fileno(out), 0) != 0) fail("cannot truncate");
    if (fwrite(data, 1, size, in) != size || fflush(in) != 0) fail("cannot write the input file");
    rewind(in);
    transcode_stream(in, out);
    if (ferror(in) || ferror(out) || fflush(out) != 0) fail("error on a file stream");
    rewind(out);
    return read_all(out);
}

// A source that yields its first `limit` bytes and then fails, like a drive that breaks.
struct failing_source {
    const uint8_t* data;
    size_t limit;
    size_t position;
};

ssize_t failing_read(void* cookie, char* buffer, size_t size) {
    failing_source* source = static_cast<failing_source*>(cookie);
    if (source->position == source->limit) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, source->limit - source->position);
    memcpy(buffer, source->data + source->position, n);
    source->position += n;
    return ssize_t(n);
}

bytes transcode_with_read_error(const uint8_t* data, size_t limit, bool* error_seen) {
    failing_source source{data, limit, 0};
    FILE* in = fopencookie(&source, "rb", {failing_read, nullptr, nullptr, nullptr});
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    if (!in || !out) fail("cannot open streams");
    transcode_stream(in, out);
    *error_seen = ferror(in);
    fclose(in);
    fclose(out);
    bytes output(buffer, length);
    free(buffer);
    return output;
}

void compare(const bytes& output, const bytes& expected, const char* how) {
    if (output == expected) return;
    fprintf(stderr, "transcode_fuzz: %s: %s\n", how,
            where_outputs_differ(output, expected).c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cp852_to_utf8 = iconv_open("UTF-8", "CP852");
    if (cp852_to_utf8 == iconv_t(-1)) fail("iconv has no CP852 converter");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bytes expected = reference_output(data, size);
    // Every way of translating that this processor runs, the default (the widest) last.
    for (translation_path path : {translation_path::one_by_one, translation_path::vector_16,
                                  translation_path::avx2, translation_path::avx512}) {
        if (!translation_path_supported(path)) continue;
        use_translation_path(path);
        bytes output = transcode_in_memory(data, size);
        compare(output, expected, "memory streams");
        check_structure(data, size, output);
    }
    compare(transcode_through_files(data, size), expected, "file streams");

    // The read fails after a point that the input's last byte chooses, so every split gets tried.
    size_t limit = size == 0 ? 0 : data[size - 1] % (size + 1);
    bool error_seen = false;
    compare(transcode_with_read_error(data, limit, &error_seen), reference_output(data, limit),
            "read error part-way");
    if (!error_seen) fail("the read error is not left on the input stream");
    return 0;
}
