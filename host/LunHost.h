// The host side of a backup into a LUN file.
//
// LunHost receives the volume's directory and file stream from the front
// end: it creates the destination folder and its single entry, sizes the
// LUN (sparse) at the announced size, and in SendFileData hands the
// configured volume reader a LunSender and runs the transfer. LunSender
// writes each extent at its offset with pwrite (nothing allocated per
// extent); at a restart point it makes the LUN durable (fdatasync), records
// the next checkpoint number in the job marker (durably) and only then
// advances the checkpoint (see DestState.h for why).
//
// One thread. The host outlives the reader, which owns (and deletes) the
// sender; the sender only points back at the host.
#pragma once

#include <string>
#include <vector>

#include "host/DestState.h"
#include "host/Progress.h"
#include "platform/REVUHostInterface.h"
#include "revu/REVUTransferStats.h"

class REVUVolumeReader;

namespace host {

// Hooks for the end-to-end tests (hidden options of revu backup).
struct TestHooks {
    unsigned sendDelayUs = 0;       // sleep after every extent
    long long killAfter = 0;        // SIGKILL ourselves after this many extents
    long long restartEvery = 0;     // also make a restart point every N extents
    std::string traceFile;          // append one line per extent written
    std::string stallFile;          // before an extent, wait while this file exists
                                    // (creating <stallFile>.waiting first)
};

struct LunHostConfig {
    DestPaths paths{"."};
    std::string filer;
    std::string qtree;
    std::string clientSourcePath;
    bool progress = false;
    TestHooks hooks;
    JobMarker* marker = nullptr;  // updated at restart points; may be null
};

class LunHost : public REVUHostInterface {
public:
    explicit LunHost(LunHostConfig config);
    ~LunHost() override;

    CTuError SendDirStart(const struct stat64* root) override;
    CTuError AddDirEntry(std::string name, int flags) override;
    CTuError SendDirEnd() override;
    CTuError SendFileStart(long long size, int flags) override;
    CTuError SendFileData(REVUVolumeReader* reader, bool useDriverExtents, std::vector<unsigned long>& driverExtents,
                          unsigned long driverExtentSize) override;
    CTuError SendFileEnd() override;

    // The sender's side.
    CTuError WriteExtent(long long length, long long offset, const void* data, int* checkpoint, bool flag);

    // What happened.
    bool ranTransfer() const { return ranTransfer_; }
    bool haveStats() const { return haveStats_; }
    const REVUTransferStats& stats() const { return stats_; }
    double transferSeconds() const { return seconds_; }
    long long lunSize() const { return lunSize_; }
    long long restartPoints() const { return restartPoints_; }
    // LUN and checksum database were made durable at the end of the
    // transfer (whether it succeeded or not).
    bool durable() const { return durable_; }
    const std::string& dbPath() const { return dbPath_; }
    void FinishProgress() { progress_.Finish(); }

private:
    CTuError RestartPoint(int* checkpoint);
    CTuError MakeDurable();

    LunHostConfig config_;
    int fd_ = -1;
    long long lunSize_ = 0;
    Progress progress_;
    long long extentsWritten_ = 0;
    long long restartPoints_ = 0;
    int traceFd_ = -1;
    bool ranTransfer_ = false;
    bool haveStats_ = false;
    REVUTransferStats stats_;
    double seconds_ = 0;
    bool durable_ = false;
    std::string dbPath_;
};

// The sender stored in the volume reader: forwards every extent to its host.
class LunSender : public REVUSenderInterface {
public:
    explicit LunSender(LunHost* host) : host_(host) {}
    CTuError SendExtent(long long length, long long offset, const void* data, int* checkpoint,
                        bool checkpointFlag) override {
        return host_->WriteExtent(length, offset, data, checkpoint, checkpointFlag);
    }

private:
    LunHost* host_;
};

// Checks an entry name from the library: one plain path component.
bool SafeEntryName(const std::string& name);

// Writes the part of an extent that lies inside a file of fileSize bytes.
// An extent reaching past the end may only carry zeros there (the zero
// fill of a short last extent); data past the end is an error.
CTuError ClipToSize(long long length, long long offset, const void* data, long long fileSize, size_t* inside);

}  // namespace host
