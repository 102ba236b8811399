/*
 * Reads and checks the GUID Partition Table of an image file. read_image_label checks the block
 * size, finds the image length, has ReadHeader load the primary header at block 1 and then the
 * backup at the block the primary names, cross-checks the two headers and their entry arrays, and
 * finally collects each non-empty entry into label.partitions. ReadHeader works on the shared
 * Image record and fills a header, its raw entry array and why. Every failure leaves a reason in
 * why and returns 4; success returns 0.
 */
#include "efi/GPTImage.h"

#include <sys/types.h>

#include <cstring>

#include "platform/CTuError.h"

namespace EFI {

namespace {

const unsigned int kMinHeaderSize = 92;

// blocks() rounds down: 1049000 bytes in 512-byte blocks give 2048 blocks, and the 424 trailing
// bytes are ignored.
struct Image {
    FILE* file;
    unsigned long long bytes;
    unsigned long long blockSize;
    unsigned long long blocks() const { return bytes / blockSize; }
};

// Leaves the stream at its end; every later read seeks to an absolute offset first.
bool ImageLength(FILE* f, unsigned long long& bytes) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t end = ftello(f);
    if (end < 0) return false;
    bytes = static_cast<unsigned long long>(end);
    return true;
}

// Reads one header from block `at` and checks what it says about itself;
// fills the entry array it points at.
bool ReadHeader(const Image& img, unsigned long long at, const char* which, ym_efi_table_header& h,
                std::vector<unsigned char>& entries, std::string& why) {
    // Checked first because every later bound assumes this block lies inside the image.
    if (at >= img.blocks()) {
        why = TuFormat("%s header block %llu lies beyond the image of %llu blocks", which, at, img.blocks());
        return false;
    }
    std::vector<unsigned char> block(img.blockSize);
    if (read_pos(img.file, at * img.blockSize, block.data(), block.size()) != block.size()) {
        why = TuFormat("cannot read the %s header block %llu", which, at);
        return false;
    }
    std::memcpy(&h, block.data(), sizeof h);
    if (std::memcmp(h.signature, "EFI PART", 8) != 0) {
        why = TuFormat("no GPT signature in the %s header", which);
        return false;
    }
    // Capping the size at the block size keeps the CRC span inside the block buffer.
    if (h.HeaderSize() < kMinHeaderSize || h.HeaderSize() > img.blockSize) {
        why = TuFormat("%s header size %u is outside 92..%llu", which, h.HeaderSize(), img.blockSize);
        return false;
    }
    unsigned int stored = h.HeaderCRC();
    // Bytes 16 to 19 are header_crc, after the 8-byte signature and two 4-byte fields; GPT
    // computes the header CRC with that field zeroed.
    std::memset(block.data() + 16, 0, 4);
    if (crc32(block.data(), h.HeaderSize()) != stored) {
        why = TuFormat("%s header CRC does not match", which);
        return false;
    }
    if (h.AbsoluteBlock() != at) {
        why = TuFormat("%s header says it is at block %lu, found at %llu", which, h.AbsoluteBlock(), at);
        return false;
    }
    // An entry shorter than the 128-byte efi_partition_entry could not be copied whole below.
    if (h.EntrySize() < 128 || h.EntrySize() % 8 != 0 || h.EntryCount() == 0) {
        why = TuFormat("%s header has %u entries of %u bytes", which, h.EntryCount(), h.EntrySize());
        return false;
    }
    // Two 32-bit values multiplied in 64 bits cannot overflow. 128 entries of 128 bytes give 16384
    // bytes, 32 blocks of 512.
    const unsigned long long arrayBytes = static_cast<unsigned long long>(h.EntryCount()) * h.EntrySize();
    if (arrayBytes > kMaxImageEntryArray) {
        why = TuFormat("%s entry array of %llu bytes is too large", which, arrayBytes);
        return false;
    }
    // The first test keeps EntriesBlock * blockSize at or below bytes, so the subtraction cannot
    // wrap.
    if (h.EntriesBlock() >= img.blocks() || arrayBytes > img.bytes - h.EntriesBlock() * img.blockSize) {
        why = TuFormat("%s entry array at block %lu does not fit the image", which, h.EntriesBlock());
        return false;
    }
    if (h.FirstUsableBlock() > h.LastUsableBlock() || h.LastUsableBlock() >= img.blocks()) {
        why = TuFormat("%s usable area %lu..%lu does not fit the image", which, h.FirstUsableBlock(),
                       h.LastUsableBlock());
        return false;
    }
    entries.assign(arrayBytes, 0);
    if (read_pos(img.file, h.EntriesBlock() * img.blockSize, entries.data(), entries.size()) != entries.size()) {
        why = TuFormat("cannot read the %s entry array", which);
        return false;
    }
    if (crc32(entries.data(), entries.size()) != h.EntriesCRC()) {
        why = TuFormat("%s entry array CRC does not match", which);
        return false;
    }
    return true;
}

}  // namespace

unsigned int read_image_label(FILE* image, unsigned int blockSize, ImageLabel& label, std::string& why) {
    // Reset first, so a caller never sees partitions or text from an earlier call.
    label = ImageLabel();
    why.clear();
    // (blockSize & (blockSize - 1)) is 0 only for powers of two: 4096 & 4095 = 0 passes, 1536 &
    // 1535 = 1024 fails.
    if (!image || blockSize < 512 || (blockSize & (blockSize - 1)) != 0 || blockSize > 65536) {
        why = "no image, or a block size that is not a power of two from 512 to 65536";
        return 4;
    }
    Image img{image, 0, blockSize};
    if (!ImageLength(image, img.bytes)) {
        why = "cannot find the length of the image";
        return 4;
    }
    std::vector<unsigned char> primaryEntries, backupEntries;
    if (!ReadHeader(img, 1, "primary", label.primary, primaryEntries, why)) return 4;
    const unsigned long long alt = label.primary.AlternateBlock();
    // 0 and 1 are rejected; 1 is the primary's own block.
    if (alt <= 1) {
        why = TuFormat("primary header names block %llu as the backup header", alt);
        return 4;
    }
    if (!ReadHeader(img, alt, "backup", label.backup, backupEntries, why)) return 4;
    const ym_efi_table_header& p = label.primary;
    const ym_efi_table_header& b = label.backup;
    // The backup must point back at block 1 and agree on the usable area, disk GUID, entry layout
    // and entry CRC.
    if (b.AlternateBlock() != 1 || b.FirstUsableBlock() != p.FirstUsableBlock() ||
        b.LastUsableBlock() != p.LastUsableBlock() || !(b.disk_guid == p.disk_guid) ||
        b.EntryCount() != p.EntryCount() || b.EntrySize() != p.EntrySize() || b.EntriesCRC() != p.EntriesCRC()) {
        why = "the backup header does not match the primary header";
        return 4;
    }
    // A byte-for-byte comparison of the two arrays.
    if (primaryEntries != backupEntries) {
        why = "the backup entry array differs from the primary one";
        return 4;
    }
    for (unsigned int i = 0; i < p.EntryCount(); ++i) {
        efi_partition_entry e;
        // Slots are EntrySize bytes apart, but only the first 128 bytes of each are copied, so the
        // extra bytes of larger entries are ignored.
        std::memcpy(&e, primaryEntries.data() + static_cast<unsigned long long>(i) * p.EntrySize(), sizeof e);
        // Empty slots may appear anywhere and are skipped, not taken as the end of the table.
        if (e.partition_type == kEmptyGUID) continue;
        if (e.StartBlock() < p.FirstUsableBlock() || e.StartBlock() > e.EndBlock() ||
            e.EndBlock() > p.LastUsableBlock()) {
            why = TuFormat("partition %u (blocks %lu..%lu) lies outside the usable area %lu..%lu", i, e.StartBlock(),
                           e.EndBlock(), p.FirstUsableBlock(), p.LastUsableBlock());
            // On failure no partial list is returned.
            label.partitions.clear();
            return 4;
        }
        // Each record is built from its slot index and the entry, so gaps left by empty slots stay
        // visible.
        label.partitions.emplace_back(i, e);
    }
    return 0;
}

}  // namespace EFI
