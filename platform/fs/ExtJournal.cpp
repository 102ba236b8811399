#include "platform/fs/ExtJournal.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// The jbd2 on-disk format. Every field is big-endian.
//
// Every journal metadata block starts with a 12-byte header: magic @0,
// block type @4, transaction sequence @8.
//
// Journal superblock (log block 0 of the journal inode): block size @12,
// log length in blocks @16, first log block @20, sequence of the oldest
// transaction still in the log @24, log block where it starts @28 (0: the
// log is empty, nothing to replay), errno @32, feature words compat @36,
// incompat @40, ro_compat @44, uuid @48 (16 bytes), checksum type @80 (a
// byte), checksum @252. With csum v2/v3 the checksum is CRC-32C seeded with
// ~0 over the 1024-byte superblock with the checksum field counted as zero.
//
// The log: from the start block, blocks carrying the expected sequence. A
// descriptor block lists tags, one per logged block, each naming the
// block's home location; the logged copies follow the descriptor in tag
// order. A commit block closes the transaction; the next one carries the
// next sequence. A revoke block lists home blocks whose older logged copies
// must not be replayed. A block without the magic or with another sequence
// ends the log. The log wraps from its last block back to the first.
//
// Tags: with csum v3, 16 bytes: block @0, flags (32 bits) @4, block high
// half @8, checksum @12. Otherwise: block @0, checksum (16 bits) @4, flags
// (16 bits) @6, block high half @8 only with the 64-bit feature; 12 bytes
// with it and 8 without, 2 more with csum v2. Either way the low 16 bits of
// the flags sit @6. Unless SAME_UUID is set, 16 bytes of uuid follow the
// tag. LAST_TAG ends the descriptor. ESCAPE means the logged copy began
// with the journal magic, which was zeroed when it was logged.
//
// With csum v2/v3 the last 4 bytes of a descriptor block hold its checksum:
// CRC-32C over the whole block with those bytes counted as zero, seeded
// with the CRC-32C (seed ~0) of the journal uuid. Tags may not reach into
// that tail.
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
// Fast commit (0x20) keeps changes in a format of its own after the log;
// we do not follow it.
const uint32_t kIncompatKnown = kIncompatRevoke | kIncompat64Bit | kIncompatAsyncCommit | kIncompatCsumV2 |
                                kIncompatCsumV3;
const uint32_t kTagEscape = 0x1;
const uint32_t kTagSameUuid = 0x2;
const uint32_t kTagLast = 0x8;
const size_t kHeaderBytes = 12;
const size_t kUuidBytes = 16;
const size_t kTailBytes = 4;
const size_t kSuperblockBytes = 1024;
const size_t kSbUuidOffset = 48;
const size_t kSbChecksumOffset = 252;

uint32_t Be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

CTuError Corrupt(const FXCodeLocation& loc, const char* what) { return FXErrorUtil::ErrorErrNo(loc, EUCLEAN, "%s", what); }

// CRC-32C of bytes with the four at skip counted as zero, seeded as jbd2
// seeds it (no final inversion).
uint32_t Crc32cSkipping(uint32_t seed, const unsigned char* data, size_t len, size_t skip) {
    static const unsigned char kZero[4] = {0, 0, 0, 0};
    uint32_t crc = ext2fs_crc32c_le(seed, data, skip);
    crc = ext2fs_crc32c_le(crc, kZero, sizeof kZero);
    return ext2fs_crc32c_le(crc, data + skip + sizeof kZero, len - skip - sizeof kZero);
}

class JournalWalker {
public:
    JournalWalker(ext2_filsys fs, const std::function<void(blk64_t, blk64_t)>& markUsed)
        : fs_(fs), markUsed_(markUsed), block_(fs->blocksize), descriptor_(fs->blocksize) {}

    CTuError Run();

private:
    CTuError ReadSuperblock();
    CTuError MarkOwnBlocks();
    CTuError Scan();
    CTuError MapBlock(blk64_t logical, blk64_t* physical);
    CTuError ReadLogBlock(blk64_t logical);
    void Advance(blk64_t& logical) const {
        if (++logical >= maxLen_) logical = first_;
    }
    void MarkGroupBits(dgrp_t group, const unsigned char* bits);
    static int OwnBlock(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t refBlock, int refOffset,
                        void* priv);

    ext2_filsys fs_;
    const std::function<void(blk64_t, blk64_t)>& markUsed_;
    ext2_ino_t ino_ = 0;
    ext2_inode inode_{};
    std::vector<unsigned char> block_;
    std::vector<unsigned char> descriptor_;
    blk64_t inodeBlocks_ = 0;
    // From the journal superblock.
    blk64_t maxLen_ = 0;
    blk64_t first_ = 0;
    blk64_t start_ = 0;
    uint32_t sequence_ = 0;
    uint32_t incompat_ = 0;
    uint32_t csumSeed_ = 0;
    // A run of the journal's own blocks not yet handed to markUsed_.
    blk64_t runFirst_ = 0;
    blk64_t runEnd_ = 0;
    bool badOwnBlock_ = false;
};

CTuError JournalWalker::MapBlock(blk64_t logical, blk64_t* physical) {
    if (logical >= inodeBlocks_) return Corrupt(FX_HERE, "a log block lies beyond the end of the journal inode");
    blk64_t phys = 0;
    errcode_t rc = ext2fs_bmap2(fs_, ino_, &inode_, nullptr, 0, logical, nullptr, &phys);
    if (rc)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "can't map log block %llu: %s",
                                       static_cast<unsigned long long>(logical), error_message(rc));
    // 0 is a hole: a journal is allocated in full when it is made, so a
    // hole means a damaged inode (and block 0 is never a journal block).
    if (phys == 0) return Corrupt(FX_HERE, "the journal inode has a hole");
    if (phys < fs_->super->s_first_data_block || phys >= ext2fs_blocks_count(fs_->super))
        return Corrupt(FX_HERE, "a log block is mapped outside the file system");
    *physical = phys;
    return CTuError();
}

CTuError JournalWalker::ReadLogBlock(blk64_t logical) {
    blk64_t phys = 0;
    CTuError err = MapBlock(logical, &phys);
    if (err.IsError()) return err;
    errcode_t rc = io_channel_read_blk64(fs_->io, phys, 1, block_.data());
    if (rc)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "can't read journal block %llu: %s",
                                       static_cast<unsigned long long>(phys), error_message(rc));
    return CTuError();
}

void JournalWalker::MarkGroupBits(dgrp_t group, const unsigned char* bits) {
    const blk64_t groupFirst = ext2fs_group_first_block2(fs_, group);
    const blk64_t groupLast = ext2fs_group_last_block2(fs_, group);
    if (groupLast < groupFirst) return;
    // One bit per cluster (per block without bigalloc); the bits past the
    // last group's end are padding.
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

CTuError JournalWalker::ReadSuperblock() {
    ext2_super_block* sb = fs_->super;
    if (!ext2fs_has_feature_journal(sb)) return Corrupt(FX_HERE, "recovery is needed but the file system has no journal");
    if (ext2fs_has_feature_fast_commit(sb))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP, "its fast commits cannot be followed");
    ino_ = sb->s_journal_inum;
    if (ino_ == 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP, "the journal is kept on another device and cannot be read");
    if (ino_ > sb->s_inodes_count) return Corrupt(FX_HERE, "the journal inode number is out of range");
    errcode_t rc = ext2fs_read_inode(fs_, ino_, &inode_);
    if (rc)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "can't read journal inode %u: %s", ino_, error_message(rc));
    inodeBlocks_ = EXT2_I_SIZE(&inode_) / fs_->blocksize;
    if (fs_->blocksize < kSuperblockBytes) return Corrupt(FX_HERE, "the block size is below the journal superblock's");

    CTuError err = ReadLogBlock(0);
    if (err.IsError()) return err;
    const unsigned char* b = block_.data();
    const uint32_t type = Be32(b + 4);
    if (Be32(b) != kJournalMagic || (type != kSuperblockV1 && type != kSuperblockV2))
        return Corrupt(FX_HERE, "the journal superblock is damaged (bad magic or type)");
    if (Be32(b + 12) != fs_->blocksize) return Corrupt(FX_HERE, "the journal block size differs from the file system's");
    maxLen_ = Be32(b + 16);
    first_ = Be32(b + 20);
    sequence_ = Be32(b + 24);
    start_ = Be32(b + 28);
    incompat_ = type == kSuperblockV2 ? Be32(b + 40) : 0;
    if (incompat_ & ~kIncompatKnown)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP, "the journal has unknown incompatible features 0x%x",
                                       incompat_ & ~kIncompatKnown);
    if (incompat_ & (kIncompatCsumV2 | kIncompatCsumV3)) {
        const uint32_t stored = Be32(b + kSbChecksumOffset);
        if (Crc32cSkipping(~0u, b, kSuperblockBytes, kSbChecksumOffset) != stored)
            return Corrupt(FX_HERE, "the journal superblock fails its checksum");
        csumSeed_ = ext2fs_crc32c_le(~0u, b + kSbUuidOffset, kUuidBytes);
    }
    if (maxLen_ > inodeBlocks_ || first_ == 0 || first_ >= maxLen_)
        return Corrupt(FX_HERE, "the journal superblock describes a log that does not fit the journal inode");
    if (start_ != 0 && (start_ < first_ || start_ >= maxLen_))
        return Corrupt(FX_HERE, "the log starts outside the journal");
    return CTuError();
}

int JournalWalker::OwnBlock(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t, blk64_t, int, void* priv) {
    JournalWalker* self = static_cast<JournalWalker*>(priv);
    const blk64_t b = *blocknr;
    if (b < fs->super->s_first_data_block || b >= ext2fs_blocks_count(fs->super)) {
        self->badOwnBlock_ = true;
        return BLOCK_ABORT;
    }
    if (self->runEnd_ != 0 && b == self->runEnd_) {
        ++self->runEnd_;
        return 0;
    }
    if (self->runEnd_ != 0) self->markUsed_(self->runFirst_, self->runEnd_);
    self->runFirst_ = b;
    self->runEnd_ = b + 1;
    return 0;
}

// The destination replays from the journal's blocks, so they must arrive
// whatever the on-disk bitmap says (they are allocated to the journal
// inode, so normally it already says used).
CTuError JournalWalker::MarkOwnBlocks() {
    runFirst_ = runEnd_ = 0;
    badOwnBlock_ = false;
    errcode_t rc = ext2fs_block_iterate3(fs_, ino_, BLOCK_FLAG_READ_ONLY, nullptr, &JournalWalker::OwnBlock, this);
    if (badOwnBlock_) return Corrupt(FX_HERE, "the journal inode maps a block outside the file system");
    if (rc)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "can't walk the journal inode's blocks: %s",
                                       error_message(rc));
    if (runEnd_ != 0) markUsed_(runFirst_, runEnd_);
    return CTuError();
}

CTuError JournalWalker::Scan() {
    const bool csum3 = incompat_ & kIncompatCsumV3;
    const bool csum2 = incompat_ & kIncompatCsumV2;
    const bool wide = incompat_ & kIncompat64Bit;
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

    // The log holds at most maxLen_ - first_ blocks; more means it loops.
    unsigned long long budget = maxLen_ - first_;
    uint32_t sequence = sequence_;
    blk64_t next = start_;
    const unsigned char* b = block_.data();
    for (;;) {
        if (budget-- == 0) return Corrupt(FX_HERE, "the log is longer than the journal");
        CTuError err = ReadLogBlock(next);
        if (err.IsError()) return err;
        if (Be32(b) != kJournalMagic || Be32(b + 8) != sequence) break;  // end of the log
        const uint32_t blockType = Be32(b + 4);
        Advance(next);
        if (blockType == kCommitBlock) {
            ++sequence;
            continue;
        }
        // Revokes only hold back older copies from a replay; every copy is
        // counted anyway (see the header).
        if (blockType == kRevokeBlock) continue;
        if (blockType != kDescriptorBlock) break;
        if ((csum2 || csum3) &&
            Crc32cSkipping(csumSeed_, b, fs_->blocksize, fs_->blocksize - kTailBytes) !=
                Be32(b + fs_->blocksize - kTailBytes))
            return Corrupt(FX_HERE, "a descriptor block in the log fails its checksum");

        // Logged copies are read into block_; keep the descriptor's tags.
        std::memcpy(descriptor_.data(), b, fs_->blocksize);
        size_t off = kHeaderBytes;
        while (off + tagBytes <= tagArea) {
            const unsigned char* tag = descriptor_.data() + off;
            blk64_t home = Be32(tag);
            if (wide) home |= static_cast<blk64_t>(Be32(tag + 8)) << 32;
            const uint32_t flags = Be16(tag + 6);
            off += tagBytes;
            if (!(flags & kTagSameUuid)) off += kUuidBytes;

            const blk64_t dataBlock = next;
            if (budget-- == 0) return Corrupt(FX_HERE, "the log is longer than the journal");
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

CTuError JournalWalker::Run() {
    CTuError err = ReadSuperblock();
    if (err.IsError()) return err;
    err = MarkOwnBlocks();
    if (err.IsError()) return err;
    if (start_ == 0) return CTuError();  // everything already written home
    return Scan();
}

}  // namespace

CTuError ExtJournalMarkLoggedBitmaps(ext2_filsys fs, const std::function<void(blk64_t, blk64_t)>& markUsed) {
    JournalWalker walker(fs, markUsed);
    return walker.Run();
}
