// The checksum database under a sync's access pattern: every record once,
// in ascending order, read and then rewritten (checkpoint only, which seeks
// into the middle of the record), or written in full for a fresh database.
//
// Goal: read + checkpoint-only write of 10 million consecutive records in
// well under a second (a 1 TiB volume at 4 KiB extents has 268 million).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "revu/db/REVUCheckSumDB.h"

namespace {

std::string BenchPath(const char* name) {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/revu-bench-" + std::to_string(getpid()) + "-" + name;
}

void WriteRecords(const std::string& path, long long records, benchmark::State& state) {
    REVUCheckSumDB db;
    if (db.create(path, 4096, 20).IsError()) state.SkipWithError("create failed");
    unsigned char digest[20] = {1, 2, 3};
    for (long long e = 0; e < records; ++e) {
        digest[0] = static_cast<unsigned char>(e);
        if (db.writeCheckSum(e, digest, 1, false).IsError()) {
            state.SkipWithError("write failed");
            break;
        }
    }
    db.close();
    if (db.lastCloseError().IsError()) state.SkipWithError("close failed");
}

// A sync over an existing database: read each record, then update its
// checkpoint.
void BM_ReadThenCheckpointOnly(benchmark::State& state) {
    const long long records = state.range(0);
    const std::string path = BenchPath("sync.db");
    WriteRecords(path, records, state);
    int checkpoint = 2;
    for (auto _ : state) {
        REVUCheckSumDB db;
        if (db.open(path).IsError()) {
            state.SkipWithError("open failed");
            break;
        }
        unsigned char csum[20];
        int stored = 0;
        for (long long e = 0; e < records; ++e) {
            CTuError err = db.readCheckSum(e, csum, &stored);
            if (err.IsError() && err.ErrNo() != 9999) {
                state.SkipWithError("read failed");
                break;
            }
            if (db.writeCheckSum(e, nullptr, checkpoint, true).IsError()) {
                state.SkipWithError("write failed");
                break;
            }
        }
        db.close();
        ++checkpoint;
        state.counters["lseek/record"] =
            static_cast<double>(db.file().GetStats().lseekSyscalls) / static_cast<double>(records);
    }
    state.SetItemsProcessed(state.iterations() * records);
    unlink(path.c_str());
}
BENCHMARK(BM_ReadThenCheckpointOnly)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

// A full sync into a fresh database: every record written in full.
void BM_CreateAndWriteAll(benchmark::State& state) {
    const long long records = state.range(0);
    const std::string path = BenchPath("full.db");
    for (auto _ : state) WriteRecords(path, records, state);
    state.SetItemsProcessed(state.iterations() * records);
    unlink(path.c_str());
}
BENCHMARK(BM_CreateAndWriteAll)->Arg(10000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
