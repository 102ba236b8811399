// NTFS, read by hand: the boot sector, the MFT records of $MFT, $LogFile,
// $Volume and $Bitmap, and the cluster bitmap itself ($Bitmap's data, bit i
// = cluster i).
//
// Every MFT record read is checked (magic, update-sequence fixups, record
// number, attribute bounds) and every runlist is decoded with its runs
// checked against the volume (no zero-length, sparse or out-of-range runs
// where data must be). Anything that does not add up fails the parser, so
// that the caller sends the whole device.
//
// Refused (whole device): a volume marked dirty in $Volume, a $LogFile
// whose restart area is not clean (Windows crashed, was hibernated or the
// volume is still mounted there: the log may hold allocations the bitmap
// does not show yet), a $Bitmap spread over attribute-list extents, and a
// volume larger than its device. The backup boot sector, in the sector
// after the last cluster, and anything past the volume count as used.
#pragma once

#include <string>
#include <vector>

#include "platform/fs/FsBlockReader.h"
#include "platform/fs/FsParser.h"

bool NtfsParserMatches(const FsDevice& device);
FsParser* NtfsParserOpen(const FsDevice& device, CTuError* err);

class NtfsParser : public FsParser {
public:
    struct Run {
        long long vcn;
        long long lcn;  // -1: sparse
        long long length;
    };
    // An unnamed attribute's value: resident bytes or a runlist.
    struct Value {
        bool resident = false;
        std::vector<unsigned char> bytes;
        std::vector<Run> runs;
        unsigned long long dataSize = 0;
        unsigned long long initializedSize = 0;
    };

    ~NtfsParser() override;
    CTuError getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) override;
    const char* name() const override { return "ntfs"; }

private:
    friend FsParser* NtfsParserOpen(const FsDevice& device, CTuError* err);
    NtfsParser() = default;

    CTuError ReadRecord(unsigned long long number, std::vector<unsigned char>* record);
    CTuError FindValue(const std::vector<unsigned char>& record, unsigned long long number, uint32_t type, Value* value);
    CTuError ReadValue(const Value& value, unsigned long long offset, void* buffer, size_t len);
    CTuError CheckClean();

    FsBlockReader reader_;
    unsigned sectorSize_ = 0;
    unsigned long long clusterSize_ = 0;
    unsigned long long clusters_ = 0;
    unsigned recordSize_ = 0;
    unsigned long long mftLcn_ = 0;
    std::vector<Run> mftRuns_;
};
