#include "revu/unix/REVUVolumeReaderUnix.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/CTuFile.h"
#include "platform/TuSys.h"
#include "platform/fs/FsParser.h"
#include "revu/REVUTransferStats.h"

bool GetDeviceSize(std::string device, unsigned long long* size, EvDebug& log) {
    static const char* const kLabel = "GetDeviceSize";
    if (!size) return false;
    // Read-only: snapshot devices often refuse to be opened for writing.
    int fd = TuSys().open(device.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        log.DebugLvl(kLabel, -1, 0, "open failed on %s. errno:%d", device.c_str(), errno);
        return false;
    }
    unsigned long long bytes = 0;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // An image file has no block-device ioctls; its size is its own.
        bytes = static_cast<unsigned long long>(st.st_size);
    } else {
        if (TuSys().ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            log.DebugLvl(kLabel, -1, 0,
                         " ioctl BLKGETSIZE64 failed for volume %s errorno=%d. falling back to BLKGETSIZE",
                         device.c_str(), errno);
            unsigned long sectors = 0;
            if (TuSys().ioctl(fd, BLKGETSIZE, &sectors) != 0) {
                log.DebugLvl(kLabel, -1, 0, " ioctl BLKGETSIZE failed for volume %s errorno=%d \n", device.c_str(),
                             errno);
                TuSys().close(fd);
                return false;
            }
            bytes = static_cast<unsigned long long>(sectors) * 512ULL;
        }
        int blockSize = 0;
        int rc = TuSys().ioctl(fd, BLKBSZGET, &blockSize);
        int e = errno;
        if (rc == 0 && blockSize <= 0) {
            rc = -1;  // no block size to round to: nothing sensible to report
            e = EINVAL;
        }
        if (rc != 0) {
            log.DebugLvl(kLabel, -1, 0, " ioctl BLKBSZGET failed for volume %s errorno=%d \n", device.c_str(), e);
            TuSys().close(fd);
            return false;
        }
        bytes -= bytes % static_cast<unsigned long long>(blockSize);
    }
    TuSys().close(fd);
    *size = bytes;
    log.Debug(kLabel, "Device:%s\tSize:%llu", device.c_str(), bytes);
    return true;
}

namespace {

// An error's frames as one sentence, newest first, without the blank ones
// and without a frame that only repeats the one before it.
std::string ReasonText(const CTuError& err) {
    std::string out;
    std::string previous;
    const auto& frames = err.Frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->text.find_first_not_of(" \t\r\n") == std::string::npos || it->text == previous) continue;
        if (!out.empty()) out += ": ";
        out += it->text;
        previous = it->text;
    }
    return out.empty() ? std::string("the file system could not be read") : out;
}

}  // namespace

REVUVolumeReader* REVUVolumeReader::getVolumeReader(int apptypeid) {
    std::printf("REVUVolumeReader::getVolumeReader : Apptypeid=%d", apptypeid);
    std::fflush(stdout);
    if (apptypeid == 106) return nullptr;
    return new (std::nothrow) REVUVolumeReaderUnix();
}

REVUVolumeReaderUnix::REVUVolumeReaderUnix()
    : REVUVolumeReader(), deviceExtents(0), extentBitmap(nullptr), learntExtentSize(0) {}

REVUVolumeReaderUnix::~REVUVolumeReaderUnix() { DropGeometry(); }

void REVUVolumeReaderUnix::KeepVerdict(const CTuError& err, const std::string& reason) {
    // Short of memory, or refused this extent size: another size may do.
    if (FXErrorUtil::IsErrNo(err, ENOMEM) || FXErrorUtil::IsErrNo(err, EINVAL)) return;
    unfitReason_ = reason;
    unfitErrNo_ = err.ErrNo();
}

void REVUVolumeReaderUnix::DropGeometry() {
    REVUSetWholeDeviceReason(this, std::string());
    unfitReason_.clear();
    unfitErrNo_ = 0;
    std::free(extentBitmap);
    extentBitmap = nullptr;
    deviceExtents = 0;
    learntExtentSize = 0;
}

bool REVUVolumeReaderUnix::Init(CTuError& err) {
    if (deviceExtents > 0 && learntExtentSize == extentSize) return true;
    // A snapshot found unfit for a map (no known file system, a dirty log,
    // a journal that cannot be followed, damaged metadata) stays unfit at
    // any extent size: the parser is not asked again, so its finding is
    // neither read twice (an XFS log check reads the whole log) nor logged
    // twice in one job.
    const bool knownUnfit = deviceExtents > 0 && !extentBitmap && !unfitReason_.empty();
    const std::string unfitReason = knownUnfit ? unfitReason_ : std::string();
    const int unfitErrNo = unfitErrNo_;
    // Learnt at another extent size: those counts and bits describe other
    // extents and must not be used.
    DropGeometry();
    if (!isPow2(extentSize)) {
        err = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Extent size must be a power of 2.");
        return false;
    }

    void* bitmap = nullptr;
    long long count = 0;
    bool haveMap = false;
    // Why the whole device is sent, for the transfer's summary.
    std::string reason;
    FsParser* parser = knownUnfit ? nullptr : FsParser::init(snapshotPath, &err);
    if (knownUnfit) {
        reason = unfitReason;
        err = FXErrorUtil::ErrorErrNo(FX_HERE, unfitErrNo, "%s", reason.c_str());
        KeepVerdict(err, reason);
    } else if (parser) {
        err = parser->getExtentBitmap(extentSize, &bitmap, &count);
        if (err.IsError()) {
            reason = ReasonText(err);
            KeepVerdict(err, reason);
            err.Push(FX_HERE, "%s", err.Message().c_str());
        } else if (count <= 0) {
            err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "The %s parser found no extents on %s", parser->name(),
                                          snapshotPath.c_str());
            reason = ReasonText(err);
            KeepVerdict(err, reason);
        } else {
            haveMap = true;
        }
        if (!haveMap) {
            std::free(bitmap);
            bitmap = nullptr;
        }
        delete parser;
    } else if (FXErrorUtil::IsErrNo(err, ENOSYS)) {
        reason = TuFormat("no file system was recognised on %s", snapshotPath.c_str());
        KeepVerdict(err, reason);
        err.Push(FX_HERE, "Couldn't find any known FS on %s", snapshotPath.c_str());
    } else {
        reason = ReasonText(err);
        KeepVerdict(err, reason);
        err.Push(FX_HERE, "%s", err.Message().c_str());
    }
    REVUSetWholeDeviceReason(this, haveMap ? std::string() : reason);

    if (!haveMap) {
        // No map to trust: the whole device is sent.
        unsigned long long size = 0;
        if (!GetDeviceSize(snapshotPath, &size, log)) {
            log.Debug("REVUVolumeReaderUnix::Init", "failed to get the device size of [%s]", snapshotPath.c_str());
            return false;
        }
        count = static_cast<long long>(size / extentSize + (size % extentSize ? 1 : 0));
        bitmap = nullptr;
        err = CTuError::Success();
    }
    deviceExtents = count;
    extentBitmap = bitmap;
    learntExtentSize = extentSize;
    return true;
}

void* REVUVolumeReaderUnix::getBitmap(long long& extentCount, CTuError& err) {
    if (!Init(err)) {
        extentCount = 0;
        return nullptr;
    }
    if (!extentBitmap) {
        extentCount = deviceExtents;
        return nullptr;
    }
    // Every caller frees what it gets, so each gets its own copy: handing
    // out the learnt bitmap itself would leave the reader holding a pointer
    // its first caller frees, and a second transfer on the same reader
    // would read freed memory and free it again.
    size_t bytes = static_cast<size_t>((deviceExtents + 7) / 8);
    void* copy = std::malloc(bytes ? bytes : 1);
    if (!copy) {
        err = FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't allocate %zu bytes for the extent bitmap", bytes);
        extentCount = 0;
        return nullptr;
    }
    std::memcpy(copy, extentBitmap, bytes);
    extentCount = deviceExtents;
    return copy;
}

bool REVUVolumeReaderUnix::testBitmap(long long extent, void* bitmap, CTuError& err) {
    if (!bitmap) return true;
    if (extent < 0) {
        err = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "REVUVolumeReaderUnix::testBitmap - wrong args bitmap=[0x%x],extent=[%ld]",
                                      static_cast<unsigned int>(reinterpret_cast<uintptr_t>(bitmap)),
                                      static_cast<long>(extent));
        return false;
    }
    // The bitmap has no bit beyond the volume.
    if (deviceExtents > 0 && extent >= deviceExtents) return false;
    return FsParser::test_bmp_bit(extent, bitmap);
}

bool REVUVolumeReaderUnix::DumpBitmap(void* bitmap, char* pathPrefix, CTuError& err) {
    if (!bitmap) return false;
    std::string path = std::string(pathPrefix ? pathPrefix : "") + "BMP";
    CTuFile file;
    CTuError openErr = file.Open(path, O_RDWR | O_CREAT | O_APPEND, 0600);
    if (openErr.IsError()) {
        err = FXErrorUtil::ErrorErrNo(FX_HERE, -1, "ERROR: CTuFile::Open() failed for file '%s', error=%s",
                                      path.c_str(), openErr.AsString().c_str());
        return false;
    }
    // Every byte that holds a bit, the last partial one included.
    unsigned long long remaining = deviceExtents > 0 ? (static_cast<unsigned long long>(deviceExtents) + 7) / 8 : 0;
    const unsigned char* p = static_cast<const unsigned char*>(bitmap);
    bool ok = true;
    while (remaining > 0) {
        const unsigned int chunk = remaining > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(remaining);
        CTuError writeErr = file.Write(p, chunk);
        if (writeErr.IsError()) {
            err = FXErrorUtil::ErrorErrNo(FX_HERE, -1, "ERROR: CTuFile::Write() failed for bmp  file '%s', error=%s",
                                          path.c_str(), writeErr.AsString().c_str());
            ok = false;
            break;
        }
        p += chunk;
        remaining -= chunk;
    }
    file.Close();
    return ok;
}

bool REVUVolumeReaderUnix::getDeviceSizeBlockSize(long long& extentCount, long long& sizeInBytes, CTuError& err) {
    if (!Init(err)) {
        extentCount = 0;
        sizeInBytes = 0;
        return false;
    }
    extentCount = deviceExtents;
    sizeInBytes = deviceExtents * static_cast<long long>(extentSize);
    return true;
}
