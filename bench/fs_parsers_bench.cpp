// Used-extent bitmaps of large, freshly made volumes (sparse image files)
// for the hand-read file systems, at 64 KiB extents: what a full backup
// pays before it reads its first extent.
//
// Goals: a 256 GiB volume of each kind in well under a second of CPU time;
// XFS is bound by reading its whole internal log (128 MiB here) to prove it
// clean, NTFS and exFAT by their cluster bitmaps (8 MiB), FAT32 by its FAT.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/fs/FsParser.h"

namespace {

struct Scratch {
    std::vector<std::string> files;
    ~Scratch() {
        for (const auto& f : files) ::unlink(f.c_str());
    }
};
Scratch g_scratch;

// mkfs on a sparse file, once per run; "" when the tool is missing.
std::string Image(const std::string& name, const std::string& size, const std::string& mkfs) {
    const char* base = std::getenv("TMPDIR");
    std::string p = std::string(base && *base ? base : "/tmp") + "/revu-bench-" + std::to_string(getpid()) + "-" + name;
    g_scratch.files.push_back(p);
    std::string cmd = "truncate -s " + size + " '" + p + "' && " + mkfs + " '" + p + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return p;
}

void Parse(benchmark::State& state, const std::string& image) {
    if (image.empty()) {
        state.SkipWithError("mkfs tool missing or failed");
        return;
    }
    EvDebug::SetLevel(-2);
    long long used = 0, count = 0;
    for (auto _ : state) {
        CTuError err;
        FsParser* parser = FsParser::init(image, &err);
        if (!parser) {
            state.SkipWithError(err.AsString().c_str());
            return;
        }
        void* bitmap = nullptr;
        err = parser->getExtentBitmap(65536, &bitmap, &count);
        delete parser;
        if (err.IsError()) {
            state.SkipWithError(err.AsString().c_str());
            return;
        }
        used = 0;
        for (long long e = 0; e < count; ++e) used += FsParser::test_bmp_bit(e, bitmap);
        std::free(bitmap);
    }
    state.counters["extents"] = static_cast<double>(count);
    state.counters["used"] = static_cast<double>(used);
}

void BM_Xfs256G(benchmark::State& state) {
    static const std::string img =
        Image("xfs.img", "256G", "mkfs.xfs -q -f -l size=128m");
    Parse(state, img);
}
void BM_Ntfs256G(benchmark::State& state) {
    static const std::string img = Image("ntfs.img", "256G", "mkfs.ntfs -q -F -f");
    Parse(state, img);
}
void BM_Exfat256G(benchmark::State& state) {
    static const std::string img = Image("exfat.img", "256G", "mkfs.exfat");
    Parse(state, img);
}
void BM_Fat32_256G(benchmark::State& state) {
    static const std::string img = Image("fat32.img", "256G", "mkfs.fat -F 32");
    Parse(state, img);
}

BENCHMARK(BM_Xfs256G)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ntfs256G)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Exfat256G)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fat32_256G)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
