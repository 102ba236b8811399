// XFS (v4 and v5/CRC), read by hand from the on-disk format.
//
// Used is everything that the free-space B+tree by block number of each
// allocation group does not list as free: AG headers, free-list blocks,
// B+tree blocks, inodes, data and the internal log all come out used. Every
// block read is verified (magic, level, record counts, bounds, and on v5
// the CRC, UUID, owner and disk address); anything that does not verify
// fails the parser, so that the caller sends the whole device.
//
// Refused (whole device): a log that is not clean (a snapshot of a mounted
// or crashed XFS: allocations only the log knows about would look free),
// an external log (its state cannot be checked), a realtime section, a
// file system still being made (sb_inprogress) or marked as needing
// repair, incompatible features this parser does not know, and a file
// system larger than its device.
#pragma once

#include <string>

#include "platform/fs/FsBlockReader.h"
#include "platform/fs/FsParser.h"

bool XfsParserMatches(const FsDevice& device);
FsParser* XfsParserOpen(const FsDevice& device, CTuError* err);

class XfsParser : public FsParser {
public:
    struct Geometry {
        unsigned blockSize = 0;
        unsigned sectSize = 0;
        unsigned long long dblocks = 0;
        unsigned agBlocks = 0;
        unsigned agCount = 0;
        unsigned agBlkLog = 0;
        unsigned long long logStart = 0;  // linear block number
        unsigned logBlocks = 0;
        bool crc = false;
        bool logV2 = false;
        unsigned char uuid[16] = {};      // sb_uuid (log records carry it)
        unsigned char metaUuid[16] = {};  // what metadata blocks carry
    };

    ~XfsParser() override;
    CTuError getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) override;
    const char* name() const override { return "xfs"; }

private:
    friend FsParser* XfsParserOpen(const FsDevice& device, CTuError* err);
    XfsParser() = default;

    FsBlockReader reader_;
    Geometry geo_;
};
