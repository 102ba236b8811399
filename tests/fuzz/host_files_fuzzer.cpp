// The files the host reads back and does not control: the job marker and
// the destination state beside a LUN, a seed manifest and seed plan, and a
// driver's dirty-extent list. Any bytes: never a crash, never a value that
// breaks the invariants the host relies on after a successful parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/DestState.cpp"
#include "host/DirtyList.cpp"
#include "host/HostUtil.cpp"
#include "host/LunHost.cpp"
#include "host/Progress.cpp"
#include "host/Seed.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = data && size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    std::string why;

    host::JobMarker m;
    if (host::ParseJobMarker(text, &m, &why)) {
        if (m.band < host::kLowestBand || m.band > host::kTopBand) std::abort();
        if (m.restartPoint != 0 && (m.restartPoint <= m.band || m.restartPoint >= m.band + host::kBandSize))
            std::abort();
        host::JobMarker again;
        if (!host::ParseJobMarker(host::FormatJobMarker(m), &again, &why)) std::abort();
    }
    host::DestState s;
    if (host::ParseDestState(text, &s, &why)) {
        if (s.nextBand > host::kTopBand || s.destId.size() != 32) std::abort();
        host::DestState again;
        if (!host::ParseDestState(host::FormatDestState(s), &again, &why)) std::abort();
    }
    host::SeedManifest sm;
    if (host::ParseSeedManifest(text, &sm, &why)) {
        unsigned long long total = 0;
        for (const auto& p : sm.pieces) {
            if (p.name.find('/') != std::string::npos || p.bytes > sm.pieceSize) std::abort();
            total += p.bytes;
        }
        if (total != sm.lunSize) std::abort();
    }
    host::SeedPlan plan;
    (void)host::ParseSeedPlan(text, &plan, &why);

    // The dirty list, with a volume size taken from the first byte.
    unsigned long long limit = size ? data[0] * 37ULL : 0;
    host::DirtyListParser parser(limit);
    host::DirtyList list;
    if (parser.Feed(text.data(), text.size()).IsSuccess() && parser.Finish(&list).IsSuccess()) {
        for (size_t i = 0; i < list.extents.size(); ++i) {
            if (list.extents[i] >= limit) std::abort();
            if (i && list.extents[i] <= list.extents[i - 1]) std::abort();
        }
    }
    return 0;
}
