// What the last transfer of a volume reader did, for hosts that report it
// (the reader's own field layout is fixed, so this lives beside it).
#pragma once

#include <string>

#include "platform/RevuExport.h"

class REVUVolumeReader;

struct REVUTransferStats {
    long long extentCount = 0;  // extents of the volume (0 when unknown)
    long long extentsVisited = 0;
    long long sent = 0;     // handed to the sender (or would have been)
    long long skipped = 0;  // recorded without sending
    long long used = 0;     // marked used by the file system's bitmap
    long long bytesRead = 0;
    long long bytesSent = 0;
    unsigned int extentSize = 0;
    bool full = false;         // a full transfer
    bool wholeDevice = false;  // no used-block bitmap: every extent was read
    bool driverPass = false;   // followed a driver's dirty-extent list
    bool completed = false;
    // With wholeDevice: why there was no used-block map ("no file system
    // was recognised on ...", a dirty log, a journal that could not be
    // parsed, damaged metadata), for the summary an admin reads when a job
    // is larger than expected. Empty when the reader gave no reason.
    char wholeDeviceReason[512] = {};
};

// The statistics of the last transfer run on reader; false when it ran none.
REVU_EXPORT bool REVUGetTransferStats(const REVUVolumeReader* reader, REVUTransferStats* stats);
// Internal: records and forgets a reader's statistics.
void REVUSetTransferStats(const REVUVolumeReader* reader, const REVUTransferStats& stats);
void REVUForgetTransferStats(const REVUVolumeReader* reader);
// Internal: why reader learnt its geometry without a used-block map (empty
// when it has a map). Kept until the reader is destroyed or says again.
void REVUSetWholeDeviceReason(const REVUVolumeReader* reader, const std::string& reason);
std::string REVUWholeDeviceReason(const REVUVolumeReader* reader);
