// The Linux snapshot reader: a block device or an image file, opened
// read-only through CTuFile and read one extent per read call, straight
// into the caller's buffer. A sequential pass seeks at most once. It offers
// no disk label, so on Linux the volume's data start at byte 0 of the LUN.
#pragma once

#include "platform/CTuFile.h"
#include "revu/unix/REVUSnapReader.h"

class REVU_EXPORT REVUSnapReaderUnix : public REVUSnapReader {
public:
    // Opens snapDevice read-only. On failure err says so ("Couldn't open
    // snap device %s" on the open's error); the object is still complete
    // and the caller deletes it without reading.
    REVUSnapReaderUnix(const std::string& snapDevice, const std::string& volumeID, int extentSize, CTuError& err,
                       long long jobId);
    ~REVUSnapReaderUnix() override;

    CTuError readExtent(long long extent, void* buffer, bool* endOfDevice) override;
    CTuError getDiskSignature(char*& data, int& length, unsigned long long volumeSize) override;
    CTuError getDiskSignature(EFI::YM_Header*& label, unsigned long long volumeSize) override;

    CTuFile device;
};
