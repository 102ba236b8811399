/*
 * Reads a snapshot device opened by the constructor, one extent per read call into the caller's
 * buffer. nextExtent records where the file position stands, so consecutive extents need no seek.
 * The disk-label queries report nothing.
 */
#include "revu/unix/REVUSnapReaderUnix.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/EvDebug.h"

namespace {
// Built on first use and shared by every reader.
EvDebug& ReaderLog() {
    static EvDebug log;
    return log;
}
}  // namespace

REVUSnapReaderUnix::REVUSnapReaderUnix(const std::string& snapDevice_, const std::string& volumeID_,
                                       int extentSize_, CTuError& err, long long jobId_)
    : REVUSnapReader(snapDevice_, volumeID_, extentSize_, err, jobId_) {
    CTuError openErr = device.Open(snapDevice, 0, 0666);
    if (openErr.IsError()) {
        // The failure is returned through err, not thrown, so the caller must test err before
        // reading.
        openErr.Push(FX_HERE, "Couldn't open snap device %s", snapDevice.c_str());
        err = openErr;
    }
}

REVUSnapReaderUnix::~REVUSnapReaderUnix() { device.Close(); }

CTuError REVUSnapReaderUnix::readExtent(long long extent, void* buffer, bool* endOfDevice) {
    // A size or extent that would make the byte offset meaningless (or
    // overflow it), or nowhere to put the data.
    if (extentSize <= 0 || !buffer || extent < 0 || extent > LLONG_MAX / extentSize)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Couldn't read extent %lld from snap %s", extent,
                                       snapDevice.c_str());
    if (extent != nextExtent) {
        CTuError seekErr = device.Seek(extent * static_cast<long long>(extentSize), 0, nullptr);
        if (seekErr.IsError()) return seekErr.Push(FX_HERE, "Couldn't seek to checksum for extent %lld", extent);
    }
    // Cleared before the read, so a failed read, which may leave the position anywhere, makes the
    // next call seek.
    nextExtent = -1;
    const unsigned int want = static_cast<unsigned int>(extentSize);
    unsigned int got = 0;
    CTuError readErr = device.Read(buffer, want, &got);
    if (readErr.IsError())
        return readErr.Push(FX_HERE, "Couldn't read extent %lld from snap %s", extent, snapDevice.c_str());
    // Only a read of zero bytes marks the end of the device. A short read is padded instead: with
    // extentSize 4096 and 1000 bytes left, got is 1000 and the last 3096 bytes are zeroed.
    if (got == 0 && endOfDevice) *endOfDevice = true;
    if (got < want) std::memset(static_cast<char*>(buffer) + got, 0, want - got);
    nextExtent = extent + 1;
    return CTuError::Success();
}

CTuError REVUSnapReaderUnix::getDiskSignature(char*& data, int& length, unsigned long long /*volumeSize*/) {
    data = nullptr;
    length = 0;
    return CTuError::Success();
}

CTuError REVUSnapReaderUnix::getDiskSignature(EFI::YM_Header*& label, unsigned long long volumeSize) {
    label = nullptr;
    ReaderLog().DebugLvl("REVUSnapReaderUnix::getDiskSignature", 0, static_cast<unsigned long long>(jobId),
                         "Volume Size %lld, Block size %d", static_cast<long long>(volumeSize), 512);
    return CTuError::Success();
}
