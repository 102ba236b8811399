// ext2, ext3 and ext4, read through e2fsprogs' libext2fs.
//
// The device is opened read-only (never EXT2_FLAG_RW) and the used-block
// map is the library's (which includes the metadata of block groups whose
// bitmaps were never initialised). Anything the parser cannot trust makes
// it fail, so that the caller sends the whole device:
//   - superblock, group-descriptor or block-bitmap checksum errors,
//     group descriptors pointing outside the file system or overlapping,
//   - a file system larger than its device (truncated image),
//   - an external journal device, or a file system that needs journal
//     recovery while its journal is on another device, uses fast commits,
//     or cannot be read.
// A file system that needs recovery (a snapshot of a mounted volume) has
// blocks that only its journal knows to be used: the journal's own blocks
// and every block-bitmap block logged in it are added to the map (see
// ExtJournal.h). A journal that cannot be followed with confidence fails
// the parser with the reason, logged once.
#pragma once

#include <string>

#include "platform/fs/FsParser.h"

struct struct_ext2_filsys;

bool ExtParserMatches(const FsDevice& device);
FsParser* ExtParserOpen(const FsDevice& device, CTuError* err);

class ExtParser : public FsParser {
public:
    ~ExtParser() override;
    CTuError getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) override;
    const char* name() const override { return name_; }

private:
    friend FsParser* ExtParserOpen(const FsDevice& device, CTuError* err);
    ExtParser(struct_ext2_filsys* fs, const FsDevice& device);

    struct_ext2_filsys* fs_;
    std::string path_;
    unsigned long long deviceSize_;
    const char* name_;
};
