/*
 * Reads which clusters of an NTFS volume are in use straight from the device. NtfsParserOpen
 * checks the boot-sector geometry, reads MFT record 0 at the cluster the boot sector names and
 * keeps its $DATA runlist in mftRuns_. From then on ReadRecord fetches every record through that
 * runlist, so it must be set before CheckClean or getExtentBitmap run. FindValue turns an
 * attribute of a fixed-up record into a Value (resident bytes or a checked runlist), and ReadValue
 * reads byte ranges of that Value. CheckClean inspects $Volume's flags and $LogFile's restart
 * pages, and getExtentBitmap streams $Bitmap into an FsExtentMap.
 */
#include "platform/fs/NtfsParser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/EvDebug.h"

namespace {

// Attribute type codes matched by FindValue; kAttrEnd is the marker that ends a record's attribute
// sequence.
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrVolumeInformation = 0x70;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;
// Fixed MFT record numbers of the system files read here ($MFT itself is record 0).
constexpr unsigned long long kMftRecordLogFile = 2;
constexpr unsigned long long kMftRecordVolume = 3;
constexpr unsigned long long kMftRecordBitmap = 6;
// Bit of the flags word in $Volume's volume-information value that makes CheckClean refuse the
// volume.
constexpr uint16_t kVolumeIsDirty = 0x0001;
// Largest cluster accepted, 2 MiB, e.g. 4096-byte sectors with 512 sectors per cluster.
constexpr unsigned long long kMaxClusterSize = 2ull << 20;

// Structural inconsistencies are all reported as EUCLEAN; only a runlist split over several
// extents uses EOPNOTSUPP instead.
CTuError Corrupt(const FXCodeLocation& loc, const std::string& path, const std::string& what) {
    return FXErrorUtil::ErrorErrNo(loc, EUCLEAN, "NTFS on %s: %s", path.c_str(), what.c_str());
}

// Undoes the update-sequence protection of a multi-sector structure: the
// last two bytes of every 512-byte stride hold the sequence number, and the
// real bytes wait in the array. A mismatch means a torn write.
bool ApplyFixups(unsigned char* buf, size_t size) {
    // Only whole 512-byte strides can carry the protection.
    if (size < 512 || size % 512) return false;
    const unsigned usaOfs = FsLe16(buf + 4);
    const unsigned usaCount = FsLe16(buf + 6);
    // Offsets 4 and 6 hold the array's offset and entry count: one entry is the sequence number,
    // plus one per stride, so a 1024-byte record needs a count of 3. The array must end before the
    // first stride's own protected pair at 510.
    if (usaOfs % 2 || usaCount != size / 512 + 1 || usaOfs + 2ull * usaCount > 510) return false;
    const unsigned char* usa = buf + usaOfs;
    // The buffer is changed in place, so a structure must not be fixed up twice.
    for (unsigned i = 1; i < usaCount; ++i) {
        unsigned char* end = buf + i * 512 - 2;
        if (end[0] != usa[0] || end[1] != usa[1]) return false;
        end[0] = usa[2 * i];
        end[1] = usa[2 * i + 1];
    }
    return true;
}

// Reads an n-byte little-endian value (n from 1 to 8) and sign-extends it from its top byte, the
// way runlist lengths and LCN deltas are stored; e.g. n = 1 with 0xFF gives -1, and n = 2 with 00
// 80 gives -32768.
long long SignedLe(const unsigned char* p, unsigned n) {
    unsigned long long v = 0;
    for (unsigned i = 0; i < n; ++i) v |= static_cast<unsigned long long>(p[i]) << (8 * i);
    // n == 8 needs no extension, and a shift by 64 bits would be undefined.
    if (n < 8 && (p[n - 1] & 0x80)) v |= ~0ull << (8 * n);
    return static_cast<long long>(v);
}

}  // namespace

// Checks the OEM name at byte 3 and the 0x55AA signature at 510, so at least one 512-byte sector
// of head is needed.
bool NtfsParserMatches(const FsDevice& device) {
    return device.headLength >= 512 && std::memcmp(device.head + 3, "NTFS    ", 8) == 0 &&
           device.head[510] == 0x55 && device.head[511] == 0xAA;
}

FsParser* NtfsParserOpen(const FsDevice& device, CTuError* err) {
    CTuError local;
    // result aliases the caller's error or a local one, so err may be null.
    CTuError& result = err ? *err : local;
    result = CTuError();
    const std::string& path = device.path;
    const unsigned char* b = device.head;
    // Repeated so that a direct call with any device stops before the geometry fields are read.
    if (!NtfsParserMatches(device)) {
        result = Corrupt(FX_HERE, path, "no NTFS boot sector");
        return nullptr;
    }
    // Boot-sector fields: bytes per sector at 0x0B, sectors per cluster at 0x0D, total sectors at
    // 0x28, the MFT's first cluster at 0x30 and the record-size code at 0x40.
    const unsigned bps = FsLe16(b + 0x0B);
    const unsigned spcRaw = b[0x0D];
    // Above 0x80 the count is a negative power of two (clusters over 64 KiB).
    const unsigned long long spc = spcRaw <= 0x80 ? spcRaw : (spcRaw >= 0xF4 ? 1ull << (256 - spcRaw) : 0);
    const unsigned long long totalSectors = FsLe64(b + 0x28);
    const unsigned long long mftLcn = FsLe64(b + 0x30);
    const int recRaw = static_cast<signed char>(b[0x40]);
    // E.g. raw 0xF4 gives 2^12 = 4096 sectors per cluster, which with 512-byte sectors is exactly
    // the 2 MiB limit; the same count with 4096-byte sectors fails.
    if (!FsIsPow2(bps) || bps < 256 || bps > 4096 || !FsIsPow2(spc) || bps * spc > kMaxClusterSize) {
        result = Corrupt(FX_HERE, path, TuFormat("bad sector (%u) or cluster size", bps));
        return nullptr;
    }
    const unsigned long long clusterSize = bps * spc;
    // A positive code counts clusters per record, and a negative one gives 2^-code bytes, e.g.
    // 0xF6 (-10) gives 1024 bytes. A code of 0 or below -31 leaves recordSize at 0, which fails
    // the check below.
    unsigned long long recordSize = 0;
    if (recRaw > 0)
        recordSize = static_cast<unsigned long long>(recRaw) * clusterSize;
    else if (recRaw >= -31)
        recordSize = 1ull << (-recRaw);
    if (!FsIsPow2(recordSize) || recordSize < 512 || recordSize > 65536) {
        result = Corrupt(FX_HERE, path, "bad MFT record size");
        return nullptr;
    }
    // clusters is 0 when the volume has fewer sectors than one cluster. A volume that claims more
    // sectors than the device holds is refused, not clipped.
    const unsigned long long clusters = totalSectors / spc;
    if (clusters == 0 || totalSectors > device.size / bps) {
        result = Corrupt(FX_HERE, path,
                         TuFormat("%llu sectors of %u bytes but the device only has %llu bytes (truncated?)",
                                  totalSectors, bps, device.size));
        return nullptr;
    }
    // mftLcn is only range-checked here; ReadRecord reads record 0 at mftLcn_ * clusterSize_.
    if (mftLcn >= clusters) {
        result = Corrupt(FX_HERE, path, "the MFT lies outside the volume");
        return nullptr;
    }

    // The geometry must be in place before reader_ is opened and ReadRecord is used. Every failure
    // below deletes the parser, so a half-built one is never returned.
    NtfsParser* parser = new NtfsParser();
    parser->sectorSize_ = bps;
    parser->clusterSize_ = clusterSize;
    parser->clusters_ = clusters;
    parser->recordSize_ = static_cast<unsigned>(recordSize);
    parser->mftLcn_ = mftLcn;
    result = parser->reader_.Open(path, device.size);
    if (!result.IsError()) {
        // $MFT's own record sits at the MFT's first cluster; its $DATA maps
        // every other record.
        std::vector<unsigned char> rec;
        NtfsParser::Value mft;
        // Record 0 is read directly because mftRuns_ is still empty. FindValue also refuses a $MFT
        // runlist that does not map its whole data size.
        result = parser->ReadRecord(0, &rec);
        if (!result.IsError()) result = parser->FindValue(rec, 0, kAttrData, &mft);
        if (!result.IsError() && mft.resident) result = Corrupt(FX_HERE, path, "$MFT has resident data");
        // Once mftRuns_ is set, ReadRecord reads every record, record 0 included, through this
        // runlist.
        if (!result.IsError()) parser->mftRuns_ = mft.runs;
    }
    // The clean check reads records 2 and 3, which are only reachable through mftRuns_.
    if (!result.IsError()) result = parser->CheckClean();
    if (result.IsError()) {
        delete parser;
        return nullptr;
    }
    return parser;
}

NtfsParser::~NtfsParser() = default;

CTuError NtfsParser::ReadRecord(unsigned long long number, std::vector<unsigned char>* record) {
    // The buffer is resized to recordSize_ and zeroed on each call, so one vector can be reused
    // across reads.
    record->assign(recordSize_, 0);
    CTuError err;
    // Only the bootstrap read of record 0 bypasses the runlist.
    if (number == 0 && mftRuns_.empty()) {
        err = reader_.ReadAt(mftLcn_ * clusterSize_, record->data(), recordSize_);
    } else {
        Value v;
        v.runs = mftRuns_;
        // Unbounded sizes mean ReadValue's size check never limits a record read; a record beyond
        // the runlist fails as unmapped instead. E.g. record 5 with 1024-byte records starts at
        // byte 5120 of $MFT's data.
        v.dataSize = v.initializedSize = ~0ull;
        err = ReadValue(v, number * recordSize_, record->data(), recordSize_);
    }
    if (err.IsError()) return err;
    unsigned char* r = record->data();
    const std::string& path = reader_.Path();
    // The magic is checked before the fixups, which rewrite the tail of every stride.
    if (std::memcmp(r, "FILE", 4) != 0)
        return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has no FILE magic", number));
    if (!ApplyFixups(r, recordSize_))
        return Corrupt(FX_HERE, path, TuFormat("MFT record %llu fails its update sequence (torn write?)", number));
    // Record header: offset of the first attribute at 20, flags at 22 (bit 0: in use) and bytes
    // used at 24. The first attribute must be 8-byte aligned and lie inside the used part.
    const unsigned attrsOffset = FsLe16(r + 20);
    const unsigned flags = FsLe16(r + 22);
    const unsigned used = FsLe32(r + 24);
    if (!(flags & 1) || used > recordSize_ || attrsOffset < 24 || attrsOffset >= used || attrsOffset % 8)
        return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has a bad header", number));
    // NTFS 3.1 records carry their own number.
    if (attrsOffset >= 48 && FsLe32(r + 44) != static_cast<uint32_t>(number))
        return Corrupt(FX_HERE, path, TuFormat("MFT record %llu claims another number", number));
    return CTuError();
}

CTuError NtfsParser::FindValue(const std::vector<unsigned char>& record, unsigned long long number, uint32_t type,
                               Value* value) {
    // Works on a record already checked by ReadRecord, so used and the first attribute offset lie
    // inside the buffer; number appears only in messages.
    const std::string& path = reader_.Path();
    const unsigned char* r = record.data();
    const unsigned used = FsLe32(r + 24);
    unsigned off = FsLe16(r + 20);
    bool hasList = false;
    // Each attribute starts with its type and total length. Checking len against the bytes left
    // before used keeps every later read through a inside the record.
    while (off + 8 <= used) {
        const unsigned char* a = r + off;
        const uint32_t t = FsLe32(a);
        if (t == kAttrEnd) break;
        const uint32_t len = FsLe32(a + 4);
        if (len < 24 || len % 8 || len > used - off)
            return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has a bad attribute length", number));
        // An attribute list is only noted for the error message; the records it names are not
        // followed.
        if (t == kAttrAttributeList) hasList = true;
        const bool nonResident = a[8] != 0;
        const unsigned nameLength = a[9];
        // Named attributes of the wanted type are skipped, so only the unnamed stream is found.
        if (t != type || nameLength != 0) {
            off += len;
            continue;
        }
        if (!nonResident) {
            // Resident form: value length at 16 and value offset at 20, both relative to the
            // attribute and bounded by its length.
            const uint32_t vlen = FsLe32(a + 16);
            const unsigned voff = FsLe16(a + 20);
            if (voff > len || vlen > len - voff)
                return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has a bad resident value", number));
            value->resident = true;
            value->bytes.assign(a + voff, a + voff + vlen);
            value->dataSize = value->initializedSize = vlen;
            return CTuError();
        }
        // A non-resident header is 64 bytes: first and last VCN at 16 and 24, mapping-pairs offset
        // at 32, data size at 48 and initialised size at 56.
        if (len < 64)
            return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has a short non-resident attribute", number));
        const long long lowVcn = static_cast<long long>(FsLe64(a + 16));
        const long long highVcn = static_cast<long long>(FsLe64(a + 24));
        const unsigned mpo = FsLe16(a + 32);
        const long long dataSize = static_cast<long long>(FsLe64(a + 48));
        const long long initSize = static_cast<long long>(FsLe64(a + 56));
        // lowVcn must be 0, so only an attribute's first extent is accepted. A highVcn of -1
        // matches an empty runlist.
        if (lowVcn != 0 || highVcn < -1 || mpo < 64 || mpo >= len || dataSize < 0 || initSize < 0 ||
            initSize > dataSize)
            return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has a bad non-resident header", number));
        value->resident = false;
        value->dataSize = static_cast<unsigned long long>(dataSize);
        value->initializedSize = static_cast<unsigned long long>(initSize);
        value->runs.clear();
        const unsigned char* p = a + mpo;
        const unsigned char* end = a + len;
        long long vcn = 0;
        long long lcn = 0;
        // Each mapping pair starts with a byte whose low nibble is the size of the run length and
        // whose high nibble is the size of the LCN delta; a 0 byte ends the list. E.g. 31 10 00 40
        // 00 is a 16-cluster run whose LCN is 0x4000 (16384) past the previous run's LCN.
        while (p < end && *p != 0) {
            const unsigned lsz = *p & 0xF;
            const unsigned osz = *p >> 4;
            ++p;
            if (lsz == 0 || lsz > 8 || osz > 8 || static_cast<size_t>(end - p) < lsz + osz)
                return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has a bad runlist", number));
            const long long length = SignedLe(p, lsz);
            p += lsz;
            long long runLcn = -1;
            // The delta is signed and relative to the previous mapped run. A run with no delta
            // bytes is sparse: it is recorded with LCN -1, and lcn stays unchanged for the next
            // run.
            if (osz > 0) {
                if (__builtin_add_overflow(lcn, SignedLe(p, osz), &lcn) || lcn < 0)
                    return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has a run before the volume", number));
                p += osz;
                runLcn = lcn;
            }
            long long vcnEnd = 0;
            // Zero or negative lengths fail. A mapped run must lie wholly inside the volume, which
            // is tested by subtraction so that no sum can overflow.
            if (length <= 0 || __builtin_add_overflow(vcn, length, &vcnEnd) ||
                (runLcn >= 0 && (static_cast<unsigned long long>(runLcn) >= clusters_ ||
                                 static_cast<unsigned long long>(length) > clusters_ - runLcn)))
                return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has a run outside the volume", number));
            value->runs.push_back({vcn, runLcn, length});
            vcn = vcnEnd;
        }
        // The decoded runs must end exactly at highVcn + 1.
        if (vcn - 1 != highVcn)  // (vcn >= 0: no overflow, whatever highVcn says)
            return Corrupt(FX_HERE, path, TuFormat("MFT record %llu: runlist and VCN range disagree", number));
        // Data beyond what this extent maps live in other records.
        if (static_cast<unsigned long long>(vcn) < (value->dataSize + clusterSize_ - 1) / clusterSize_)
            return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP,
                                           "NTFS on %s: MFT record %llu keeps its data in several extents%s",
                                           path.c_str(), number, hasList ? " (attribute list)" : "");
        return CTuError();
    }
    // Reached when the end marker or the used size comes before any matching attribute.
    return Corrupt(FX_HERE, path, TuFormat("MFT record %llu has no attribute 0x%x", number, type));
}

CTuError NtfsParser::ReadValue(const Value& value, unsigned long long offset, void* buffer, size_t len) {
    const std::string& path = reader_.Path();
    // Reads are bounded by initializedSize: bytes between it and dataSize hold nothing on disk and
    // are refused rather than zero-filled.
    if (offset > value.initializedSize || len > value.initializedSize - offset)
        return Corrupt(FX_HERE, path, "read past the initialised part of an attribute");
    unsigned char* out = static_cast<unsigned char*>(buffer);
    if (value.resident) {
        std::memcpy(out, value.bytes.data() + offset, len);
        return CTuError();
    }
    // The runs are in VCN order; find the first one that holds offset.
    size_t i = 0;
    // i only moves forward because offset only grows, so one read walks the runs once. E.g. with
    // 4096-byte clusters and a run at VCN 2, LCN 100, length 3, offset 9000 is VCN 2, and up to
    // 11480 bytes come from disk offset 100 * 4096 + 808 = 410408.
    while (len > 0) {
        const unsigned long long vcn = offset / clusterSize_;
        while (i < value.runs.size() &&
               static_cast<unsigned long long>(value.runs[i].vcn + value.runs[i].length) <= vcn)
            ++i;
        // A gap in the runlist, or a run that starts past the wanted VCN, means the range is
        // unmapped.
        if (i == value.runs.size() || static_cast<unsigned long long>(value.runs[i].vcn) > vcn)
            return Corrupt(FX_HERE, path, "attribute data not mapped by its runlist");
        const Run& r = value.runs[i];
        // Sparse runs have no disk location, and metadata read here must not contain them.
        if (r.lcn < 0) return Corrupt(FX_HERE, path, "metadata attribute with a sparse run");
        const unsigned long long runEnd = static_cast<unsigned long long>(r.vcn + r.length) * clusterSize_;
        // Each step reads at most to the end of the current run, since the next run may lie
        // elsewhere on disk.
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(len, runEnd - offset));
        const unsigned long long disk = (static_cast<unsigned long long>(r.lcn) + (vcn - r.vcn)) * clusterSize_ +
                                        offset % clusterSize_;
        CTuError err = reader_.ReadAt(disk, out, n);
        if (err.IsError()) return err;
        out += n;
        offset += n;
        len -= n;
    }
    return CTuError();
}

// Refuses a volume that may have allocations the bitmap does not show:
// the dirty flag of $Volume, or a $LogFile whose restart pages are neither
// emptied (0xFF, as mkfs and ntfs-3g leave it) nor marked clean.
CTuError NtfsParser::CheckClean() {
    // Record 3's volume-information value must be resident and at least 12 bytes long, with its
    // flags word at byte 10.
    const std::string& path = reader_.Path();
    std::vector<unsigned char> rec;
    Value vol;
    CTuError err = ReadRecord(kMftRecordVolume, &rec);
    if (!err.IsError()) err = FindValue(rec, kMftRecordVolume, kAttrVolumeInformation, &vol);
    if (err.IsError()) return err;
    if (!vol.resident || vol.bytes.size() < 12) return Corrupt(FX_HERE, path, "bad $Volume information");
    const uint16_t volFlags = FsLe16(vol.bytes.data() + 10);
    const char* reason = nullptr;
    if (volFlags & kVolumeIsDirty) reason = "the volume is marked dirty";

    // $LogFile is read only when $Volume raised no objection. Errors while reading it fail the
    // parser outright, while a failed check only sets reason.
    if (!reason) {
        Value log;
        err = ReadRecord(kMftRecordLogFile, &rec);
        if (!err.IsError()) err = FindValue(rec, kMftRecordLogFile, kAttrData, &log);
        if (err.IsError()) return err;
        unsigned long long pageOffset = 0;
        // At most two restart pages are examined. The second starts where the first ended: 4096
        // bytes on after an all-0xFF page, pageSize bytes on after a real one.
        for (int page = 0; page < 2 && !reason; ++page) {
            std::vector<unsigned char> buf(4096);
            // At least 4096 initialised bytes must remain at pageOffset before the first look at a
            // page.
            if (pageOffset > log.initializedSize || log.initializedSize - pageOffset < buf.size()) {
                reason = "$LogFile is too short";
                break;
            }
            err = ReadValue(log, pageOffset, buf.data(), buf.size());
            if (err.IsError()) return err;
            if (std::all_of(buf.begin(), buf.end(), [](unsigned char c) { return c == 0xFF; })) {
                pageOffset += buf.size();
                continue;
            }
            if (std::memcmp(buf.data(), "RSTR", 4) != 0) {
                reason = "$LogFile has no valid restart page";
                break;
            }
            // The page's own size, at byte 16, decides how much is re-read and fixed up.
            const unsigned pageSize = FsLe32(buf.data() + 16);
            if (!FsIsPow2(pageSize) || pageSize < 512 || pageSize > 65536 || pageOffset > log.initializedSize ||
                log.initializedSize - pageOffset < pageSize) {
                reason = "$LogFile has a bad restart page size";
                break;
            }
            buf.resize(pageSize);
            err = ReadValue(log, pageOffset, buf.data(), buf.size());
            if (err.IsError()) return err;
            // Restart-area offset at 24; the area needs 16 bytes inside the page, with its client
            // in-use list head at 12 and its flags at 14.
            const unsigned raOffset = FsLe16(buf.data() + 24);
            if (!ApplyFixups(buf.data(), buf.size()) || raOffset % 8 || raOffset + 16ull > pageSize) {
                reason = "$LogFile has a damaged restart page";
                break;
            }
            const unsigned char* ra = buf.data() + raOffset;
            const uint16_t inUse = FsLe16(ra + 12);
            const uint16_t raFlags = FsLe16(ra + 14);
            // A page passes when no client is in use (0xFFFF) or the clean flag 0x0002 is set.
            if (inUse != 0xFFFF && !(raFlags & 0x0002)) reason = "$LogFile holds transactions not yet checkpointed";
            pageOffset += pageSize;
        }
    }
    // A volume that is not clean fails with EUCLEAN and a level-1 debug line.
    if (!reason) return CTuError();
    err = FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN,
                                  "NTFS on %s is not clean (%s); its cluster bitmap is not trusted", path.c_str(),
                                  reason);
    EvDebug log;
    log.DebugLvl("NtfsParserOpen", 1, 0, "%s: the whole device is sent", err.Message().c_str());
    return err;
}

CTuError NtfsParser::getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) {
    // Outputs are cleared first, so every failure leaves them null and 0.
    if (bitmap) *bitmap = nullptr;
    if (extentCount) *extentCount = 0;
    if (!bitmap || !extentCount)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "getExtentBitmap needs somewhere to put its results");
    FsExtentMap map;
    // The map covers the whole device, not just the volume.
    CTuError err = map.Create(reader_.Size(), extentSize);
    if (err.IsError()) return err;

    std::vector<unsigned char> rec;
    Value bits;
    err = ReadRecord(kMftRecordBitmap, &rec);
    if (!err.IsError()) err = FindValue(rec, kMftRecordBitmap, kAttrData, &bits);
    if (err.IsError()) return err;
    // One $Bitmap bit per cluster, rounded up to whole bytes: 20,000,000 clusters need 2,500,000
    // bytes.
    const unsigned long long need = (clusters_ + 7) / 8;
    if (bits.initializedSize < need)
        return Corrupt(FX_HERE, reader_.Path(),
                       TuFormat("$Bitmap holds %llu bytes, %llu clusters need %llu", bits.initializedSize, clusters_,
                                need));
    // The marker gets $Bitmap bits in cluster order, starting at cluster 0 with clusterSize_ bytes
    // per cluster; Finish is called once, after the last chunk.
    FsUsedRunMarker marker(map, 0, clusterSize_);
    // $Bitmap is read 1 MiB (8,388,608 clusters) at a time to bound memory; 2,500,000 bytes take
    // reads of 1,048,576, 1,048,576 and 402,848 bytes.
    std::vector<unsigned char> chunk(1u << 20);
    for (unsigned long long done = 0; done < need;) {
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(chunk.size(), need - done));
        err = ReadValue(bits, done, chunk.data(), n);
        if (err.IsError()) return err.Push(FX_HERE, "Couldn't read $Bitmap of %s", reader_.Path().c_str());
        const unsigned long long firstBit = done * 8;
        // The bit count is clipped to clusters_, so padding bits in the last byte, past the final
        // cluster, are never fed.
        marker.Feed(chunk.data(), std::min<unsigned long long>(n * 8ull, clusters_ - firstBit));
        done += n;
    }
    marker.Finish();
    // The backup boot sector follows the last cluster; it and anything past
    // the volume are not ours to judge.
    map.MarkBytes(clusters_ * clusterSize_, reader_.Size());
    *bitmap = map.Release(extentCount);
    return CTuError();
}
