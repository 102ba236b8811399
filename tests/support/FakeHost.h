// A host that records what the library sends, and a sender that writes
// extents into a LUN file at their offsets.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/REVUHostInterface.h"

class RecordingHost : public REVUHostInterface {
public:
    std::vector<std::string> calls;  // "SendDirStart", "AddDirEntry(lun,0)", ...
    long long fileSize = -1;
    struct stat64 rootStatus {};
    // Names of operations that fail (with error number failErrNo).
    std::vector<std::string> failOn;
    int failErrNo = 5;
    // Runs inside SendFileData (e.g. to drive the reader).
    std::function<CTuError(REVUVolumeReader*, bool, std::vector<unsigned long>&, unsigned long)> onFileData;

    CTuError SendDirStart(const struct stat64* root) override;
    CTuError AddDirEntry(std::string name, int flags) override;
    CTuError SendDirEnd() override;
    CTuError SendFileStart(long long size, int flags) override;
    CTuError SendFileData(REVUVolumeReader* reader, bool useDriverExtents, std::vector<unsigned long>& driverExtents,
                          unsigned long driverExtentSize) override;
    CTuError SendFileEnd() override;

private:
    CTuError Result(const std::string& op);
};

// Writes each extent into a file at its offset; records every call.
class LunFileSender : public REVUSenderInterface {
public:
    struct Call {
        long long length;
        long long offset;
        int checkpoint;
        bool flag;
    };
    explicit LunFileSender(const std::string& lunPath);
    ~LunFileSender() override;
    CTuError SendExtent(long long length, long long offset, const void* data, int* checkpoint,
                        bool checkpointFlag) override;

    std::vector<Call> calls;
    // Fail calls whose 1-based index is listed (every call when failAll).
    std::vector<int> failCalls;
    bool failAll = false;
    // Added to *checkpoint on every successful call.
    int advanceCheckpointBy = 0;

private:
    int fd_ = -1;
    int callNo_ = 0;
};
