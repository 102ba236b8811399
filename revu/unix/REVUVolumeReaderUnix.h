// The Linux volume reader: the device geometry of a sync (how many extents
// the snapshot has, which of them hold file-system data) and the factory
// that hands it out.
//
// Geometry is learnt from the file-system parser (FsParser); a device
// without a known or trustworthy file system is sent whole, with its
// extent count taken from its size. The reader then remembers why
// (REVUWholeDeviceReason in REVUTransferStats.h), so that the transfer's
// summary can tell an admin why the job was as large as the device.
//
// Bitmap ownership: the reader keeps the bitmap it has learnt and hands
// every getBitmap caller a copy of its own, which the caller releases with
// free. A later getBitmap at the same extent size copies the kept bitmap
// again without asking the parser; when the extent size in force differs
// from the one the geometry was learnt at, the geometry is learnt again.
//
// One thread; nothing is locked.
#pragma once

#include <string>

#include "platform/EvDebug.h"
#include "platform/RevuExport.h"
#include "revu/REVUVolumeReader.h"

// The size in bytes of a block device, rounded down to whole device
// blocks, or of a regular file (an image), whose size is taken as it is.
// Failures are logged to log and give false.
REVU_EXPORT bool GetDeviceSize(std::string device, unsigned long long* size, EvDebug& log);

class REVU_EXPORT REVUVolumeReaderUnix : public REVUVolumeReader {
public:
    REVUVolumeReaderUnix();

    void* getBitmap(long long& extentCount, CTuError& err) override;
    // Whether the extent holds file-system data. A null bitmap means every
    // extent does. Once the extent count is known, an extent at or beyond
    // it is not used (the bitmap has no bit for it).
    bool testBitmap(long long extent, void* bitmap, CTuError& err) override;
    // Appends the bitmap (every byte, a last partial one included) to the
    // file pathPrefix + "BMP".
    bool DumpBitmap(void* bitmap, char* pathPrefix, CTuError& err) override;
    bool getDeviceSizeBlockSize(long long& extentCount, long long& sizeInBytes, CTuError& err) override;
    ~REVUVolumeReaderUnix() override;

    // Learns the geometry for the extent size in force, unless it already
    // has it.
    bool Init(CTuError& err);

    // Number of extents of the volume; 0 until learnt.
    long long deviceExtents;
    // The learnt used-extent bitmap (the reader's own; callers get copies),
    // null when every extent is used.
    void* extentBitmap;
    // The extent size the geometry above was learnt at.
    unsigned int learntExtentSize;

private:
    void DropGeometry();
    // Remembers that the snapshot cannot be mapped at any extent size.
    void KeepVerdict(const CTuError& err, const std::string& reason);

    // Why the learnt geometry is the whole device, when that holds at any
    // extent size; empty otherwise.
    std::string unfitReason_;
    int unfitErrNo_ = 0;
};
