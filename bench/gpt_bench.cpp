// GPT label costs: CRC-32 over the 16 KiB entry array (run by every header
// getter and writer), and building a label and taking its five pieces, as
// the disk casing does once per sync.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "efi/EFIRecords.h"
#include "efi/YM_Header.h"

static void BM_Crc32EntryArray(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    for (auto _ : state) benchmark::DoNotOptimize(crc32(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32EntryArray)->Arg(92)->Arg(16384)->Arg(1 << 20);

static void BM_LabelAndPieces(benchmark::State& state) {
    using Getter = bool (EFI::YM_Header::*)(void*&, unsigned long&, unsigned long&);
    const Getter getters[] = {&EFI::YM_Header::_GetPMBRBuff, &EFI::YM_Header::_GetYM_Header,
                              &EFI::YM_Header::_GetPrimaryPartEntries, &EFI::YM_Header::_GetPrimaryBackUpEntries,
                              &EFI::YM_Header::_GetBackUpYM_Header};
    for (auto _ : state) {
        EFI::YM_Header label(2097152, 512);
        for (Getter g : getters) {
            void* piece = nullptr;
            unsigned long length = 0, offset = 0;
            benchmark::DoNotOptimize((label.*g)(piece, length, offset));
            std::free(piece);
        }
    }
}
BENCHMARK(BM_LabelAndPieces);

BENCHMARK_MAIN();
