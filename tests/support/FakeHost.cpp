/*
 * Test doubles for the library's host and sender interfaces. RecordingHost appends each call as a
 * string to calls, then uses Result to fail operations named in failOn; SendFileData can hand
 * control to onFileData to drive the reader. LunFileSender numbers its calls from 1, records each
 * one, fails the selected ones before writing, and otherwise writes each extent into a LUN file at
 * its offset and advances the checkpoint.
 */
#include "support/FakeHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

CTuError RecordingHost::Result(const std::string& op) {
    // Fails with failErrNo and a message naming the operation; any operation not listed succeeds.
    if (std::find(failOn.begin(), failOn.end(), op) != failOn.end())
        return FXErrorUtil::ErrorErrNo(FX_HERE, failErrNo, "host %s failed", op.c_str());
    return CTuError();
}

CTuError RecordingHost::SendDirStart(const struct stat64* root) {
    calls.push_back("SendDirStart");
    // The root status is copied only when a pointer is given.
    if (root) rootStatus = *root;
    return Result("SendDirStart");
}

CTuError RecordingHost::AddDirEntry(std::string name, int flags) {
    calls.push_back("AddDirEntry(" + name + "," + std::to_string(flags) + ")");
    return Result("AddDirEntry");
}

CTuError RecordingHost::SendDirEnd() {
    calls.push_back("SendDirEnd");
    return Result("SendDirEnd");
}

CTuError RecordingHost::SendFileStart(long long size, int flags) {
    calls.push_back("SendFileStart(" + std::to_string(size) + "," + std::to_string(flags) + ")");
    fileSize = size;
    return Result("SendFileStart");
}

CTuError RecordingHost::SendFileData(REVUVolumeReader* reader, bool useDriverExtents,
                                     std::vector<unsigned long>& driverExtents, unsigned long driverExtentSize) {
    calls.push_back("SendFileData");
    CTuError err = Result("SendFileData");
    // An injected failure returns before onFileData, so the callback does not run.
    if (err.IsError()) return err;
    if (onFileData) return onFileData(reader, useDriverExtents, driverExtents, driverExtentSize);
    return CTuError();
}

CTuError RecordingHost::SendFileEnd() {
    calls.push_back("SendFileEnd");
    return Result("SendFileEnd");
}

LunFileSender::LunFileSender(const std::string& lunPath) {
    // An empty path leaves fd_ at -1, and extents are then only recorded, not written.
    if (!lunPath.empty()) fd_ = ::open(lunPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
}

LunFileSender::~LunFileSender() {
    if (fd_ >= 0) ::close(fd_);
}

CTuError LunFileSender::SendExtent(long long length, long long offset, const void* data, int* checkpoint,
                                   bool checkpointFlag) {
    ++callNo_;
    // The counter is raised first, so the first call is 1; every call is recorded, failing ones
    // included, with the checkpoint value as it was before this call.
    calls.push_back(Call{length, offset, checkpoint ? *checkpoint : 0, checkpointFlag});
    if (failAll || std::find(failCalls.begin(), failCalls.end(), callNo_) != failCalls.end())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "sender call %d failed", callNo_);
    if (fd_ >= 0) {
        ssize_t n = ::pwrite(fd_, data, static_cast<size_t>(length), static_cast<off_t>(offset));
        // A short write counts as failure, with EIO when errno is 0.
        if (n != length) return FXErrorUtil::ErrorErrNo(FX_HERE, errno ? errno : EIO, "LUN write failed");
    }
    // The checkpoint advances only after a successful call.
    if (checkpoint) *checkpoint += advanceCheckpointBy;
    return CTuError();
}
