// FAT12, FAT16 and FAT32, read by hand from the boot sector and the FAT.
//
// Used: the reserved sectors, every FAT copy, the FAT12/16 root directory,
// every cluster whose FAT entry is not zero (bad-cluster marks included),
// sectors past the last whole cluster and anything past the volume. Every
// BPB field is checked before it is used in arithmetic, and the FAT must
// begin with the media byte.
//
// Refused (whole device): a volume marked dirty (the boot sector's state
// bit, which Linux sets while the volume is mounted, or a cleared
// clean-shutdown bit in FAT entry 1), a BPB whose layout and cluster count
// disagree on the FAT type, and a volume larger than its device.
#pragma once

#include <string>

#include "platform/fs/FsBlockReader.h"
#include "platform/fs/FsParser.h"

bool FatParserMatches(const FsDevice& device);
FsParser* FatParserOpen(const FsDevice& device, CTuError* err);

class FatParser : public FsParser {
public:
    struct Geometry {
        unsigned bytesPerSector = 0;
        unsigned sectorsPerCluster = 0;
        unsigned long long reservedSectors = 0;
        unsigned fatCount = 0;
        unsigned long long fatSectors = 0;
        unsigned long long totalSectors = 0;
        unsigned long long firstDataSector = 0;
        unsigned long long clusters = 0;  // data clusters, numbered from 2
        unsigned activeFat = 0;
        int bits = 0;                     // 12, 16 or 32
        unsigned char media = 0;
    };

    ~FatParser() override;
    CTuError getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) override;
    const char* name() const override { return name_; }

private:
    friend FsParser* FatParserOpen(const FsDevice& device, CTuError* err);
    FatParser() = default;

    FsBlockReader reader_;
    Geometry geo_;
    const char* name_ = "fat";
};
