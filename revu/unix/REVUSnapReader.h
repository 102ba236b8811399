// The snapshot reader: reads a volume's data from its snapshot device one
// extent at a time, and answers the disk casing's questions about the
// source disk's label.
//
// A sync (or checksum tool) creates one on the heap for one pass and
// deletes it through the virtual destructor on every exit. One thread;
// nothing is locked.
#pragma once

#include <string>

#include "platform/CTuError.h"
#include "platform/RevuExport.h"

namespace EFI {
class YM_Header;
}

// The kinds of disk label the disk casing acts on. The short names are
// kept beside the prefixed ones for callers that use either.
enum YM_DiskType {
    YM_DISK_MBR = 0,
    YM_DISK_GPT = 1,
    MBR = YM_DISK_MBR,
    GPT = YM_DISK_GPT,
};

class REVU_EXPORT REVUSnapReader {
public:
    // Stores the five values; next extent 0; err is set to success.
    REVUSnapReader(const std::string& snapDevice, const std::string& volumeID, int extentSize, CTuError& err,
                   long long jobId);
    virtual ~REVUSnapReader();

    // Reads extent `extent` (extentSize bytes at extent x extentSize) into
    // buffer, which holds at least extentSize bytes. Bytes beyond the end
    // of the device read as zeros; *endOfDevice is set to true (never to
    // false) when the device has no byte at the extent's start.
    virtual CTuError readExtent(long long extent, void* buffer, bool* endOfDevice) = 0;
    // The source disk's MBR signature: data from new[] (the caller
    // releases it with delete[]) and its length; null and 0 when there is
    // none.
    virtual CTuError getDiskSignature(char*& data, int& length, unsigned long long volumeSize);
    // The source disk's GPT label, allocated with new and owned by the
    // caller; null when there is none.
    virtual CTuError getDiskSignature(EFI::YM_Header*& label, unsigned long long volumeSize);
    // The kind of label to build around the volume.
    virtual CTuError getDiskType(YM_DiskType& type);

    std::string snapDevice;
    // The extent at which the device's file position stands (a read of it
    // needs no seek); -1 while a read is under way or after one failed.
    long long nextExtent;
    int extentSize;
    std::string volumeID;
    long long jobId;
};
