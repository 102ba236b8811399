// exFAT, read by hand: the main boot region (checked against its boot
// checksum), the root directory and the allocation bitmap it names (bit 0 =
// cluster 2). The bitmap, not the FAT, is what says which clusters are
// allocated: files marked contiguous have no FAT chain at all.
//
// Used: the boot regions and FATs (everything before the cluster heap),
// every allocated cluster, anything after the last cluster and past the
// volume. Refused (whole device): a volume whose VolumeDirty flag is set
// (Linux sets it while the volume is mounted), a bitmap whose clusters are
// not one contiguous chain, and a volume larger than its device.
#pragma once

#include <string>

#include "platform/fs/FsBlockReader.h"
#include "platform/fs/FsParser.h"

bool ExfatParserMatches(const FsDevice& device);
FsParser* ExfatParserOpen(const FsDevice& device, CTuError* err);

class ExfatParser : public FsParser {
public:
    struct Geometry {
        unsigned sectorShift = 0;
        unsigned clusterShift = 0;  // bytes per cluster = 1 << clusterShift
        unsigned long long volumeSectors = 0;
        unsigned long long fatOffset = 0;     // sectors
        unsigned long long heapOffset = 0;    // sectors
        unsigned long long clusters = 0;
        unsigned long long rootCluster = 0;
        unsigned activeFat = 0;
        unsigned long long fatLength = 0;     // sectors
    };

    ~ExfatParser() override;
    CTuError getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) override;
    const char* name() const override { return "exfat"; }

private:
    friend FsParser* ExfatParserOpen(const FsDevice& device, CTuError* err);
    ExfatParser() = default;

    CTuError FatEntry(unsigned long long cluster, uint32_t* next);
    CTuError FindBitmap(unsigned long long* firstCluster, unsigned long long* length);

    FsBlockReader reader_;
    Geometry geo_;
};
