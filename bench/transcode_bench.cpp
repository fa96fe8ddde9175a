// transcode_stream on in-memory streams, one benchmark for each kind of input and each way of
// translating that the processor runs, in bytes per second.
// transcode_bench [--size=BYTES] [Google Benchmark flags]; the size defaults to 16 MiB.

#include "../conversion/transcode.h"
#include "inputs.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void transcode_in_memory(benchmark::State& state, input_kind kind, size_t size,
                                translation_path path) {
    use_translation_path(path);
    std::vector<unsigned char> input(size);
    generate_input(kind, input.data(), size);
    // Three bytes a byte at most, the mark, the footer, and the NUL that a memory stream adds.
    std::vector<unsigned char> output(3 * size + 64);
    size_t written = 0;
    for (auto _ : state) {
        FILE* in = fmemopen(input.data(), size, "rb");
        FILE* out = fmemopen(output.data(), output.size(), "wb");
        transcode_stream(in, out);
        written = ftell(out);
        fclose(in);
        fclose(out);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["output_bytes"] = double(written);
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    size_t size = 16 << 20;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--size=", 7) == 0)
            size = strtoull(argv[i] + 7, nullptr, 10);
        else {
            fprintf(stderr, "transcode_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const struct {
        const char* name;
        input_kind kind;
    } kinds[] = {{"nfo_like", input_kind::nfo_like},
                 {"ascii", input_kind::ascii},
                 {"high_bytes", input_kind::high_bytes}};
    const struct {
        const char* name;
        translation_path path;
    } paths[] = {{"one_by_one", translation_path::one_by_one},
                 {"vector_16", translation_path::vector_16},
                 {"avx2", translation_path::avx2},
                 {"avx512", translation_path::avx512}};
    for (const auto& k : kinds)
        for (const auto& p : paths)
            if (translation_path_supported(p.path))
                benchmark::RegisterBenchmark((std::string(k.name) + "/" + p.name).c_str(),
                                             transcode_in_memory, k.kind, size, p.path)
                    ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
