// What the host implements so that the replicated LUN can leave the
// library: the directory and file stream (REVUHostInterface) and the
// extents themselves (REVUSenderInterface). Every operation returns a
// CTuError; an error makes the calling step fail.
#pragma once

#define _LARGEFILE64_SOURCE 1
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/CTuError.h"
#include "platform/RevuExport.h"

class REVUVolumeReader;

class REVU_EXPORT REVUHostInterface {
public:
    // The status of the snapshot root, before the single entry.
    virtual CTuError SendDirStart(const struct stat64* root) = 0;
    // One entry: its name ("lun") and a second argument, always 0.
    virtual CTuError AddDirEntry(std::string name, int flags) = 0;
    virtual CTuError SendDirEnd() = 0;
    // Kept for the slot order of the agent's interface; never called here.
    virtual CTuError SendDirEntryAttributes() { return CTuError(); }
    // The LUN size in bytes (0 when no data is read) and a second
    // argument, always 1.
    virtual CTuError SendFileStart(long long size, int flags) = 0;
    // The host stores its REVUSenderInterface in reader->sender and runs
    // reader->sync() or reader->syncWithDriverBitmap(). The reader belongs
    // to the caller and is destroyed after this returns.
    virtual CTuError SendFileData(REVUVolumeReader* reader, bool useDriverExtents,
                                  std::vector<unsigned long>& driverExtents, unsigned long driverExtentSize) = 0;
    virtual CTuError SendFileEnd() = 0;
    virtual ~REVUHostInterface() = default;
};

class REVU_EXPORT REVUSenderInterface {
public:
    // Kept for the slot order of the agent's interface; never called here.
    virtual CTuError SendStart() { return CTuError(); }
    virtual CTuError SendEnd() { return CTuError(); }
    // Delivers length bytes at byte offset of the LUN. The sender may
    // advance *checkpoint; checkpointFlag asks for a restart point (make
    // everything sent so far durable).
    virtual CTuError SendExtent(long long length, long long offset, const void* data, int* checkpoint,
                                bool checkpointFlag) = 0;
    virtual ~REVUSenderInterface() = default;
};
