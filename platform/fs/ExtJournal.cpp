#include "platform/fs/ExtJournal.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// jbd2 on-disk format; every field is big-endian.
const uint32_t kJournalMagic = 0xC03B3998u;
enum : uint32_t {
    kDescriptorBlock = 1,
    kCommitBlock = 2,
    kSuperblockV1 = 3,
    kSuperblockV2 = 4,
    kRevokeBlock = 5,
};
const uint32_t kIncompatRevoke = 0x1;
const uint32_t kIncompat64Bit = 0x2;
const uint32_t kIncompatAsyncCommit = 0x4;
const uint32_t kIncompatCsumV2 = 0x8;
const uint32_t kIncompatCsumV3 = 0x10;
const uint32_t kIncompatKnown = kIncompatRevoke | kIncompat64Bit | kIncompatAsyncCommit | kIncompatCsumV2 |
                                kIncompatCsumV3;  // fast commit (0x20) is not replayable by us
const uint32_t kTagEscape = 0x1;
const uint32_t kTagSameUuid = 0x2;
const uint32_t kTagLast = 0x8;
const size_t kHeaderBytes = 12;
const size_t kUuidBytes = 16;
const size_t kTailBytes = 4;  // descriptor checksum with csum v2/v3

uint32_t Be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

CTuError Corrupt(const FXCodeLocation& loc, const char* what) {
    return FXErrorUtil::ErrorErrNo(loc, EUCLEAN, "Journal: %s", what);
}

class JournalWalker {
public:
    JournalWalker(ext2_filsys fs, const std::function<void(blk64_t, blk64_t)>& markUsed)
        : fs_(fs), markUsed_(markUsed), block_(fs->blocksize) {}

    CTuError Run();

private:
    CTuError MapBlock(blk64_t logical, blk64_t* physical);
    CTuError ReadLogBlock(blk64_t logical);
    void Advance(blk64_t& logical) const {
        if (++logical >= maxLen_) logical = first_;
    }
    void MarkGroupBits(dgrp_t group, const unsigned char* bits);

    ext2_filsys fs_;
    const std::function<void(blk64_t, blk64_t)>& markUsed_;
    ext2_ino_t ino_ = 0;
    ext2_inode inode_{};
    std::vector<unsigned char> block_;
    blk64_t inodeBlocks_ = 0;
    blk64_t maxLen_ = 0;
    blk64_t first_ = 0;
};

CTuError JournalWalker::MapBlock(blk64_t logical, blk64_t* physical) {
    if (logical >= inodeBlocks_) return Corrupt(FX_HERE, "log block beyond the journal inode");
    blk64_t phys = 0;
    errcode_t rc = ext2fs_bmap2(fs_, ino_, &inode_, nullptr, 0, logical, nullptr, &phys);
    if (rc)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "Journal: can't map log block %llu: %s",
                                       static_cast<unsigned long long>(logical), error_message(rc));
    if (phys < fs_->super->s_first_data_block || phys >= ext2fs_blocks_count(fs_->super))
        return Corrupt(FX_HERE, "log block mapped outside the file system");
    *physical = phys;
    return CTuError();
}

CTuError JournalWalker::ReadLogBlock(blk64_t logical) {
    blk64_t phys = 0;
    CTuError err = MapBlock(logical, &phys);
    if (err.IsError()) return err;
    errcode_t rc = io_channel_read_blk64(fs_->io, phys, 1, block_.data());
    if (rc)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Journal: can't read block %llu: %s",
                                       static_cast<unsigned long long>(phys), error_message(rc));
    return CTuError();
}

void JournalWalker::MarkGroupBits(dgrp_t group, const unsigned char* bits) {
    const blk64_t groupFirst = ext2fs_group_first_block2(fs_, group);
    const blk64_t groupLast = ext2fs_group_last_block2(fs_, group);
    if (groupLast < groupFirst) return;
    const int ratioBits = fs_->cluster_ratio_bits;
    unsigned long long nbits = ((groupLast - groupFirst) >> ratioBits) + 1;
    const unsigned long long maxBits = static_cast<unsigned long long>(fs_->blocksize) * 8;
    if (nbits > maxBits) nbits = maxBits;
    unsigned long long i = 0;
    while (i < nbits) {
        if ((i & 7) == 0 && bits[i >> 3] == 0) {
            i += 8;
            continue;
        }
        if (!((bits[i >> 3] >> (i & 7)) & 1)) {
            ++i;
            continue;
        }
        unsigned long long j = i + 1;
        while (j < nbits && ((bits[j >> 3] >> (j & 7)) & 1)) ++j;
        blk64_t from = groupFirst + (static_cast<blk64_t>(i) << ratioBits);
        blk64_t to = groupFirst + (static_cast<blk64_t>(j) << ratioBits);
        if (to > groupLast + 1) to = groupLast + 1;
        markUsed_(from, to);
        i = j;
    }
}

CTuError JournalWalker::Run() {
    ext2_super_block* sb = fs_->super;
    if (!ext2fs_has_feature_journal(sb)) return Corrupt(FX_HERE, "recovery needed but the file system has none");
    if (ext2fs_has_feature_fast_commit(sb))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP, "Journal: fast commits cannot be followed");
    ino_ = sb->s_journal_inum;
    if (ino_ == 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP, "Journal: kept on another device, cannot be read");
    if (ino_ > sb->s_inodes_count) return Corrupt(FX_HERE, "bad journal inode number");
    errcode_t rc = ext2fs_read_inode(fs_, ino_, &inode_);
    if (rc)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "Journal: can't read inode %u: %s", ino_, error_message(rc));
    inodeBlocks_ = EXT2_I_SIZE(&inode_) / fs_->blocksize;

    CTuError err = ReadLogBlock(0);
    if (err.IsError()) return err;
    const unsigned char* b = block_.data();
    const uint32_t type = Be32(b + 4);
    if (Be32(b) != kJournalMagic || (type != kSuperblockV1 && type != kSuperblockV2))
        return Corrupt(FX_HERE, "bad journal superblock");
    if (Be32(b + 12) != fs_->blocksize) return Corrupt(FX_HERE, "journal block size differs from the file system's");
    maxLen_ = Be32(b + 16);
    first_ = Be32(b + 20);
    uint32_t sequence = Be32(b + 24);
    const blk64_t start = Be32(b + 28);
    const uint32_t incompat = type == kSuperblockV2 ? Be32(b + 40) : 0;
    if (maxLen_ > inodeBlocks_ || first_ == 0 || first_ >= maxLen_) return Corrupt(FX_HERE, "bad journal geometry");
    if (start == 0) return CTuError();  // everything already checkpointed
    if (start < first_ || start >= maxLen_) return Corrupt(FX_HERE, "log start outside the journal");
    if (incompat & ~kIncompatKnown)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP, "Journal: unknown incompatible features 0x%x", incompat);

    const bool csum3 = incompat & kIncompatCsumV3;
    const bool csum2 = incompat & kIncompatCsumV2;
    const bool wide = incompat & kIncompat64Bit;
    size_t tagBytes = 16;
    if (!csum3) {
        tagBytes = 12 + (csum2 ? 2 : 0);
        if (!wide) tagBytes -= 4;
    }
    const size_t tagArea = fs_->blocksize - ((csum2 || csum3) ? kTailBytes : 0);

    // Which groups' block bitmaps live where.
    std::unordered_map<blk64_t, dgrp_t> bitmapGroup;
    bitmapGroup.reserve(fs_->group_desc_count);
    for (dgrp_t g = 0; g < fs_->group_desc_count; ++g) bitmapGroup.emplace(ext2fs_block_bitmap_loc(fs_, g), g);

    // A log holds at most maxLen_ blocks; more means the journal loops.
    unsigned long long budget = maxLen_;
    blk64_t next = start;
    for (;;) {
        if (budget-- == 0) return Corrupt(FX_HERE, "log longer than the journal");
        err = ReadLogBlock(next);
        if (err.IsError()) return err;
        if (Be32(b) != kJournalMagic || Be32(b + 8) != sequence) break;  // end of the log
        const uint32_t blockType = Be32(b + 4);
        Advance(next);
        if (blockType == kCommitBlock) {
            ++sequence;
            continue;
        }
        if (blockType == kRevokeBlock) continue;
        if (blockType != kDescriptorBlock) break;

        // The descriptor is overwritten when data blocks are read into the
        // same buffer; keep its tags.
        std::vector<unsigned char> descriptor(block_.begin(), block_.end());
        size_t off = kHeaderBytes;
        while (off + tagBytes <= tagArea) {
            const unsigned char* tag = descriptor.data() + off;
            blk64_t home = Be32(tag);
            if (wide) home |= static_cast<blk64_t>(Be32(tag + 8)) << 32;
            const uint32_t flags = Be16(tag + 6);
            off += tagBytes;
            if (!(flags & kTagSameUuid)) off += kUuidBytes;

            const blk64_t dataBlock = next;
            if (budget-- == 0) return Corrupt(FX_HERE, "log longer than the journal");
            Advance(next);
            auto it = bitmapGroup.find(home);
            if (it != bitmapGroup.end()) {
                err = ReadLogBlock(dataBlock);
                if (err.IsError()) return err;
                if (flags & kTagEscape) {
                    const unsigned char magic[4] = {0xC0, 0x3B, 0x39, 0x98};
                    std::memcpy(block_.data(), magic, sizeof magic);
                }
                MarkGroupBits(it->second, block_.data());
            }
            if (flags & kTagLast) break;
        }
    }
    return CTuError();
}

}  // namespace

CTuError ExtJournalMarkLoggedBitmaps(ext2_filsys fs, const std::function<void(blk64_t, blk64_t)>& markUsed) {
    JournalWalker walker(fs, markUsed);
    return walker.Run();
}
