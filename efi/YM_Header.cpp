/*
 * Turns a block count and block size into a GPT label held in memory, and then into bytes. The
 * constructor checks the geometry, fills the primary header, sizes the usable area, derives the
 * backup header from the primary, and places the single partition through AddEFIPartition.
 * primary_, backup_ and entries_ are the shared state, and status_ gates every getter and writer
 * through Usable(). CRC fields are not updated as other fields change. _UpdateCRC recomputes them
 * for both headers, and each header getter and header writer calls it just before copying, so a
 * change made through EntryAt or AddEFIPartition is picked up at the next write.
 */
#include "efi/YM_Header.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/EvDebug.h"

namespace EFI {

namespace {

// Fixed array geometry: 128 entries of 128 bytes make a 16384-byte array. The 92-byte header is
// the part covered by the header CRC and copied out.
const unsigned int kEntryCount = 128;
const unsigned int kEntrySize = 128;
const unsigned int kHeaderSize = 92;
// The label's partition begins here whatever the block size.
const unsigned long kPartitionByte = 32768;
// The two disk pieces at the end of the disk are this long and end 512
// bytes into the block they serve.
const unsigned long kTailPiece = 4096;
// kTailLead is kTailPiece minus 512, so data copied into a tail piece starts at its byte 3584, and
// the piece's offset is the target position minus 3584.
const unsigned long kTailLead = 3584;
// Only this many bytes of the entry array go into the front piece, which is the first 8 entries of
// 128 bytes.
const unsigned long kFrontEntriesPiece = 1024;
// Half a MiB is added before truncating to whole MiB, so the disk size is rounded to the nearest
// MiB rather than down.
const unsigned long kHalfMiB = 524288;

// Debug lines are at the level EvDebug::debug writes.
const int kDebugLevel = 2;

EvDebug& GptLog() {
    static EvDebug* log = new EvDebug("EFI::YM_Header");  // never destroyed: may log at exit
    return *log;
}

// "Basic data partition" as UTF-16.
void BasicDataName(unsigned short out[37]) {
    // Each ASCII byte becomes one UTF-16 unit. The 20 characters are followed by zeros up to unit
    // 36, so the name ends in a zero.
    static const char kName[] = "Basic data partition";
    unsigned i = 0;
    for (; kName[i] != '\0'; ++i) out[i] = static_cast<unsigned char>(kName[i]);
    for (; i < 37; ++i) out[i] = 0;
}

// Partition record 1 of the protective MBR from offset 448: start CHS
// 0/2/0 (its head byte at 447 stays 0), type 0xEE, end CHS FF FF FF, first
// block 1, block count 0xFFFFFFFF whatever the disk size.
void ProtectiveRecord(unsigned char out[16]) {
    static const unsigned char kRecord[16] = {0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
                                              0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    std::memcpy(out, kRecord, sizeof kRecord);
}

// calloc zero-fills, so every byte a getter does not set is 0 in the piece. On failure the buffer
// stays null and false is returned.
bool AllocPiece(unsigned long size, void*& buffer) {
    buffer = std::calloc(1, size);
    return buffer != nullptr;
}

}  // namespace

bool YM_Header::SupportedBlockSize(unsigned int blockSize) {
    // A power of two from 512 up to the size at which the fixed partition
    // start (byte 32768) would fall before the first usable block.
    if (blockSize < 512 || kPartitionByte % blockSize != 0) return false;
    // entryBlocks is ceil(16384 / B). B = 8192 gives 2, and 32768/8192 = 4 >= 4, so it is
    // accepted. B = 16384 gives 1, and 2 < 3, so it is refused. B = 512 gives 32, and 64 >= 34.
    // The modulus test admits only divisors of 32768, which are powers of two.
    unsigned long entryBlocks = (kEntryCount * kEntrySize + blockSize - 1) / blockSize;
    return kPartitionByte / blockSize >= entryBlocks + 2;
}

// Each refusal sets status_ to 3 or 4 and returns early. status_ stays 1 while the partition is
// placed, which is what lets AddEFIPartition accept the call from inside the constructor.
YM_Header::YM_Header(unsigned long blockCount, unsigned int blockSize)
    : blockSize_(blockSize), status_(1), entries_(nullptr) {
    std::memset(&primary_, 0, sizeof primary_);
    std::memset(&backup_, 0, sizeof backup_);
    GptLog().debug("EFI::YM_Header: Initialize GPT Disk, block size %ld\n", static_cast<long>(blockSize));

    if (!SupportedBlockSize(blockSize)) {
        GptLog().debug("EFI::YM_Header: block size %u is not supported (a power of two from 512 to 8192)\n",
                       blockSize);
        status_ = 4;
        return;
    }
    const unsigned long B = blockSize;
    // Bounds blockCount so that B * (blockCount + 2048) + kHalfMiB, computed next, cannot overflow
    // unsigned long. A count of zero is refused.
    if (blockCount == 0 || blockCount > (ULONG_MAX - kHalfMiB) / B - 2048) {
        GptLog().debug("EFI::YM_Header: a volume of %lu blocks of %u bytes cannot be labelled\n", blockCount,
                       blockSize);
        status_ = 4;
        return;
    }
    // T is the disk's block count: volume plus 2048 blocks, taken in bytes, rounded to the nearest
    // MiB and turned back into blocks. Example: B = 512 and blockCount = 1000000 give 513048576
    // bytes. Adding 524288 gives 513572864, which truncates to 489 MiB = 512753664 bytes, so T =
    // 1001472.
    const unsigned long T = ((B * (blockCount + 2048) + kHalfMiB) >> 20 << 20) / B;

    std::memcpy(primary_.signature, "EFI PART", 8);
    primary_.SetRevision(0x00010000);
    primary_.SetReservedToZero();
    primary_.SetHeaderSize(kHeaderSize);
    // The CRC fields stay 0 here. _UpdateCRC fills them only when a header leaves the object.
    primary_.SetHeaderCRC(0);
    primary_.SetAbsoluteBlock(1);
    // Stays 0 until _SetBackupYM_HeaderFromPrimary sets it to the last block.
    primary_.SetAlternateBlock(0);
    primary_.SetEntriesBlock(2);
    primary_.SetEntryCount(kEntryCount);
    primary_.SetEntrySize(kEntrySize);
    primary_.SetEntriesCRC(0);
    primary_.disk_guid = EFI::create_guid();

    // The array size comes from EntryCount and EntrySize, so it is allocated only after both are
    // set.
    entries_ = static_cast<unsigned char*>(std::malloc(_EntryArraySize()));
    if (!entries_) {
        status_ = 3;
        return;
    }
    std::memset(entries_, 0, _EntryArraySize());
    // E is the array's length in whole blocks: 32 for B = 512, 4 for B = 4096. Usable blocks
    // follow block 0 (MBR), block 1 (header) and E entry blocks. They stop before E backup entry
    // blocks and the backup header at T - 1. In the example above the usable range is 34 to
    // 1001438.
    const unsigned long E = (kEntryCount * kEntrySize + B - 1) / B;
    primary_.SetFirstUsableBlock(E + 2);
    primary_.SetLastUsableBlock(T - E - 2);
    GptLog().debug("Last Usable Block no is :%ld", static_cast<long>(T - 1));

    // Must run after the usable range is set, because the backup starts as a byte copy of the
    // primary.
    _SetBackupYM_HeaderFromPrimary(T - 1);

    char typeName[] = "Linux File System";
    unsigned short name[37];
    BasicDataName(name);
    // Start 0 and end blockCount give a partition of blockCount blocks. Slot 2 then has its start
    // moved to byte 32768.
    if (AddEFIPartition(2, typeName, 0, blockCount, 0, name) != 0) {
        GptLog().debug("Not able to add  entry\n");
        status_ = 4;
        return;
    }
    if (EvDebug::Enabled(kDebugLevel)) {
        _Dump(primary_);
        _DumpPartitions();
        _Dump(backup_);
    }
    status_ = 0;
}

YM_Header::~YM_Header() {
    std::free(entries_);
    entries_ = nullptr;
}

// Entries are located by the header's EntrySize, not by sizeof(efi_partition_entry).
efi_partition_entry* YM_Header::EntryAt(unsigned int i) const {
    if (!entries_ || i >= primary_.EntryCount()) return nullptr;
    return reinterpret_cast<efi_partition_entry*>(entries_ + static_cast<unsigned long>(i) * primary_.EntrySize());
}

// The copy comes first so the backup inherits every field, including the usable range and disk
// GUID, before its own block numbers are set. primary_ is changed only after the copy, so the
// backup does not take lastBlock as its alternate. The backup array ends just before the backup
// header: with lastBlock 1001471 and 32 blocks of 512 bytes, it starts at 1001439.
void YM_Header::_SetBackupYM_HeaderFromPrimary(unsigned long lastBlock) {
    std::memcpy(&backup_, &primary_, sizeof backup_);
    backup_.SetAbsoluteBlock(lastBlock);
    primary_.SetAlternateBlock(lastBlock);
    backup_.SetEntriesBlock(lastBlock - _EntryArraySize() / blockSize_);
    backup_.SetAlternateBlock(1);
}

unsigned int YM_Header::AddEFIPartition(int slot, char* typeName, unsigned long long start, unsigned long long end,
                                        unsigned long attributes, const unsigned short* name) {
    // Allowed while the constructor runs (status 1) and on a complete label.
    if (!entries_ || (status_ != 0 && status_ != 1)) return 4;
    // Slots are checked against the header's entry count, which is 128 here. A negative slot is
    // refused before the unsigned cast.
    if (slot < 0 || static_cast<unsigned int>(slot) >= primary_.EntryCount()) {
        GptLog().debug("Partition slot %d is outside the entry array of %u entries\n", slot,
                       primary_.EntryCount());
        return 4;
    }
    efi_partition_entry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.SetStartBlock(0);

    guid type;
    // An unknown type name refuses the call before anything in the array changes.
    if (!get_guid_for_partition_type(typeName, type)) {
        GptLog().debug("Not able to find the file system \n");
        return 4;
    }
    entry.partition_type = type;

    const unsigned long first = primary_.FirstUsableBlock();
    const unsigned long last = primary_.LastUsableBlock();
    // fixedStart is byte 32768 expressed in blocks: 64 for B = 512, 8 for B = 4096.
    const unsigned long fixedStart = kPartitionByte / blockSize_;
    unsigned long startBlock = 0;
    // Slots 0 and 2 compute first + start but are moved onto fixedStart when that differs, and
    // slot 1 takes fixedStart outright, so all three begin at byte 32768. With B = 512 and start
    // 0, first + start is 34, so the entry starts at 64.
    if (slot == 0 || slot == 2) {
        startBlock = first + start;
        if (startBlock != fixedStart) {
            GptLog().debug("Unexpected start offset of partition no. [0]\n");
            startBlock = fixedStart;
        }
    } else if (slot == 1) {
        startBlock = fixedStart;
    } else {
        // Other slots start inside the usable area rather than on block 0.
        startBlock = first + start;
    }
    // An end beyond the usable area, or a partition of no blocks, would give
    // an entry that no partitioning tool accepts (and wrap the sums below).
    if (end > last || first + end + 128 > last || end <= start) {
        GptLog().debug("Error wrong last block given\n");
        return 4;
    }
    // The block count is end - start, whatever startBlock became. Example: start 0 and end 1000000
    // with last 1001438 pass the check above, since 34 + 1000000 + 128 = 1000162 is within range.
    entry.SetStartBlock(startBlock);
    entry.SetAttributes(attributes);
    entry.SetBlockCount(end - start);
    // Each placement gets a new unique GUID, so placing the same slot again replaces the entry
    // with a different identity.
    entry.unique_guid = EFI::create_guid();

    std::memset(entry.name, 0, sizeof entry.name);
    // At most 36 units are copied, stopping at the first zero. The rest of entry.name stays zero.
    if (name) {
        unsigned int units = 0;
        while (units < 36 && name[units] != 0) ++units;
        std::memcpy(entry.name, name, units * sizeof(unsigned short));
    }
    // The whole entry is written over the slot's bytes. Nothing else in the array or the headers
    // changes, so the CRCs stay stale until _UpdateCRC runs.
    std::memcpy(entries_ + static_cast<unsigned long>(slot) * primary_.EntrySize(), &entry, sizeof entry);

    if (EvDebug::Enabled(kDebugLevel)) {
        EvDebug& log = GptLog();
        log.debug("[%3ld] partition type: %s\n", static_cast<long>(slot), _PrintGUID(entry.partition_type));
        log.debug("      unique id: %s\n", _PrintGUID(entry.unique_guid));
        log.debug("      start block: %ld\n", static_cast<long>(entry.StartBlock()));
        log.debug("      end block: %ld\n", static_cast<long>(entry.EndBlock()));
        log.debug("      size: %ld MB\n",
                  static_cast<long>((entry.EndBlock() - entry.StartBlock() + 1) * 512 / 1048576));
    }
    return 0;
}

// The entries CRC must be set first because it lies inside the 92 bytes the header CRC covers. The
// header CRC field is zeroed because it is itself inside that range. With no array, the entries
// CRC is taken over zero bytes.
void YM_Header::_UpdateCRC(ym_efi_table_header& header) {
    header.SetEntriesCRC(crc32(entries_, entries_ ? _EntryArraySize() : 0));
    header.SetHeaderCRC(0);
    header.SetHeaderCRC(crc32(reinterpret_cast<const unsigned char*>(&header), kHeaderSize));
}

void YM_Header::_UpdateCRC() {
    _UpdateCRC(primary_);
    _UpdateCRC(backup_);
}

// Restores the stored CRC afterwards, so the check leaves primary_ as it was. Only the primary
// header is checked.
bool YM_Header::_ValidateYM_HeaderCRC() {
    unsigned int saved = primary_.HeaderCRC();
    primary_.SetHeaderCRC(0);
    bool ok = crc32(reinterpret_cast<const unsigned char*>(&primary_), kHeaderSize) == saved;
    primary_.SetHeaderCRC(saved);
    return ok;
}

bool YM_Header::_ValidateEntriesCRC() const {
    return entries_ && primary_.EntriesCRC() == crc32(entries_, _EntryArraySize());
}

// Each call overwrites the same buffer, so each log line here uses a single _PrintGUID result.
const char* YM_Header::_PrintGUID(const guid& g) {
    static char text[48];
    FormatGUID(g, text, sizeof text);
    return text;
}

void YM_Header::_Dump(const ym_efi_table_header& h) {
    if (!EvDebug::Enabled(kDebugLevel)) return;
    EvDebug& log = GptLog();
    log.debug("EFI\\GPT YM_Header: %.8s\n", h.signature);
    log.debug("EFI\\GPT revision: %lld\n", static_cast<long long>(h.Revision()));
    log.debug("YM_Header size: %ld\n", static_cast<long>(h.HeaderSize()));
    log.debug("YM_Header CRC: %ld\n", static_cast<long>(h.HeaderCRC()));
    log.debug("Primary header at block: %lld\n", static_cast<long long>(h.AbsoluteBlock()));
    log.debug("Backup header at block: %lld\n", static_cast<long long>(h.AlternateBlock()));
    log.debug("First usable block: %lld\n", static_cast<long long>(h.FirstUsableBlock()));
    log.debug("Last usable block: %lld\n", static_cast<long long>(h.LastUsableBlock()));
    log.debug("Disk GUID: %s\n", _PrintGUID(h.disk_guid));
    log.debug("Partition entries starts at block: %lld\n", static_cast<long long>(h.EntriesBlock()));
    log.debug("Partition entries entry size:  %ld\n", static_cast<long>(h.EntrySize()));
    log.debug("Partition entries entry count: %ld\n", static_cast<long>(h.EntryCount()));
    log.debug("Partition entries entries CRC: %ld\n", static_cast<long>(h.EntriesCRC()));
}

void YM_Header::_DumpPartitions() {
    if (!entries_ || !EvDebug::Enabled(kDebugLevel)) return;
    EvDebug& log = GptLog();
    for (unsigned int i = 0; i < primary_.EntryCount(); ++i) {
        const efi_partition_entry* e = EntryAt(i);
        // Unused slots, those with the empty type GUID, are skipped. Names are converted from up
        // to 36 UTF-16 units.
        if (!e || e->partition_type == kEmptyGUID) continue;
        char name[64];
        to_utf8(e->name, 36, name, sizeof name);
        log.debug("[%3ld] Partition type guid: %s\n", static_cast<long>(i), _PrintGUID(e->partition_type));
        log.debug("      Unique id: %s\n", _PrintGUID(e->unique_guid));
        log.debug("      Start block: %lld\n", static_cast<long long>(e->StartBlock()));
        log.debug("      End block: %lld\n", static_cast<long long>(e->EndBlock()));
        log.debug("      Size: %g MB\n", static_cast<double>(e->EndBlock() - e->StartBlock() + 1) * 512 / 1024 / 1024);
        log.debug("      Attributes: %llx\n", static_cast<unsigned long long>(e->Attributes()));
        log.debug("      Name (Type): %s\n", name);
    }
}

// Only three things are set: the disk signature at 440, the protective record at 448, and 0x55AA
// at 510. The rest of the block is zero from calloc. The signature is the data1 field of a new
// GUID, so each call gives a different one.
bool YM_Header::_GetPMBRBuff(void*& buffer, unsigned long& length, unsigned long& offset) {
    buffer = nullptr;
    length = offset = 0;
    if (!Usable() || !AllocPiece(blockSize_, buffer)) return false;
    unsigned char* b = static_cast<unsigned char*>(buffer);
    unsigned int signature = EFI::create_guid().data1;
    std::memcpy(b + 440, &signature, 4);
    ProtectiveRecord(b + 448);
    b[510] = 0x55;
    b[511] = 0xAA;
    length = blockSize_;
    offset = 0;
    return true;
}

bool YM_Header::_GetYM_Header(void*& buffer, unsigned long& length, unsigned long& offset) {
    buffer = nullptr;
    length = offset = 0;
    if (!Usable() || !AllocPiece(blockSize_, buffer)) return false;
    // CRCs are recomputed so the copied header matches the current entry array.
    _UpdateCRC();
    std::memcpy(buffer, &primary_, kHeaderSize);
    length = blockSize_;
    offset = primary_.AbsoluteBlock() * blockSize_;
    return true;
}

bool YM_Header::_GetPrimaryPartEntries(void*& buffer, unsigned long& length, unsigned long& offset) {
    buffer = nullptr;
    length = offset = 0;
    if (!Usable() || !AllocPiece(kFrontEntriesPiece, buffer)) return false;
    // Copies entries 0 to 7 into a 1024-byte piece placed at block 2 of the disk.
    std::memcpy(buffer, entries_, kFrontEntriesPiece);
    length = kFrontEntriesPiece;
    offset = primary_.EntriesBlock() * blockSize_;
    return true;
}

bool YM_Header::_GetPrimaryBackUpEntries(void*& buffer, unsigned long& length, unsigned long& offset) {
    buffer = nullptr;
    length = offset = 0;
    if (!Usable() || !AllocPiece(kTailPiece, buffer)) return false;
    // The 512 bytes after kTailLead hold the array's first 512 bytes, entries 0 to 3, so the piece
    // ends 512 bytes into the backup array's first block. The 3584 bytes before them are zeros
    // that land on the bytes just ahead of it.
    std::memcpy(static_cast<unsigned char*>(buffer) + kTailLead, entries_, kTailPiece - kTailLead);
    length = kTailPiece;
    offset = backup_.EntriesBlock() * blockSize_ - kTailLead;
    return true;
}

bool YM_Header::_GetBackUpYM_Header(void*& buffer, unsigned long& length, unsigned long& offset) {
    buffer = nullptr;
    length = offset = 0;
    if (!Usable() || !AllocPiece(kTailPiece, buffer)) return false;
    _UpdateCRC();
    // The header sits in the piece's last 512 bytes, so the piece ends 512 bytes into the backup
    // header's block. The 3584 zero bytes before it cover the blocks just ahead of that block.
    std::memcpy(static_cast<unsigned char*>(buffer) + kTailLead, &backup_, kHeaderSize);
    length = kTailPiece;
    offset = backup_.AbsoluteBlock() * blockSize_ - kTailLead;
    return true;
}

unsigned int YM_Header::_Write(FILE* image, unsigned long long offset, const void* data,
                               unsigned long length) const {
    // Success means write_pos reports every byte written. A short write gives 4.
    return EFI::write_pos(image, offset, const_cast<void*>(data), length) == length ? 0 : 4;
}

// Writes only the MBR bytes it sets (signature, record, 0x55AA) and leaves the rest of block 0 in
// the image as it is, whereas _GetPMBRBuff supplies a whole zeroed block. CRCs are recomputed
// first so both headers match entries_.
unsigned int YM_Header::_WriteYM_Header(FILE* image) {
    if (!Usable()) return 4;
    _UpdateCRC();
    unsigned int signature = EFI::create_guid().data1;
    if (_Write(image, 440, &signature, 4) != 0) {
        std::printf("failed to write disk mbr signature \n");
        return 4;
    }
    static const unsigned char kEnd[2] = {0x55, 0xAA};
    if (_Write(image, 510, kEnd, 2) != 0) {
        std::printf("failed to write disk mbr end char \n ");
        return 4;
    }
    unsigned char record[16];
    ProtectiveRecord(record);
    if (_Write(image, 448, record, sizeof record) != 0) {
        std::printf("failed to write disk mbr partitiontype & CHS info \n ");
        return 4;
    }
    if (_Write(image, static_cast<unsigned long long>(primary_.AbsoluteBlock()) * blockSize_, &primary_,
               kHeaderSize) != 0) {
        std::printf("failed to write disk EFI YM_Header\n ");
        return 4;
    }
    // The backup header goes out as a 512-byte block padded with zeros. The primary is written as
    // its 92 bytes only.
    unsigned char block[512];
    std::memset(block, 0, sizeof block);
    std::memcpy(block, &backup_, kHeaderSize);
    return _Write(image, static_cast<unsigned long long>(backup_.AbsoluteBlock()) * blockSize_, block, sizeof block);
}

// The order is: primary array, then MBR and both headers, then backup array. A failed primary
// array write stops at once. A failed header write still lets the backup array be written, and the
// header error is the one returned.
unsigned int YM_Header::Write(FILE* image) {
    if (!Usable()) return 4;
    if (_Write(image, static_cast<unsigned long long>(primary_.EntriesBlock()) * blockSize_, entries_,
               _EntryArraySize()) != 0)
        return 4;
    unsigned int r = _WriteYM_Header(image);
    unsigned int w = _Write(image, static_cast<unsigned long long>(backup_.EntriesBlock()) * blockSize_, entries_,
                            _EntryArraySize());
    return r != 0 ? r : w;
}

unsigned int YM_Header::WriteEntry(FILE* image, unsigned int slot) {
    if (!Usable() || slot >= primary_.EntryCount()) return 4;
    // p is the slot's byte offset within either array; slot 2 with 128-byte entries is byte 256.
    const unsigned long long p = static_cast<unsigned long long>(slot) * primary_.EntrySize();
    const efi_partition_entry* entry = EntryAt(slot);
    if (_Write(image, static_cast<unsigned long long>(primary_.EntriesBlock()) * blockSize_ + p, entry,
               primary_.EntrySize()) != 0)
        return 4;
    // Both headers are rewritten because the entries CRC changes with the entry.
    unsigned int r = _WriteYM_Header(image);
    unsigned int w = _Write(image, static_cast<unsigned long long>(backup_.EntriesBlock()) * blockSize_ + p, entry,
                            primary_.EntrySize());
    return r != 0 ? r : w;
}

}  // namespace EFI
