// Mapping a change-tracking driver's dirty list onto extents with
// getnextREVUExtent, walked the way the driver pass walks it (cursor, done
// flag, second call on the next entry), with nothing else per extent.
//
// Goal: a few nanoseconds per visited extent, so the mapping stays far
// below the cost of reading and hashing the extents it selects, and the
// cost per list entry does not depend on the gaps between dirty regions
// (the index jumps straight over clean ones).
#include <benchmark/benchmark.h>

#include <vector>

#include "revu/REVUVolumeReader.h"

namespace {

// Extents visited for the whole list; the same loop shape as the pass.
long long Walk(const std::vector<unsigned long>& list, unsigned long driverSize, unsigned long extentSize) {
    size_t cursor = 0;
    unsigned long long i = 0;
    long long visited = 0;
    for (;;) {
        bool done = false;
        i = getnextREVUExtent(list[cursor], driverSize, extentSize, i, done);
        if (done) {
            if (++cursor >= list.size()) return visited;
            bool ignored = false;
            i = getnextREVUExtent(list[cursor], driverSize, extentSize, i, ignored);
        }
        benchmark::DoNotOptimize(i);
        ++visited;
        ++i;
    }
}

// Args: driver extent size, extent size, stride between dirty entries
// (1: one contiguous dirty run; 16: every 16th driver extent dirty).
void BM_DriverWalk(benchmark::State& state) {
    const unsigned long driverSize = static_cast<unsigned long>(state.range(0));
    const unsigned long extentSize = static_cast<unsigned long>(state.range(1));
    const unsigned long stride = static_cast<unsigned long>(state.range(2));
    std::vector<unsigned long> list;
    const size_t entries = 100000;
    list.reserve(entries);
    for (size_t k = 0; k < entries; ++k) list.push_back(k * stride);
    long long visited = 0;
    for (auto _ : state) visited = Walk(list, driverSize, extentSize);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * visited);
    state.counters["extents_per_entry"] = static_cast<double>(visited) / static_cast<double>(entries);
}
BENCHMARK(BM_DriverWalk)
    ->ArgNames({"driver", "extent", "stride"})
    ->Args({4096, 4096, 1})
    ->Args({65536, 4096, 1})
    ->Args({65536, 4096, 16})
    ->Args({1 << 20, 65536, 1})
    ->Args({1 << 20, 65536, 16})
    ->Args({6144, 4096, 1});

}  // namespace

BENCHMARK_MAIN();
