#include "platform/fs/ExtParser.h"

#include <ext2fs/ext2fs.h>
#include <et/com_err.h>

#include <cerrno>
#include <cstring>

#include "platform/EvDebug.h"
#include "platform/fs/ExtJournal.h"

namespace {

void EnsureErrorTable() {
    static const bool done = (initialize_ext2_error_table(), true);
    (void)done;
}

// libext2fs returns either an errno value or one of its own codes; keep
// errno values, give the library's codes the nearest errno. Never ENOSYS:
// that number is reserved for "no known file system".
int ErrNoOf(errcode_t code) {
    if (code > 0 && code < 4096) return code == ENOSYS ? EIO : static_cast<int>(code);
    switch (code) {
        case EXT2_ET_SHORT_READ:
        case EXT2_ET_SHORT_WRITE:
            return EIO;
        case EXT2_ET_NO_MEMORY:
            return ENOMEM;
        case EXT2_ET_UNSUPP_FEATURE:
        case EXT2_ET_RO_UNSUPP_FEATURE:
        case EXT2_ET_EXTERNAL_JOURNAL_NOSUPP:
        case EXT2_ET_UNIMPLEMENTED:
            return EOPNOTSUPP;
        default:
            return EUCLEAN;  // the metadata do not add up
    }
}

CTuError ExtError(const FXCodeLocation& loc, errcode_t code, const char* what, const std::string& path) {
    EnsureErrorTable();
    return FXErrorUtil::ErrorErrNo(loc, ErrNoOf(code), "%s %s: %s", what, path.c_str(), error_message(code));
}

// (The feature tests of ext2_fs.h take non-const pointers, hence the
// non-const superblock references here and below.)
unsigned long long BlocksCount(ext2_super_block& sb) {
    unsigned long long n = sb.s_blocks_count;
    if (ext2fs_has_feature_64bit(&sb)) n |= static_cast<unsigned long long>(sb.s_blocks_count_hi) << 32;
    return n;
}

// Checks on the raw superblock that keep libext2fs from sizing its tables
// by a hostile block count: the file system must fit in its device.
CTuError CheckGeometry(ext2_super_block& sb, const std::string& path, unsigned long long deviceSize) {
    if (ext2fs_has_feature_journal_dev(&sb))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOPNOTSUPP, "%s is an external journal device, not a file system",
                                       path.c_str());
    if (sb.s_log_block_size > EXT2_MAX_BLOCK_LOG_SIZE - EXT2_MIN_BLOCK_LOG_SIZE)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "Bad block size (log %u) in the superblock of %s",
                                       sb.s_log_block_size, path.c_str());
    const unsigned long long blockSize = 1024ull << sb.s_log_block_size;
    const unsigned long long blocks = BlocksCount(sb);
    if (blocks == 0 || sb.s_blocks_per_group == 0 || sb.s_first_data_block >= blocks)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "Bad block counts in the superblock of %s", path.c_str());
    if (blocks > deviceSize / blockSize)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN,
                                       "The file system on %s has %llu blocks of %llu bytes but the device only "
                                       "%llu bytes (truncated?)",
                                       path.c_str(), blocks, blockSize, deviceSize);
    return CTuError();
}

const char* KindOf(ext2_super_block& sb) {
    const bool ext4 = ext2fs_has_feature_extents(&sb) || ext2fs_has_feature_64bit(&sb) ||
                      ext2fs_has_feature_flex_bg(&sb) || ext2fs_has_feature_bigalloc(&sb) ||
                      ext2fs_has_feature_metadata_csum(&sb) || ext2fs_has_feature_gdt_csum(&sb) ||
                      ext2fs_has_feature_huge_file(&sb) || ext2fs_has_feature_inline_data(&sb);
    if (ext4) return "ext4";
    return ext2fs_has_feature_journal(&sb) ? "ext3" : "ext2";
}

void CloseFs(ext2_filsys fs) {
    if (!fs) return;
    // Opened read-only: nothing may be written back on close.
    fs->flags &= ~(EXT2_FLAG_DIRTY | EXT2_FLAG_BB_DIRTY | EXT2_FLAG_IB_DIRTY | EXT2_FLAG_CHANGED);
    ext2fs_close_free(&fs);
}

}  // namespace

bool ExtParserMatches(const FsDevice& device) {
    if (device.headLength < SUPERBLOCK_OFFSET + SUPERBLOCK_SIZE) return false;
    ext2_super_block sb;
    std::memcpy(&sb, device.head + SUPERBLOCK_OFFSET, sizeof sb);
    return sb.s_magic == EXT2_SUPER_MAGIC;
}

FsParser* ExtParserOpen(const FsDevice& device, CTuError* err) {
    CTuError local;
    CTuError& result = err ? *err : local;
    result = CTuError();
    if (device.headLength < SUPERBLOCK_OFFSET + SUPERBLOCK_SIZE) {
        result = FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "%s is too small for an ext superblock", device.path.c_str());
        return nullptr;
    }
    ext2_super_block raw;
    std::memcpy(&raw, device.head + SUPERBLOCK_OFFSET, sizeof raw);
    result = CheckGeometry(raw, device.path, device.size);
    if (result.IsError()) return nullptr;

    ext2_filsys fs = nullptr;
    // Read-only on purpose: a snapshot must never be written to.
    errcode_t rc = ext2fs_open2(device.path.c_str(), nullptr, EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs);
    if (rc) {
        result = ExtError(FX_HERE, rc, "Couldn't open the ext file system on", device.path);
        return nullptr;
    }
    // The superblock may have changed since the probe read it (a live
    // volume); check what the library actually uses.
    result = CheckGeometry(*fs->super, device.path, device.size);
    if (result.IsError()) {
        CloseFs(fs);
        return nullptr;
    }
    if (fs->super->s_state & EXT2_ERROR_FS) {
        result = FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN,
                                         "The ext file system on %s has recorded errors; its bitmaps are not trusted",
                                         device.path.c_str());
        CloseFs(fs);
        return nullptr;
    }
    if (ext2fs_has_group_desc_csum(fs)) {
        for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
            if (!ext2fs_group_desc_csum_verify(fs, g)) {
                result = FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN, "Group descriptor %u of %s fails its checksum",
                                                 g, device.path.c_str());
                CloseFs(fs);
                return nullptr;
            }
        }
    }
    // A tree of runs instead of one bit per block: memory follows how
    // fragmented the map is, not how large the volume is.
    fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    rc = ext2fs_check_desc(fs);
    if (rc) {
        result = ExtError(FX_HERE, rc, "Corrupt group descriptors on", device.path);
        CloseFs(fs);
        return nullptr;
    }
    return new ExtParser(fs, device);
}

ExtParser::ExtParser(struct_ext2_filsys* fs, const FsDevice& device)
    : fs_(fs), path_(device.path), deviceSize_(device.size), name_(KindOf(*fs->super)) {}

ExtParser::~ExtParser() { CloseFs(fs_); }

CTuError ExtParser::getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) {
    if (bitmap) *bitmap = nullptr;
    if (extentCount) *extentCount = 0;
    if (!bitmap || !extentCount)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "getExtentBitmap needs somewhere to put its results");
    ext2_filsys fs = fs_;
    if (!fs->block_map) {
        errcode_t rc = ext2fs_read_block_bitmap(fs);
        if (rc) return ExtError(FX_HERE, rc, "Couldn't read the block bitmap of", path_);
    }
    FsExtentMap map;
    CTuError err = map.Create(deviceSize_, extentSize);
    if (err.IsError()) return err;

    const unsigned long long blockSize = fs->blocksize;
    const blk64_t firstData = fs->super->s_first_data_block;
    const blk64_t blocks = ext2fs_blocks_count(fs->super);
    // The boot block of a 1 KiB-block file system belongs to no group.
    map.MarkBytes(0, firstData * blockSize);

    // Whole runs at a time: the map is a tree of runs, and a fresh volume
    // has a few hundred of them per terabyte.
    const blk64_t last = blocks - 1;
    blk64_t start = firstData;
    while (start <= last) {
        blk64_t used = 0;
        errcode_t rc = ext2fs_find_first_set_block_bitmap2(fs->block_map, start, last, &used);
        if (rc == ENOENT) break;
        if (rc) return ExtError(FX_HERE, rc, "Couldn't walk the block bitmap of", path_);
        if (used < start) used = start;
        blk64_t freeBlock = 0;
        rc = ext2fs_find_first_zero_block_bitmap2(fs->block_map, used, last, &freeBlock);
        if (rc == ENOENT)
            freeBlock = blocks;
        else if (rc)
            return ExtError(FX_HERE, rc, "Couldn't walk the block bitmap of", path_);
        if (freeBlock <= used) freeBlock = used + 1;  // always make progress
        if (freeBlock > blocks) freeBlock = blocks;
        map.MarkBytes(used * blockSize, freeBlock * blockSize);
        start = freeBlock;
    }
    // Whatever lies beyond the file system is not ours to judge.
    map.MarkBytes(blocks * blockSize, deviceSize_);

    if (ext2fs_has_feature_journal_needs_recovery(fs->super)) {
        err = ExtJournalMarkLoggedBitmaps(fs, [&map, blockSize](blk64_t first, blk64_t end) {
            map.MarkBytes(first * blockSize, end * blockSize);
        });
        if (err.IsError()) {
            const std::string why = err.Message();
            err.Push(FX_HERE, "The %s journal of %s needs recovery and could not be parsed", name_, path_.c_str());
            // Said once here, where the reason is known; the caller sends
            // the whole device.
            EvDebug log;
            log.DebugLvl("ExtParser::getExtentBitmap", 1, 0, "%s: %s: the whole device is sent",
                         err.Message().c_str(), why.c_str());
            return err;
        }
    }
    *bitmap = map.Release(extentCount);
    return CTuError();
}
