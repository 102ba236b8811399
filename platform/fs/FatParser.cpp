/*
 * Recognises a FAT12, FAT16 or FAT32 boot sector, works out the volume's geometry from its BPB and
 * builds a parser that maps used space, but only when the volume looks clean. FatParserMatches
 * runs the quick sanity test on the probe window. FatParserOpen repeats that test, computes the
 * Geometry, and checks that layout, cluster count and FAT size agree and that the active FAT
 * starts with the media byte. It then hands the Geometry and an open FsBlockReader to the parser.
 * getExtentBitmap later reads only that active FAT, turns each nonzero entry into a used-cluster
 * bit and streams those bits through FsUsedRunMarker into an FsExtentMap.
 */
#include "platform/fs/FatParser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/EvDebug.h"

namespace {

// Wraps an on-disk value that does not add up as an EUCLEAN error that names the device path.
CTuError Corrupt(const FXCodeLocation& loc, const std::string& path, const std::string& what) {
    return FXErrorUtil::ErrorErrNo(loc, EUCLEAN, "FAT on %s: %s", path.c_str(), what.c_str());
}

// The BPB fields every FAT volume must have sane; checked before any
// arithmetic with them.
bool BpbLooksSane(const unsigned char* b) {
    const unsigned bps = FsLe16(b + 0x0B);
    const unsigned spc = b[0x0D];
    const unsigned reserved = FsLe16(b + 0x0E);
    const unsigned fats = b[0x10];
    const unsigned media = b[0x15];
    // Each size uses its 16-bit field when that is nonzero and its 32-bit field otherwise, so if
    // both fields are zero the total > 0 or fatSize > 0 test fails.
    const unsigned long long total = FsLe16(b + 0x13) ? FsLe16(b + 0x13) : FsLe32(b + 0x20);
    const unsigned long long fatSize = FsLe16(b + 0x16) ? FsLe16(b + 0x16) : FsLe32(b + 0x24);
    // The sector must start with one of two jump forms: 0xE9, or 0xEB with 0x90 in byte 2.
    const bool jump = b[0] == 0xE9 || (b[0] == 0xEB && b[2] == 0x90);
    // Sector and cluster sizes must be powers of two because later code divides by them; sectors
    // must be 512 to 4096 bytes, and media must be 0xF0 or at least 0xF8.
    return jump && b[510] == 0x55 && b[511] == 0xAA && FsIsPow2(bps) && bps >= 512 && bps <= 4096 && FsIsPow2(spc) &&
           reserved >= 1 && fats >= 1 && fats <= 4 && (media == 0xF0 || media >= 0xF8) && total > 0 && fatSize > 0;
}

}  // namespace

// A full 512-byte sector must be in the probe window, because BpbLooksSane reads bytes up to 511.
bool FatParserMatches(const FsDevice& device) {
    return device.headLength >= 512 && BpbLooksSane(device.head);
}

FsParser* FatParserOpen(const FsDevice& device, CTuError* err) {
    CTuError local;
    // Errors go into the caller's CTuError when one is given, otherwise into a local one, so the
    // code below can always assign to result.
    CTuError& result = err ? *err : local;
    result = CTuError();
    const std::string& path = device.path;
    // The match is repeated because FatParserOpen can be called without one; it also means every
    // field read below has passed the sanity checks.
    if (!FatParserMatches(device)) {
        result = Corrupt(FX_HERE, path, "no FAT boot sector");
        return nullptr;
    }
    const unsigned char* b = device.head;
    FatParser::Geometry g;
    g.bytesPerSector = FsLe16(b + 0x0B);
    g.sectorsPerCluster = b[0x0D];
    g.reservedSectors = FsLe16(b + 0x0E);
    g.fatCount = b[0x10];
    g.media = b[0x15];
    const unsigned rootEntries = FsLe16(b + 0x11);
    const unsigned fat16Size = FsLe16(b + 0x16);
    g.fatSectors = fat16Size ? fat16Size : FsLe32(b + 0x24);
    g.totalSectors = FsLe16(b + 0x13) ? FsLe16(b + 0x13) : FsLe32(b + 0x20);
    // Root entries are 32 bytes each, rounded up to whole sectors; for example, 512 entries with
    // 512-byte sectors give 32 sectors, and FAT32's 0 entries give 0.
    const unsigned long long rootSectors = (rootEntries * 32ull + g.bytesPerSector - 1) / g.bytesPerSector;
    // Data starts after the reserved sectors, every FAT copy and the fixed root directory.
    g.firstDataSector = g.reservedSectors + g.fatCount * g.fatSectors + rootSectors;
    if (g.firstDataSector >= g.totalSectors) {
        result = Corrupt(FX_HERE, path, "no room for data after the FATs");
        return nullptr;
    }
    // Dividing the device size, rather than multiplying the sector count, cannot overflow; for
    // example, a 1,000,000-byte image with 512-byte sectors allows at most 1953 sectors.
    if (g.totalSectors > device.size / g.bytesPerSector) {
        result = Corrupt(FX_HERE, path,
                         TuFormat("%llu sectors of %u bytes but the device only has %llu bytes (truncated?)",
                                  g.totalSectors, g.bytesPerSector, device.size));
        return nullptr;
    }
    // Trailing sectors that do not fill a whole cluster are dropped here; getExtentBitmap marks
    // them used separately.
    g.clusters = (g.totalSectors - g.firstDataSector) / g.sectorsPerCluster;
    // FAT32 has its own BPB layout (no 16-bit FAT size, no fixed root); the
    // cluster count decides between FAT12 and FAT16. A volume whose layout
    // and count disagree is read differently by different systems.
    const bool fat32Layout = fat16Size == 0;
    if (fat32Layout) {
        g.bits = 32;
        // A FAT32 BPB needs at least 65525 clusters and no fixed root entries, and the upper bound
        // keeps the count within the 28 bits a FAT32 entry is masked to.
        if (g.clusters < 65525 || rootEntries != 0 || g.clusters > 0x0FFFFFF5ull) {
            result = FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP,
                                             "FAT on %s: FAT32 layout with %llu clusters is ambiguous", path.c_str(),
                                             g.clusters);
            return nullptr;
        }
    } else {
        // Fewer than 4085 clusters (for example 3000) means FAT12, and 4085 to 65524 means FAT16;
        // a 12/16 layout with 65525 or more clusters, or with no root entries, is refused.
        g.bits = g.clusters < 4085 ? 12 : 16;
        if (g.clusters >= 65525 || rootEntries == 0) {
            result = FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP,
                                             "FAT on %s: FAT12/16 layout with %llu clusters is ambiguous",
                                             path.c_str(), g.clusters);
            return nullptr;
        }
    }
    // Entries 0 and 1 are reserved, so the FAT must hold clusters + 2 entries of bits each; for
    // example, FAT16 with 10000 clusters needs 160032 bits, which is 20004 bytes or 40 sectors of
    // 512 bytes.
    if (g.clusters == 0 || (g.clusters + 2) * static_cast<unsigned long long>(g.bits) >
                               g.fatSectors * g.bytesPerSector * 8ull) {
        result = Corrupt(FX_HERE, path, "the FAT is too small for the clusters");
        return nullptr;
    }
    g.activeFat = 0;
    if (g.bits == 32) {
        const unsigned extFlags = FsLe16(b + 0x28);
        // The low four bits pick a FAT only when bit 7 is set; otherwise FAT 0 is read, and any
        // choice must be one of the fatCount copies.
        if (extFlags & 0x80) g.activeFat = extFlags & 0x0F;  // mirroring off: one FAT is live
        if (g.activeFat >= g.fatCount) {
            result = Corrupt(FX_HERE, path, "the active FAT does not exist");
            return nullptr;
        }
    }

    FatParser* parser = new FatParser();
    parser->geo_ = g;
    parser->name_ = g.bits == 12 ? "fat12" : (g.bits == 16 ? "fat16" : "fat32");
    // An open failure stays in result and skips the read below, so the parser is freed on the
    // common error path at the end.
    result = parser->reader_.Open(path, device.size);
    // The FAT's first two entries: the media byte, then the clean-shutdown
    // bit (FAT16/32).
    unsigned char head[8] = {};
    // The active FAT starts after the reserved sectors plus activeFat whole copies; for example,
    // 32 reserved sectors, FAT 1, 1000-sector FATs and 512-byte sectors give byte 528384.
    const unsigned long long fatStart =
        (g.reservedSectors + static_cast<unsigned long long>(g.activeFat) * g.fatSectors) * g.bytesPerSector;
    if (!result.IsError()) result = parser->reader_.ReadAt(fatStart, head, sizeof head);
    const char* dirty = nullptr;
    if (!result.IsError()) {
        if (head[0] != g.media) {
            result = Corrupt(FX_HERE, path, "the FAT does not start with the media byte");
        } else {
            // FAT32 keeps the state byte at a different BPB offset from FAT12/16, and bit 0 set
            // there counts as dirty.
            const unsigned state = b[g.bits == 32 ? 0x41 : 0x25];
            if (state & 0x01) dirty = "the boot sector marks it dirty (mounted or not cleanly unmounted)";
            // The clean-shutdown flag is bit 15 of entry 1 on FAT16 and bit 27 on FAT32; FAT12 has
            // no such flag, so only the boot-sector byte is checked for it.
            if (g.bits == 16 && !(FsLe16(head + 2) & 0x8000)) dirty = "FAT entry 1 says it was not shut down cleanly";
            if (g.bits == 32 && !(FsLe32(head + 4) & 0x08000000))
                dirty = "FAT entry 1 says it was not shut down cleanly";
        }
    }
    // A dirty volume is logged and refused with EUCLEAN, and FsParser::init returns that error
    // unchanged.
    if (!result.IsError() && dirty) {
        result = FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "FAT on %s is not clean: %s; its FAT is not trusted",
                                         path.c_str(), dirty);
        EvDebug log;
        log.DebugLvl("FatParserOpen", 1, 0, "%s: the whole device is sent", result.Message().c_str());
    }
    // Every failure after the allocation comes through this point, so the parser is deleted before
    // nullptr is returned.
    if (result.IsError()) {
        delete parser;
        return nullptr;
    }
    return parser;
}

FatParser::~FatParser() = default;

CTuError FatParser::getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) {
    // Outputs are cleared first, so a failed call leaves nullptr and 0 wherever the pointers are
    // given.
    if (bitmap) *bitmap = nullptr;
    if (extentCount) *extentCount = 0;
    if (!bitmap || !extentCount)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "getExtentBitmap needs somewhere to put its results");
    FsExtentMap map;
    // The map has one bit per extentSize bytes of the whole device, and Create rejects sizes that
    // are not powers of two.
    CTuError err = map.Create(reader_.Size(), extentSize);
    if (err.IsError()) return err;
    const Geometry& g = geo_;
    const unsigned long long bps = g.bytesPerSector;
    const unsigned long long clusterBytes = bps * g.sectorsPerCluster;
    const unsigned long long dataStart = g.firstDataSector * bps;
    // Reserved sectors, FATs and the fixed root directory.
    map.MarkBytes(0, dataStart);

    const unsigned long long fatStart = (g.reservedSectors + static_cast<unsigned long long>(g.activeFat) * g.fatSectors) * bps;
    // Cluster c is described by entry c, so the FAT spans clusters + 2 entries; FAT12 packs two
    // entries into three bytes, so for example 4002 entries take 6003 bytes.
    const unsigned long long entries = g.clusters + 2;
    const unsigned long long fatBytes = g.bits == 12 ? (entries * 3 + 1) / 2 : entries * (g.bits / 8);
    // Entries are turned into one bit per cluster (bit 0 = cluster 2) and
    // handed to the run marker a chunk at a time.
    FsUsedRunMarker marker(map, dataStart, clusterBytes);
    std::vector<unsigned char> chunk;
    std::vector<unsigned char> bits;
    if (g.bits == 12) {
        // At most 6 KiB: read it whole (entries straddle bytes).
        chunk.resize(static_cast<size_t>(fatBytes));
        err = reader_.ReadAt(fatStart, chunk.data(), chunk.size());
        if (err.IsError()) return err.Push(FX_HERE, "Couldn't read the FAT of %s", reader_.Path().c_str());
        bits.assign(static_cast<size_t>((g.clusters + 7) / 8), 0);
        for (unsigned long long c = 2; c < entries; ++c) {
            // Entry c starts at byte c * 1.5 rounded down; odd entries take the upper 12 bits of
            // the 16-bit load and even entries the lower 12, so for example cluster 3 reads bytes
            // 4 and 5 and shifts right by 4.
            const size_t off = static_cast<size_t>(c + c / 2);
            const unsigned v = FsLe16(chunk.data() + off);
            const unsigned e = (c & 1) ? v >> 4 : v & 0xFFF;
            if (e) bits[(c - 2) >> 3] |= static_cast<unsigned char>(1u << ((c - 2) & 7));
        }
        marker.Feed(bits.data(), g.clusters);
    } else {
        const unsigned entryBytes = g.bits / 8;
        // Chunks hold 1 MiB of entries, which is 524288 FAT16 or 262144 FAT32 entries per read, so
        // memory stays bounded whatever the FAT's size.
        const unsigned long long perChunk = (1u << 20) / entryBytes;
        chunk.resize(static_cast<size_t>(perChunk * entryBytes));
        bits.resize(static_cast<size_t>(perChunk / 8 + 1));
        for (unsigned long long first = 2; first < entries;) {
            const unsigned long long n = std::min(perChunk, entries - first);
            // Reading starts at entry 2, skipping the reserved entries, so chunk bit i is cluster
            // first + i.
            err = reader_.ReadAt(fatStart + first * entryBytes, chunk.data(), static_cast<size_t>(n * entryBytes));
            if (err.IsError()) return err.Push(FX_HERE, "Couldn't read the FAT of %s", reader_.Path().c_str());
            // Bits are only ever ORed in, so each chunk has to start from zeros.
            std::fill(bits.begin(), bits.end(), 0);
            for (unsigned long long i = 0; i < n; ++i) {
                const unsigned char* p = chunk.data() + i * entryBytes;
                // Only the low 28 bits of a FAT32 entry count, and any nonzero value, bad-cluster
                // marks included, makes the cluster used.
                const uint32_t e = g.bits == 16 ? FsLe16(p) : (FsLe32(p) & 0x0FFFFFFF);
                if (e) bits[i >> 3] |= static_cast<unsigned char>(1u << (i & 7));
            }
            marker.Feed(bits.data(), n);
            first += n;
        }
    }
    // Closes a used run that is still open at the last cluster.
    marker.Finish();
    // Sectors after the last whole cluster, and anything past the volume.
    map.MarkBytes(dataStart + g.clusters * clusterBytes, reader_.Size());
    *bitmap = map.Release(extentCount);
    return CTuError();
}
