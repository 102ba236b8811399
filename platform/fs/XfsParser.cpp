/*
 * Derives the used-extent map of an XFS data device from its free-space trees. XfsParserOpen has
 * ParseSuperblock fill a Geometry from the head bytes, opens the device and lets CheckLogClean
 * decide whether the last record in the internal log is an unmount record; only then is a parser
 * returned. getExtentBitmap walks each allocation group's by-block free-space B+tree with an
 * AgWalker, which reports free extents in ascending order. It marks every block between them, each
 * AG's tail and the area past the file system as used. The walker reads the parser's Geometry by
 * reference.
 */
#include "platform/fs/XfsParser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/EvDebug.h"

namespace {

// On-disk magic numbers, compared with big-endian reads.
constexpr uint32_t kSbMagic = 0x58465342;      // "XFSB"
constexpr uint32_t kAgfMagic = 0x58414746;     // "XAGF"
constexpr uint32_t kAbtbMagic = 0x41425442;    // "ABTB", v4 free space by block
constexpr uint32_t kAb3bMagic = 0x41423342;    // "AB3B", v5 free space by block
constexpr uint32_t kLogMagic = 0xFEEDBABE;     // log record header
// Offsets of the CRC32C fields in the v5 superblock, AGF and tree-block header; the CRCs are read
// little-endian while all other fields are big-endian.
constexpr unsigned kSbCrcOff = 224;
constexpr unsigned kAgfCrcOff = 216;
// Free-space tree block header sizes, without and with CRC.
constexpr unsigned kBtShortHdr = 16;
constexpr unsigned kBtCrcHdr = 56;
constexpr unsigned kBtCrcOff = 52;
// Deepest free-space tree accepted from an AGF.
constexpr unsigned kMaxBtreeLevels = 9;
constexpr unsigned kBB = 512;  // the log's basic block

// Incompatible features whose meaning for the free-space tree and the AG
// layout is known: ftype, sparse inodes, meta UUID, bigtime, 64-bit extent
// counters, exchange-range, parent pointers. needsrepair and metadir (and
// anything newer) are refused.
constexpr uint32_t kKnownIncompat = 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x40 | 0x80;
// With this incompat bit, the UUID at 248 replaces the user UUID in the AGF and tree-block checks.
constexpr uint32_t kIncompatMetaUuid = 0x4;
// Version-word bit for a v2 log on a v4 file system; v5 file systems count as v2 regardless.
constexpr uint16_t kVersionLogV2 = 0x0400;

// Damage is reported as EUCLEAN; valid layouts that are not handled (realtime section, external
// log, unknown incompat bits) return EOPNOTSUPP instead.
CTuError Corrupt(const FXCodeLocation& loc, const std::string& path, const std::string& what) {
    return FXErrorUtil::ErrorErrNo(loc, EUCLEAN, "XFS on %s: %s", path.c_str(), what.c_str());
}

// Smallest n with 2^n >= v: the exact log for powers of two and rounded up otherwise, as agblklog
// is, e.g. 1,000,000 AG blocks give 20. Inputs of 0 and 1 give 0.
unsigned Log2(unsigned long long v) {
    unsigned n = 0;
    while ((1ull << n) < v) ++n;
    return n;
}

// Works only on the head bytes already held in dev; nothing is read from the device here.
CTuError ParseSuperblock(const FsDevice& dev, XfsParser::Geometry* g) {
    const std::string& path = dev.path;
    if (dev.headLength < 512) return Corrupt(FX_HERE, path, "device too small for a superblock");
    const unsigned char* sb = dev.head;
    if (FsBe32(sb) != kSbMagic) return Corrupt(FX_HERE, path, "no superblock magic");
    const unsigned blockSize = FsBe32(sb + 4);
    const unsigned sectSize = FsBe16(sb + 102);
    const uint16_t version = FsBe16(sb + 100);
    // Low four bits of the version word: 4 is the old format, 5 the CRC format.
    const unsigned vnum = version & 0xF;
    if (vnum != 4 && vnum != 5)
        return Corrupt(FX_HERE, path, TuFormat("unsupported superblock version %u", vnum));
    g->crc = vnum == 5;
    // Block size at 4 must agree with its log at byte 120, and sector size at 102 with its log at
    // 121.
    if (!FsIsPow2(blockSize) || blockSize < 512 || blockSize > 65536 || sb[120] != Log2(blockSize))
        return Corrupt(FX_HERE, path, TuFormat("bad block size %u", blockSize));
    if (!FsIsPow2(sectSize) || sectSize < 512 || sectSize > 32768 || sectSize > blockSize || sb[121] != Log2(sectSize))
        return Corrupt(FX_HERE, path, TuFormat("bad sector size %u", sectSize));
    if (g->crc && blockSize < 1024) return Corrupt(FX_HERE, path, "v5 file system with blocks below 1 KiB");
    // The CRC covers the first sectSize bytes, so that many must be in the head.
    if (dev.headLength < sectSize) return Corrupt(FX_HERE, path, "device shorter than one sector");
    if (g->crc) {
        uint32_t want = FsLe32(sb + kSbCrcOff);
        if (FsCrc32cSkipping(sb, sectSize, kSbCrcOff) != want)
            return Corrupt(FX_HERE, path, "superblock fails its CRC");
    }
    g->blockSize = blockSize;
    g->sectSize = sectSize;
    // dblocks at 8, agblocks at 84, agcount at 88, logblocks at 96, agblklog at 124 and the UUID
    // at 32.
    g->dblocks = FsBe64(sb + 8);
    g->agBlocks = FsBe32(sb + 84);
    g->agCount = FsBe32(sb + 88);
    g->agBlkLog = sb[124];
    g->logBlocks = FsBe32(sb + 96);
    std::memcpy(g->uuid, sb + 32, 16);
    // metaUuid starts as the user UUID and is overridden only when the meta-UUID feature is set.
    std::memcpy(g->metaUuid, sb + 32, 16);
    g->logV2 = g->crc || (version & kVersionLogV2);

    // A half-made file system has no free-space trees worth trusting.
    if (sb[126] != 0) return Corrupt(FX_HERE, path, "the file system is still being made (sb_inprogress)");
    // Any non-zero realtime field means data lives in a section that the AG walk does not cover.
    if (FsBe64(sb + 16) != 0 || FsBe64(sb + 24) != 0 || FsBe32(sb + 92) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP, "XFS on %s has a realtime section", path.c_str());
    if (g->crc) {
        // Incompatible-feature mask at 216; unknown bits are refused rather than ignored.
        uint32_t incompat = FsBe32(sb + 216);
        if (incompat & ~kKnownIncompat)
            return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP,
                                           "XFS on %s has incompatible features 0x%x this parser does not know "
                                           "(or needs repair)",
                                           path.c_str(), incompat & ~kKnownIncompat);
        if (incompat & kIncompatMetaUuid) std::memcpy(g->metaUuid, sb + 248, 16);
    }
    // AG geometry: XFS itself needs at least 64 blocks per AG.
    if (g->agBlocks < 64 || g->agBlocks > (1u << 31) || g->agCount == 0 || g->agBlkLog != Log2(g->agBlocks))
        return Corrupt(FX_HERE, path, TuFormat("bad AG geometry (%u AGs of %u blocks)", g->agCount, g->agBlocks));
    const unsigned long long agSpan = static_cast<unsigned long long>(g->agBlocks);
    // dblocks must end inside the last AG: with 4 AGs of 1000 blocks it must lie in 3001..4000, so
    // every AG but the last is full.
    if (g->dblocks == 0 || g->dblocks > agSpan * g->agCount || g->dblocks <= agSpan * (g->agCount - 1))
        return Corrupt(FX_HERE, path,
                       TuFormat("%llu blocks do not fit %u AGs of %u blocks", g->dblocks, g->agCount, g->agBlocks));
    // A volume larger than its device is refused, not clipped.
    if (g->dblocks > dev.size / blockSize)
        return Corrupt(FX_HERE, path,
                       TuFormat("%llu blocks of %u bytes but the device only has %llu bytes (truncated?)", g->dblocks,
                                blockSize, dev.size));
    // The AG headers (superblock, AGF, AGI, AGFL) must fit the AG.
    if (4ull * sectSize > agSpan * blockSize) return Corrupt(FX_HERE, path, "AG headers larger than an AG");

    // A log start of 0 means the log is on another device.
    const unsigned long long logStart = FsBe64(sb + 48);
    if (logStart == 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP,
                                       "XFS on %s keeps its log on another device; its state cannot be checked",
                                       path.c_str());
    // sb_logstart is an encoded block number: AG number above agblklog bits.
    const unsigned long long logAg = logStart >> g->agBlkLog;
    const unsigned long long logAgBlock = logStart & ((1ull << g->agBlkLog) - 1);
    const unsigned long long lastAgLength = g->dblocks - agSpan * (g->agCount - 1);
    // Only the last AG may be short, so the log's bounds are checked against that AG's real
    // length.
    const unsigned long long logAgLength = logAg + 1 == g->agCount ? lastAgLength : agSpan;
    if (logAg >= g->agCount || g->logBlocks == 0 || logAgBlock >= logAgLength ||
        g->logBlocks > logAgLength - logAgBlock)
        return Corrupt(FX_HERE, path, "internal log outside its allocation group");
    // Converted to a linear block with agBlocks, not 2^agblklog, as the stride: with agblklog 20
    // and 1000 agBlocks, encoded (2 << 20) + 500 becomes 2 * 1000 + 500 = 2500.
    g->logStart = logAg * agSpan + logAgBlock;
    return CTuError();
}

// Whether the internal log ends with an unmount record, i.e. the file
// system was unmounted cleanly and no committed transaction waits to be
// replayed. Mirrors how XFS finds its log head: every 512-byte block of the
// log starts with its cycle number (a record header holds it after the
// magic); the head is where the cycle drops by one. Any other pattern
// (holes left by log writes in flight, stray cycles) counts as not clean.
CTuError CheckLogClean(FsBlockReader& reader, const XfsParser::Geometry& g, bool* clean) {
    *clean = false;
    // Log position in bytes and length in 512-byte basic blocks; e.g. 2560 blocks of 4096 bytes
    // give 20480 basic blocks.
    const unsigned long long start = g.logStart * g.blockSize;
    const unsigned long long bbCount = static_cast<unsigned long long>(g.logBlocks) * g.blockSize / kBB;
    // Each early return that is not an I/O error leaves *clean false, which XfsParserOpen turns
    // into a refusal.
    if (bbCount < 2) return CTuError();

    std::vector<unsigned char> chunk(1u << 20);
    uint32_t cycle0 = 0;
    unsigned long long head = bbCount;   // first block of the older cycle
    long long lastHeaderNew = -1;        // last header before head
    long long lastHeaderOld = -1;        // last header at or after head
    // The log is read 1 MiB (2048 basic blocks) at a time. Example: with 1000 blocks where 0..399
    // carry cycle 5 and 400..999 carry cycle 4, head becomes 400.
    for (unsigned long long bb = 0; bb < bbCount;) {
        const unsigned long long n = std::min<unsigned long long>(bbCount - bb, chunk.size() / kBB);
        CTuError err = reader.ReadAt(start + bb * kBB, chunk.data(), n * kBB);
        if (err.IsError()) return err.Push(FX_HERE, "Couldn't read the XFS log of %s", reader.Path().c_str());
        for (unsigned long long i = 0; i < n; ++i, ++bb) {
            const unsigned char* p = chunk.data() + i * kBB;
            const bool header = FsBe32(p) == kLogMagic;
            // A record header keeps the magic first and the cycle second; any other block keeps
            // the cycle in its first word.
            const uint32_t cycle = header ? FsBe32(p + 4) : FsBe32(p);
            if (bb == 0) {
                cycle0 = cycle;
                if (cycle0 == 0) return CTuError();  // never written: not a log we understand
            }
            // Before the head, blocks keep cycle0, and the first block with cycle0 - 1 is the
            // head; any other value means not clean. If the cycle never drops, head stays bbCount,
            // which is 0 modulo bbCount.
            if (head == bbCount) {
                if (cycle == cycle0) {
                    if (header) lastHeaderNew = static_cast<long long>(bb);
                    continue;
                }
                if (cycle != cycle0 - 1) return CTuError();
                head = bb;
            } else if (cycle != cycle0 - 1) {
                return CTuError();  // a second change of cycle: a hole
            }
            if (header) lastHeaderOld = static_cast<long long>(bb);
        }
    }
    // The last record written ends at the head; it may have started in the
    // previous cycle and wrapped around the end of the log.
    const long long rh = lastHeaderNew >= 0 ? lastHeaderNew : lastHeaderOld;
    if (rh < 0) return CTuError();
    const uint32_t rhCycle = lastHeaderNew >= 0 ? cycle0 : cycle0 - 1;
    unsigned char h[kBB];
    CTuError err = reader.ReadAt(start + static_cast<unsigned long long>(rh) * kBB, h, kBB);
    if (err.IsError()) return err;
    const uint32_t version = FsBe32(h + 8);
    const uint32_t len = FsBe32(h + 12);
    const uint64_t lsn = FsBe64(h + 16);
    const uint32_t numOps = FsBe32(h + 40);
    const uint32_t hSize = FsBe32(h + 320);
    // The header must carry rhCycle, a version of 1 or 2 and an LSN built from cycle and block,
    // e.g. cycle 5 at block 396 gives (5 << 32) | 396.
    if (FsBe32(h + 4) != rhCycle || (version != 1 && version != 2) || lsn != ((uint64_t(rhCycle) << 32) | uint64_t(rh)))
        return CTuError();
    // The UUID at 304 must be this file system's.
    if (std::memcmp(h + 304, g.uuid, 16) != 0) return CTuError();
    unsigned long long hblks = 1;
    // A v2 header larger than 32 KiB spans ceil(size / 32768) basic blocks, e.g. 65536 gives 2.
    if (g.logV2 && (version & 2) && hSize > 32768) hblks = (hSize + 32767ull) / 32768ull;
    const unsigned long long after = (static_cast<unsigned long long>(rh) + hblks + (len + kBB - 1ull) / kBB);
    // The record must end exactly at the head: a header at 396 with 1536 bytes of data ends at 396
    // + 1 + 3 = 400. It must also hold exactly one operation.
    if (after % bbCount != head % bbCount || numOps != 1) return CTuError();
    // The operation header follows the record header and wraps past the log's end if needed. Its
    // flags byte, at 9, carries the unmount bit.
    const unsigned long long dataBB = (static_cast<unsigned long long>(rh) + hblks) % bbCount;
    unsigned char op[kBB];
    err = reader.ReadAt(start + dataBB * kBB, op, kBB);
    if (err.IsError()) return err;
    constexpr unsigned char kUnmountTrans = 0x20;
    *clean = (op[9] & kUnmountTrans) != 0;
    return CTuError();
}

// Walks one AG's by-block free-space tree at a time; a single walker is reused for every AG, with
// its per-AG fields reset in WalkFree.
class AgWalker {
public:
    AgWalker(FsBlockReader& reader, const XfsParser::Geometry& g) : reader_(reader), g_(g), block_(g.blockSize) {}

    // Calls onFree(start, count) for each free extent of AG ag, in
    // ascending order (the tree is walked left to right, so nothing needs
    // to be held but the path); extents out of order or overlapping, and a
    // total that disagrees with the AGF, fail the walk.
    template <typename OnFree>
    CTuError WalkFree(unsigned ag, OnFree onFree) {
        const std::string& path = reader_.Path();
        // AGs are agBlocks apart; the last AG's length is whatever remains of dblocks.
        const unsigned long long agStart = static_cast<unsigned long long>(ag) * g_.agBlocks;
        agLength_ = ag + 1 == g_.agCount ? static_cast<uint32_t>(g_.dblocks - agStart) : g_.agBlocks;
        ag_ = ag;
        agStart_ = agStart;

        std::vector<unsigned char> agf(g_.sectSize);
        // The AGF is the AG's second sector.
        CTuError err = reader_.ReadAt(agStart * g_.blockSize + g_.sectSize, agf.data(), agf.size());
        if (err.IsError()) return err;
        const unsigned char* a = agf.data();
        // Magic and version 1; on v5 the CRC over one sector and the metadata UUID at 64 are
        // checked too.
        if (FsBe32(a) != kAgfMagic || FsBe32(a + 4) != 1)
            return Corrupt(FX_HERE, path, TuFormat("AGF %u has a bad magic or version", ag));
        if (g_.crc) {
            if (FsCrc32cSkipping(a, agf.size(), kAgfCrcOff) != FsLe32(a + kAgfCrcOff))
                return Corrupt(FX_HERE, path, TuFormat("AGF %u fails its CRC", ag));
            if (std::memcmp(a + 64, g_.metaUuid, 16) != 0)
                return Corrupt(FX_HERE, path, TuFormat("AGF %u belongs to another file system", ag));
        }
        // The sequence number at 8 and the length at 12 must match this AG.
        if (FsBe32(a + 8) != ag || FsBe32(a + 12) != agLength_)
            return Corrupt(FX_HERE, path, TuFormat("AGF %u has a wrong number or length", ag));
        // By-block tree root at 16, its level count at 28, free-list count at 48 and free block
        // count at 52.
        const uint32_t root = FsBe32(a + 16);
        const uint32_t levels = FsBe32(a + 28);
        const uint32_t flcount = FsBe32(a + 48);
        const uint32_t freeBlocks = FsBe32(a + 52);
        // Blocks taken by the four header sectors, rounded up: 512-byte sectors in 4096-byte
        // blocks take 1 block and 4096-byte sectors take 4. No tree block or free extent may start
        // below this.
        headerBlocks_ = static_cast<uint32_t>((4ull * g_.sectSize + g_.blockSize - 1) / g_.blockSize);
        if (levels < 1 || levels > kMaxBtreeLevels || root < headerBlocks_ || root >= agLength_ ||
            freeBlocks > agLength_ || flcount > agLength_)
            return Corrupt(FX_HERE, path, TuFormat("AGF %u describes an impossible free-space tree", ag));

        visited_.clear();
        stack_.clear();
        // Depth-first walk with an explicit stack of (block, expected level), starting with the
        // root at level levels - 1.
        stack_.emplace_back(root, levels - 1);
        unsigned long long total = 0;
        unsigned long long nextFree = 0;  // no free extent may start below this
        while (!stack_.empty()) {
            auto [blk, level] = stack_.back();
            stack_.pop_back();
            err = Visit(blk, level);
            if (err.IsError()) return err;
            // After Visit, block_ still holds this leaf, so its records are used before the next
            // Visit overwrites it; a node only pushed its children.
            if (level != 0) continue;
            const unsigned hdr = g_.crc ? kBtCrcHdr : kBtShortHdr;
            const unsigned numRecs = FsBe16(block_.data() + 6);
            for (unsigned i = 0; i < numRecs; ++i) {
                const unsigned char* r = block_.data() + hdr + i * 8;
                const uint32_t start = FsBe32(r);
                const uint32_t count = FsBe32(r + 4);
                // Leaves come off left to right, so each extent must start at or after the
                // previous one's end; extents that touch pass and overlaps fail.
                if (start < nextFree)
                    return Corrupt(FX_HERE, path, TuFormat("free extents out of order or overlapping in AG %u", ag));
                // Visit has already bounded every extent passed here inside the AG.
                onFree(start, count);
                nextFree = static_cast<unsigned long long>(start) + count;
                total += count;
            }
        }
        // The AGF counts what the tree holds (free-list blocks are not in
        // either); a tree that disagrees was read half-updated or is damaged.
        if (total != freeBlocks)
            return Corrupt(FX_HERE, path,
                           TuFormat("AG %u: the free-space tree holds %llu blocks, the AGF says %u", ag, total,
                                    freeBlocks));
        return CTuError();
    }

private:
    // Reads and verifies one tree block into block_; a node's children go
    // on the stack so that the leftmost comes off first.
    CTuError Visit(uint32_t blk, uint32_t level) {
        const std::string& path = reader_.Path();
        // visited_ catches a block reached twice, which would otherwise loop on a cyclic tree or
        // count extents twice.
        if (blk < headerBlocks_ || blk >= agLength_ || !visited_.insert(blk).second)
            return Corrupt(FX_HERE, path, TuFormat("free-space tree of AG %u points at block %u twice or outside", ag_, blk));
        // Tree pointers are AG-relative.
        const unsigned long long linear = agStart_ + blk;
        CTuError err = reader_.ReadAt(linear * g_.blockSize, block_.data(), block_.size());
        if (err.IsError()) return err;
        const unsigned char* b = block_.data();
        const unsigned hdr = g_.crc ? kBtCrcHdr : kBtShortHdr;
        if (FsBe32(b) != (g_.crc ? kAb3bMagic : kAbtbMagic))
            return Corrupt(FX_HERE, path, TuFormat("block %u of AG %u is not a free-space tree block", blk, ag_));
        if (g_.crc) {
            // A v5 block also records its own address in 512-byte units at 16 (linear block 10
            // with 4096-byte blocks is 80), the metadata UUID at 32 and its AG at 48.
            if (FsCrc32cSkipping(b, block_.size(), kBtCrcOff) != FsLe32(b + kBtCrcOff) ||
                FsBe64(b + 16) != linear * (g_.blockSize / 512) || std::memcmp(b + 32, g_.metaUuid, 16) != 0 ||
                FsBe32(b + 48) != ag_)
                return Corrupt(FX_HERE, path, TuFormat("free-space tree block %u of AG %u fails verification", blk, ag_));
        }
        const unsigned blockLevel = FsBe16(b + 4);
        const unsigned numRecs = FsBe16(b + 6);
        if (blockLevel != level)
            return Corrupt(FX_HERE, path, TuFormat("free-space tree block %u of AG %u has the wrong level", blk, ag_));
        // Leaves hold 8-byte start/count records, and nodes give 12 bytes to each key and pointer
        // pair. In a 4096-byte v5 block room is 4040 bytes: 505 leaf records or 336 node records.
        const unsigned room = static_cast<unsigned>(block_.size()) - hdr;
        if (level == 0) {
            if (numRecs > room / 8)
                return Corrupt(FX_HERE, path, TuFormat("free-space leaf %u of AG %u has too many records", blk, ag_));
            for (unsigned i = 0; i < numRecs; ++i) {
                const unsigned char* r = b + hdr + i * 8;
                const uint32_t start = FsBe32(r);
                const uint32_t count = FsBe32(r + 4);
                // Each free extent must be non-empty and lie inside the AG, past the header
                // blocks.
                if (count == 0 || start < headerBlocks_ || start >= agLength_ || count > agLength_ - start)
                    return Corrupt(FX_HERE, path, TuFormat("bad free extent %u+%u in AG %u", start, count, ag_));
            }
            return CTuError();
        }
        const unsigned maxRecs = room / 12;
        if (numRecs == 0 || numRecs > maxRecs)
            return Corrupt(FX_HERE, path, TuFormat("free-space node %u of AG %u has a bad record count", blk, ag_));
        // Pointers start after maxRecs key slots, not numRecs, e.g. at offset 56 + 336 * 8 = 2744
        // in a 4096-byte v5 block.
        const unsigned char* ptrs = b + hdr + maxRecs * 8;
        // Pushed in reverse so that the leftmost child is popped first.
        for (unsigned i = numRecs; i-- > 0;) stack_.emplace_back(FsBe32(ptrs + i * 4), level - 1);
        return CTuError();
    }

    FsBlockReader& reader_;
    const XfsParser::Geometry& g_;
    std::vector<unsigned char> block_;
    std::unordered_set<uint32_t> visited_;
    std::vector<std::pair<uint32_t, uint32_t>> stack_;  // block, expected level
    unsigned ag_ = 0;
    unsigned long long agStart_ = 0;
    uint32_t agLength_ = 0;
    // Set for each AG in WalkFree before any Visit.
    uint32_t headerBlocks_ = 1;
};

}  // namespace

// Only the superblock magic is checked; ParseSuperblock checks the rest.
bool XfsParserMatches(const FsDevice& device) {
    return device.headLength >= 4 && FsBe32(device.head) == kSbMagic;
}

FsParser* XfsParserOpen(const FsDevice& device, CTuError* err) {
    CTuError local;
    CTuError& result = err ? *err : local;
    result = CTuError();
    XfsParser::Geometry geo;
    // The superblock is parsed before a parser is allocated, so geometry failures allocate
    // nothing.
    result = ParseSuperblock(device, &geo);
    if (result.IsError()) return nullptr;
    XfsParser* parser = new XfsParser();
    parser->geo_ = geo;
    result = parser->reader_.Open(device.path, device.size);
    bool clean = false;
    // The log check reads the device, so reader_ must be open first.
    if (!result.IsError()) result = CheckLogClean(parser->reader_, geo, &clean);
    // A log that is not clean is reported as EUCLEAN and logged at debug level 1.
    if (!result.IsError() && !clean) {
        result = FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN,
                                         "The XFS log on %s is not clean (mounted or not cleanly unmounted); "
                                         "its free-space map is not trusted",
                                         device.path.c_str());
        EvDebug log;
        log.DebugLvl("XfsParserOpen", 1, 0, "%s: the whole device is sent", result.Message().c_str());
    }
    if (result.IsError()) {
        delete parser;
        return nullptr;
    }
    return parser;
}

XfsParser::~XfsParser() = default;

CTuError XfsParser::getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) {
    // Outputs are cleared first, so every failure leaves them null and 0.
    if (bitmap) *bitmap = nullptr;
    if (extentCount) *extentCount = 0;
    if (!bitmap || !extentCount)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "getExtentBitmap needs somewhere to put its results");
    FsExtentMap map;
    CTuError err = map.Create(reader_.Size(), extentSize);
    if (err.IsError()) return err;
    const unsigned long long bs = geo_.blockSize;
    // One walker serves every AG.
    AgWalker walker(reader_, geo_);
    for (unsigned ag = 0; ag < geo_.agCount; ++ag) {
        const unsigned long long agStart = static_cast<unsigned long long>(ag) * geo_.agBlocks;
        const unsigned long long agEnd = std::min(agStart + geo_.agBlocks, geo_.dblocks);
        // Everything between two free extents is used.
        unsigned long long used = agStart;
        // inLog is set in the callback, which cannot return an error, and checked after the walk;
        // on failure the partly marked map is discarded with the error.
        bool inLog = false;
        // Example: an AG of 1000 blocks starting at 0, with free extents 10+5 and 100+50, marks
        // blocks 0..9 and 15..99, then 150..999 after the walk.
        err = walker.WalkFree(ag, [&](uint32_t start, uint32_t count) {
            const unsigned long long s = agStart + start;
            const unsigned long long e = s + count;
            // The log is never free; a free extent inside it means a broken tree.
            if (s < geo_.logStart + geo_.logBlocks && geo_.logStart < e) inLog = true;
            // Only the gap before each free extent is marked; the free extent itself never is.
            map.MarkBytes(used * bs, s * bs);
            used = e;
        });
        if (err.IsError()) return err;
        if (inLog) return Corrupt(FX_HERE, reader_.Path(), TuFormat("free extent inside the log in AG %u", ag));
        // The AG's tail after its last free extent; agEnd is clipped to dblocks for a short last
        // AG.
        map.MarkBytes(used * bs, agEnd * bs);
    }
    // Whatever lies beyond the file system is not ours to judge.
    map.MarkBytes(geo_.dblocks * bs, reader_.Size());
    *bitmap = map.Release(extentCount);
    return CTuError();
}
