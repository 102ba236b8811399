/*
 * Recognises an exFAT volume by its boot sector, checks the boot region's checksum and geometry,
 * and builds a per-extent map of the bytes in use from the volume's allocation bitmap.
 * ExfatParserOpen checks what it can from the device head before it creates a parser and opens its
 * reader. getExtentBitmap then finds the bitmap through the root directory and the FAT, marks the
 * boot area, the FATs and the used clusters, and hands the map to the caller. A dirty volume, a
 * failed check or a read error gives an error and no map.
 */
#include "platform/fs/ExfatParser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/EvDebug.h"

namespace {

constexpr uint32_t kFatEnd = 0xFFFFFFFF;
constexpr unsigned char kEntryBitmap = 0x81;
constexpr uint16_t kVolumeDirty = 0x0002;

// Every on-disk inconsistency is reported as EUCLEAN, prefixed with the device path.
CTuError Corrupt(const FXCodeLocation& loc, const std::string& path, const std::string& what) {
    return FXErrorUtil::ErrorErrNo(loc, EUCLEAN, "exFAT on %s: %s", path.c_str(), what.c_str());
}

}  // namespace

bool ExfatParserMatches(const FsDevice& device) {
    // The 8-byte name at offset 3 is padded with three spaces, and the head must hold a full
    // 512-byte sector before it is compared.
    return device.headLength >= 512 && std::memcmp(device.head + 3, "EXFAT   ", 8) == 0;
}

FsParser* ExfatParserOpen(const FsDevice& device, CTuError* err) {
    CTuError local;
    // err may be null; the result then goes to a local and is dropped.
    CTuError& result = err ? *err : local;
    result = CTuError();
    const std::string& path = device.path;
    const unsigned char* b = device.head;
    if (!ExfatParserMatches(device)) {
        result = Corrupt(FX_HERE, path, "no exFAT boot sector");
        return nullptr;
    }
    ExfatParser::Geometry g;
    g.sectorShift = b[108];
    // Both are log2 sizes: 9 at byte 108 and 3 at byte 109 give 512-byte sectors and 4096-byte
    // clusters.
    g.clusterShift = g.sectorShift + b[109];
    // Sectors are held to 512 to 4096 bytes and clusters to 2^25 bytes, and the sector must end in
    // the boot signature.
    if (g.sectorShift < 9 || g.sectorShift > 12 || b[109] > 25 - g.sectorShift || b[510] != 0x55 || b[511] != 0xAA) {
        result = Corrupt(FX_HERE, path, "bad boot sector");
        return nullptr;
    }
    // This range of an exFAT boot sector must be all zero; anything else is treated as damage.
    for (int i = 11; i < 64; ++i) {
        if (b[i] != 0) {
            result = Corrupt(FX_HERE, path, "bad boot sector");
            return nullptr;
        }
    }
    const unsigned long long sector = 1ull << g.sectorShift;
    // Sectors 0-10 of the main boot region are covered by the checksum
    // that fills sector 11 (the volume flags and percent-in-use bytes,
    // which change while mounted, are left out).
    if (device.headLength < 12 * sector) {
        result = Corrupt(FX_HERE, path, "device too small for a boot region");
        return nullptr;
    }
    uint32_t sum = 0;
    for (unsigned long long i = 0; i < 11 * sector; ++i) {
        if (i == 106 || i == 107 || i == 112) continue;
        // Rotate right by one, then add the byte: a sum of 3 followed by byte 0x10 becomes
        // 0x80000001 + 0x10 = 0x80000011.
        sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + b[i];
    }
    // Sector 11 repeats the checksum in every 4-byte slot, so each slot must match; a 512-byte
    // sector has 128 of them.
    for (unsigned long long i = 0; i < sector; i += 4) {
        if (FsLe32(b + 11 * sector + i) != sum) {
            result = Corrupt(FX_HERE, path, "the boot region fails its checksum");
            return nullptr;
        }
    }
    g.volumeSectors = FsLe64(b + 72);
    g.fatOffset = FsLe32(b + 80);
    g.fatLength = FsLe32(b + 84);
    g.heapOffset = FsLe32(b + 88);
    g.clusters = FsLe32(b + 92);
    g.rootCluster = FsLe32(b + 96);
    const unsigned fats = b[110];
    const uint16_t flags = FsLe16(b + 106);
    // Bit 0 of the volume flags selects which FAT, and later which bitmap, is active.
    g.activeFat = (flags & 1) ? 1 : 0;
    // These checks keep later offsets inside the volume: the FAT needs 4 bytes for every cluster
    // plus the two reserved entries (1000 clusters need 4008 bytes), the heap must start after all
    // FATs and within the volume, and the clusters must fit between the heap and the volume's end.
    if ((fats != 1 && fats != 2) || g.activeFat >= fats || g.fatOffset < 24 ||
        g.fatLength * sector < (g.clusters + 2) * 4 || g.heapOffset < g.fatOffset + fats * g.fatLength ||
        g.heapOffset > g.volumeSectors || g.clusters == 0 || g.clusters > 0xFFFFFFF5ull ||
        g.clusters > (g.volumeSectors - g.heapOffset) >> (g.clusterShift - g.sectorShift) || g.rootCluster < 2 ||
        g.rootCluster >= g.clusters + 2) {
        result = Corrupt(FX_HERE, path, "inconsistent geometry in the boot sector");
        return nullptr;
    }
    // Compared in whole sectors, so a partial last sector of the device does not count.
    if (g.volumeSectors > device.size >> g.sectorShift) {
        result = Corrupt(FX_HERE, path,
                         TuFormat("%llu sectors of %llu bytes but the device only has %llu bytes (truncated?)",
                                  g.volumeSectors, sector, device.size));
        return nullptr;
    }
    // A dirty volume gives an error, logged at level 1, and no parser.
    if (flags & kVolumeDirty) {
        result = FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN,
                                         "exFAT on %s is marked dirty (mounted or not cleanly unmounted); its "
                                         "allocation bitmap is not trusted",
                                         path.c_str());
        EvDebug log;
        log.DebugLvl("ExfatParserOpen", 1, 0, "%s: the whole device is sent", result.Message().c_str());
        return nullptr;
    }
    // The parser exists only after every check has passed, and it is deleted if its reader cannot
    // open, so the caller never gets a half-open parser.
    ExfatParser* parser = new ExfatParser();
    parser->geo_ = g;
    result = parser->reader_.Open(path, device.size);
    if (result.IsError()) {
        delete parser;
        return nullptr;
    }
    return parser;
}

ExfatParser::~ExfatParser() = default;

CTuError ExfatParser::FatEntry(unsigned long long cluster, uint32_t* next) {
    // The active FAT sits fatLength sectors after the first one when it is the second; with
    // fatOffset 24, 512-byte sectors and FAT 0, cluster 5's entry is at 12288 + 20 = 12308.
    const unsigned long long off =
        ((geo_.fatOffset + geo_.activeFat * geo_.fatLength) << geo_.sectorShift) + cluster * 4;
    unsigned char e[4];
    CTuError err = reader_.ReadAt(off, e, 4);
    if (err.IsError()) return err;
    *next = FsLe32(e);
    return CTuError();
}

// Walks the root directory (a FAT chain) for the allocation bitmap entry
// of the active FAT.
CTuError ExfatParser::FindBitmap(unsigned long long* firstCluster, unsigned long long* length) {
    const std::string& path = reader_.Path();
    const unsigned long long sector = 1ull << geo_.sectorShift;
    const unsigned long long clusterBytes = 1ull << geo_.clusterShift;
    std::vector<unsigned char> buf(static_cast<size_t>(sector));
    // A directory holds at most 256 MiB; a longer chain loops.
    const unsigned long long maxSteps = std::min(geo_.clusters, ((256ull << 20) >> geo_.clusterShift) + 1);
    unsigned long long cluster = geo_.rootCluster;
    for (unsigned long long steps = 0;; ++steps) {
        // A chain value outside 2 to clusters + 1, or too many steps, ends the walk as corruption,
        // which also stops a looping chain.
        if (cluster < 2 || cluster >= geo_.clusters + 2 || steps >= maxSteps)
            return Corrupt(FX_HERE, path, "the root directory's cluster chain is broken");
        // Cluster numbers start at 2, so cluster 2 is the first cluster of the heap.
        const unsigned long long base = (geo_.heapOffset << geo_.sectorShift) + (cluster - 2) * clusterBytes;
        for (unsigned long long off = 0; off < clusterBytes; off += sector) {
            CTuError err = reader_.ReadAt(base + off, buf.data(), buf.size());
            if (err.IsError()) return err;
            // Directory entries are 32 bytes each; a type byte of 0 ends the directory, so the
            // search stops there.
            for (size_t i = 0; i < buf.size(); i += 32) {
                const unsigned char* e = buf.data() + i;
                if (e[0] == 0) return Corrupt(FX_HERE, path, "no allocation bitmap in the root directory");
                if (e[0] != kEntryBitmap) continue;
                // With two FATs there are two bitmaps; flag bit 0 says whose.
                if ((e[1] & 1) != geo_.activeFat) continue;
                *firstCluster = FsLe32(e + 20);
                *length = FsLe64(e + 24);
                return CTuError();
            }
        }
        uint32_t next = 0;
        CTuError err = FatEntry(cluster, &next);
        if (err.IsError()) return err;
        if (next == kFatEnd) return Corrupt(FX_HERE, path, "no allocation bitmap in the root directory");
        cluster = next;
    }
}

CTuError ExfatParser::getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) {
    if (bitmap) *bitmap = nullptr;
    if (extentCount) *extentCount = 0;
    if (!bitmap || !extentCount)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "getExtentBitmap needs somewhere to put its results");
    const std::string& path = reader_.Path();
    FsExtentMap map;
    CTuError err = map.Create(reader_.Size(), extentSize);
    if (err.IsError()) return err;

    unsigned long long first = 0;
    unsigned long long length = 0;
    err = FindBitmap(&first, &length);
    if (err.IsError()) return err;
    // One bit per cluster: 1001 clusters need 126 bytes.
    const unsigned long long need = (geo_.clusters + 7) / 8;
    const unsigned long long clusterBytes = 1ull << geo_.clusterShift;
    const unsigned long long bitmapClusters = (length + clusterBytes - 1) / clusterBytes;
    // The bitmap's clusters, rounded up, must all fit between first and the last cluster of the
    // heap.
    if (length < need || first < 2 || first >= geo_.clusters + 2 || bitmapClusters > geo_.clusters + 2 - first)
        return Corrupt(FX_HERE, path, "the allocation bitmap entry is out of range");
    // Linux reads the bitmap as one contiguous run; a chain that says
    // otherwise means the two disagree about what the bitmap is.
    for (unsigned long long i = 0; i < bitmapClusters; ++i) {
        uint32_t next = 0;
        err = FatEntry(first + i, &next);
        if (err.IsError()) return err;
        const bool last = i + 1 == bitmapClusters;
        // Each cluster must point to the next one and the last to the end marker: a bitmap at
        // cluster 4 with 3 clusters needs 4→5, 5→6 and 6→end.
        if (last ? next != kFatEnd : next != first + i + 1)
            return Corrupt(FX_HERE, path, "the allocation bitmap is not one contiguous chain");
    }
    const unsigned long long heap = geo_.heapOffset << geo_.sectorShift;
    // Boot regions and FATs.
    map.MarkBytes(0, heap);
    FsUsedRunMarker marker(map, heap, clusterBytes);
    // The bitmap is read in pieces of 1 MiB, so a large volume's bitmap is never held whole in
    // memory.
    std::vector<unsigned char> chunk(1u << 20);
    const unsigned long long bitmapStart = heap + (first - 2) * clusterBytes;
    for (unsigned long long done = 0; done < need;) {
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(chunk.size(), need - done));
        err = reader_.ReadAt(bitmapStart + done, chunk.data(), n);
        if (err.IsError()) return err.Push(FX_HERE, "Couldn't read the allocation bitmap of %s", path.c_str());
        // Only bits for real clusters are fed: 1001 clusters span 126 bytes, or 1008 bits, of
        // which 1001 are used.
        marker.Feed(chunk.data(), std::min<unsigned long long>(n * 8ull, geo_.clusters - done * 8));
        done += n;
    }
    marker.Finish();
    // After the last cluster, and past the volume.
    map.MarkBytes(heap + geo_.clusters * clusterBytes, reader_.Size());
    *bitmap = map.Release(extentCount);
    return CTuError();
}
