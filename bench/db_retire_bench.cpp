// What it costs to retire a record on disk before an extent is resent (so
// that a killed job or a failed write-back never leaves a record vouching
// for data the LUN lost): one pwrite of the 20-byte digest per sent extent.
//
// A run of up to 170 records is retired with one pwrite, so densely changed
// volumes pay one system call per 170 sent extents. Measured per changed
// extent of an incremental sync (every extent changed, and one in 200),
// against the same database work without the retirement, and against the
// SHA-1 the sync computes for every extent anyway (4 KiB and 64 KiB
// extents). Goal: the retirement adds under 10% of the hashing of a 4 KiB
// extent, under 1% at 64 KiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Ymc.h"
#include "revu/db/REVUCheckSumDB.h"

namespace {

std::string BenchPath(const char* name) {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/revu-bench-" + std::to_string(getpid()) + "-" + name;
}

const long long kRecords = 100000;

void Fill(const std::string& path, benchmark::State& state) {
    REVUCheckSumDB db;
    if (db.create(path, 4096, 20).IsError()) state.SkipWithError("create failed");
    unsigned char digest[20] = {7};
    for (long long e = 0; e < kRecords; ++e) {
        digest[1] = static_cast<unsigned char>(e);
        (void)db.writeCheckSum(e, digest, 5, false);
    }
    db.close();
}

// Every `every`-th extent changed: read each record, and for a changed one
// (retire it and) write the new record; the others get their checkpoint.
void ChangedExtents(benchmark::State& state, bool retire) {
    const long long every = state.range(0);
    const std::string path = BenchPath(retire ? "retire.db" : "plain.db");
    Fill(path, state);
    unsigned char stored[20], fresh[20] = {9};
    for (auto _ : state) {
        REVUCheckSumDB db;
        if (db.open(path).IsError()) {
            state.SkipWithError("open failed");
            break;
        }
        int cp = 0;
        for (long long e = 0; e < kRecords; ++e) {
            (void)db.readCheckSum(e, stored, &cp);
            if (e % every != 0) {
                (void)db.writeCheckSum(e, nullptr, 4, true);
                continue;
            }
            if (retire && db.retireOnDisk(e).IsError()) {
                state.SkipWithError("retire failed");
                break;
            }
            fresh[2] = static_cast<unsigned char>(e);
            (void)db.writeCheckSum(e, fresh, 4, false);
        }
        db.close();
    }
    // Per changed extent.
    state.SetItemsProcessed(state.iterations() * (kRecords / every));
    ::unlink(path.c_str());
}

void BM_ChangedExtentPlain(benchmark::State& state) { ChangedExtents(state, false); }
void BM_ChangedExtentRetired(benchmark::State& state) { ChangedExtents(state, true); }
// Every extent changed, and one in 200 (each in a run of its own).
BENCHMARK(BM_ChangedExtentPlain)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangedExtentRetired)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond);

// The SHA-1 every visited extent costs, for scale.
void BM_Sha1PerExtent(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
    unsigned char digest[20];
    for (auto _ : state) {
        Ymc::sha1(data.data(), static_cast<unsigned int>(data.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha1PerExtent)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
