// transcode_stream on in-memory streams, one benchmark a kind of input, in bytes per second.
// transcode_bench [--size=BYTES] [Google Benchmark flags]; the size defaults to 16 MiB.

#include "../conversion/transcode.h"
#include "inputs.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void transcode_in_memory(benchmark::State& state, input_kind kind, size_t size) {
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
    for (const auto& k : kinds)
        benchmark::RegisterBenchmark(k.name, transcode_in_memory, k.kind, size)
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
