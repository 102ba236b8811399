// Volume and snapshot access.
//
// Goals:
//  - the used-extent bitmap of a 1 TiB sparse ext4 image (fresh mkfs.ext4)
//    at 64 KiB extents in under 2 seconds, with memory in proportion to
//    the extent count (the bitmap is 2 MiB; the block map is a tree of
//    runs, not 32 MiB of bits);
//  - sequential snapshot reads of a cached image at 64 KiB extents at
//    90% or more of `cat FILE > /dev/null` (BM_CatBaseline).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/FsParser.h"
#include "revu/unix/REVUSnapReaderUnix.h"

namespace {

// A scratch path under TMPDIR, or under /tmp when TMPDIR is unset or empty; the pid in the name
// keeps concurrent runs apart.
std::string BenchPath(const char* name) {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/revu-bench-" + std::to_string(getpid()) + "-" + name;
}

// Files made once per run, removed at exit.
struct Scratch {
    // Each path is pushed before its file is made, so even a half-made file is unlinked by the
    // destructor.
    std::vector<std::string> files;
    ~Scratch() {
        for (const auto& f : files) ::unlink(f.c_str());
    }
};
// Global, so its destructor runs after all benchmarks when the process exits normally.
Scratch g_scratch;

// Built once, on first use, by the static initializer; after a mkfs failure the empty path is
// cached too, so every later benchmark skips without retrying. lazy_itable_init and
// lazy_journal_init keep mkfs of the 1 TiB file short.
const std::string& TerabyteImage() {
    static const std::string path = [] {
        std::string p = BenchPath("1tib.img");
        g_scratch.files.push_back(p);
        std::string cmd = "truncate -s 1T '" + p + "' && mkfs.ext4 -q -F -E lazy_itable_init=1,lazy_journal_init=1 '" +
                          p + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return std::string();
        return p;
    }();
    return path;
}

// 512 writes of one 1 MiB block give a 512 MiB file in which byte i of each block is i * 31 cut to
// a char; the cat afterwards leaves the file in the page cache for both read benchmarks.
const std::string& CachedImage() {
    static const std::string path = [] {
        std::string p = BenchPath("snap.img");
        g_scratch.files.push_back(p);
        std::ofstream out(p, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        for (int i = 0; i < 512; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.close();
        std::string warm = "cat '" + p + "' > /dev/null";
        if (std::system(warm.c_str()) != 0) return std::string();
        return p;
    }();
    return path;
}

long MaxRssKiB() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The parser is made and freed inside the timed loop, so the time covers opening the image as well
// as building the bitmap. At 64 KiB, 1 TiB holds 16777216 extents and a 2 MiB bitmap; at 4 KiB,
// 268435456 extents and 32 MiB.
void BM_ExtBitmap1TiB(benchmark::State& state) {
    const std::string& image = TerabyteImage();
    if (image.empty()) {
        state.SkipWithError("mkfs.ext4 of the 1 TiB image failed");
        return;
    }
    const unsigned extentSize = static_cast<unsigned>(state.range(0));
    long long count = 0;
    long long used = 0;
    long rssBefore = MaxRssKiB();
    for (auto _ : state) {
        CTuError err;
        FsParser* parser = FsParser::init(image, &err);
        if (!parser) {
            state.SkipWithError(err.AsString().c_str());
            return;
        }
        void* bitmap = nullptr;
        err = parser->getExtentBitmap(extentSize, &bitmap, &count);
        // Freed before err is checked, so the skip path that follows does not keep it.
        delete parser;
        if (err.IsError()) {
            state.SkipWithError(err.AsString().c_str());
            return;
        }
        // Counting bits is kept out of the timing.
        state.PauseTiming();
        used = 0;
        const unsigned char* b = static_cast<const unsigned char*>(bitmap);
        // (count + 7) / 8 bytes hold count bits: 10 extents take 2 bytes.
        for (long long i = 0; i < (count + 7) / 8; ++i) used += __builtin_popcount(b[i]);
        std::free(bitmap);
        state.ResumeTiming();
    }
    state.counters["extents"] = static_cast<double>(count);
    state.counters["used_extents"] = static_cast<double>(used);
    state.counters["bitmap_KiB"] = static_cast<double>((count + 7) / 8) / 1024.0;
    // Only growth past the peak reached before the loop shows here, since ru_maxrss never falls.
    state.counters["maxrss_growth_KiB"] = static_cast<double>(MaxRssKiB() - rssBefore);
}
BENCHMARK(BM_ExtBitmap1TiB)->Arg(65536)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

// Opens a fresh reader each iteration and reads extents from 0 until the end flag is set; the call
// that sets it adds no bytes.
void BM_SnapRead(benchmark::State& state) {
    const std::string& image = CachedImage();
    if (image.empty()) {
        state.SkipWithError("image set-up failed");
        return;
    }
    const int extentSize = static_cast<int>(state.range(0));
    std::vector<char> buf(static_cast<size_t>(extentSize));
    long long bytes = 0;
    for (auto _ : state) {
        CTuError err;
        REVUSnapReaderUnix reader(image, "vol", extentSize, err, 1);
        bool end = false;
        for (long long e = 0; !end; ++e) {
            if (reader.readExtent(e, buf.data(), &end).IsError()) {
                state.SkipWithError("read failed");
                return;
            }
            if (!end) bytes += extentSize;
        }
        // Keeps the compiler from treating the reads into buf as dead.
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(bytes);
}
// Real time, since the work is mostly I/O and the CPU time of this thread alone would understate
// it.
BENCHMARK(BM_SnapRead)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatBaseline(benchmark::State& state) {
    const std::string& image = CachedImage();
    if (image.empty()) {
        state.SkipWithError("image set-up failed");
        return;
    }
    const std::string cmd = "cat '" + image + "' > /dev/null";
    long long bytes = 0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("cat failed");
            return;
        }
        // 512 MiB per run, the size CachedImage writes. cat runs in a child whose CPU time this
        // process does not see, hence UseRealTime.
        bytes += 512LL << 20;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CatBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
