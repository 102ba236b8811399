// SHA-1 per extent size: what a sync pays to hash one extent through
// Ymc::sha1, against OpenSSL's one-shot SHA1() on the same buffer (the
// rate `openssl sha1` reaches on a large file), so the wrapper's per-call
// overhead shows up as the gap at small extents.
//
// Goal: at 64 KiB extents within a few percent of the one-shot rate; at
// 4 KiB the fixed cost per digest (init + final) is visible but the rate
// stays well above the page-cache read rate of a snapshot.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "platform/Ymc.h"

namespace {

std::vector<unsigned char> Buffer(size_t n) {
    std::vector<unsigned char> b(n);
    unsigned x = 12345;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

// FIPS 180 test vector "abc", so a broken build never reports a rate.
bool KnownAnswer() {
    static const unsigned char want[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                           0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    unsigned char got[20];
    Ymc::sha1("abc", 3, got);
    return std::memcmp(got, want, sizeof want) == 0;
}

void BM_YmcSha1(benchmark::State& state) {
    if (!KnownAnswer()) {
        state.SkipWithError("Ymc::sha1(\"abc\") is wrong");
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> data = Buffer(n);
    YmcBucket out;
    for (auto _ : state) {
        Ymc::sha1(data.data(), n, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YmcSha1)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Arg(8 << 20);

void BM_OpenSslOneShot(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> data = Buffer(n);
    unsigned char out[SHA_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA1(data.data(), n, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslOneShot)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Arg(8 << 20);

}  // namespace

BENCHMARK_MAIN();
