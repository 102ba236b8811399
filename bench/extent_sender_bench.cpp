// Per-extent cost of the extent sender around a sender that does nothing:
// the clock read, the restart-point test and the virtual call.
#include <benchmark/benchmark.h>

#include "revu/REVUVolumeReader.h"

namespace {

class NullReader : public REVUVolumeReader {
public:
    void* getBitmap(long long& count, CTuError&) override {
        count = 0;
        return nullptr;
    }
    bool testBitmap(long long, void*, CTuError&) override { return true; }
    bool DumpBitmap(void*, char*, CTuError&) override { return false; }
};

class NullSender : public REVUSenderInterface {
public:
    CTuError SendExtent(long long, long long, const void*, int* cp, bool) override {
        benchmark::DoNotOptimize(cp);
        return CTuError();
    }
};

void BM_SendExtent(benchmark::State& state) {
    NullReader reader;
    reader.sender = new NullSender;
    static char data[65536];
    int checkpoint = 1;
    // The first send prints its restart-point line; keep it out of the loop.
    (void)reader.sendExtent(sizeof data, 0, data, &checkpoint);
    long long offset = 0;
    for (auto _ : state) {
        CTuError err = reader.sendExtent(sizeof data, offset, data, &checkpoint);
        benchmark::DoNotOptimize(err);
        offset += sizeof data;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendExtent);

}  // namespace

BENCHMARK_MAIN();
