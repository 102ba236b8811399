/*
 * The host end of a backup into one LUN file, driven through REVUHostInterface in a fixed order.
 * SendDirStart makes the folder, AddDirEntry opens the single allowed entry, SendFileStart sizes
 * it, and SendFileData installs a LunSender in the reader and runs the sync. Each extent returns
 * through WriteExtent, which clips it to the LUN size, pwrites it, feeds progress and the test
 * hooks, and at restart points syncs the LUN before recording the checkpoint in the job marker.
 * Calls made out of this order fail with EBADF.
 */
#include "host/LunHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>

#include "host/HostUtil.h"
#include "platform/EvDebug.h"
#include "platform/TuSys.h"
#include "revu/REVUVolumeReader.h"

namespace host {

namespace {
const char* const kLabel = "revu::LunHost";
}

// Accepts one plain path component only. Empty names, names over 255 bytes, "." and "..", and
// names containing '/' or NUL are refused.
bool SafeEntryName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0') return false;
    return true;
}

// Examples with fileSize 1000: offset 0 and length 500 give *inside = 500. Offset 900 and length
// 200 need the 100 bytes past 1000 to be zero, then give *inside = 100. Offset 1200 needs all 200
// bytes to be zero and gives *inside = 0. The overflow test runs before offset + length is formed,
// and offset is already known to be non-negative.
CTuError ClipToSize(long long length, long long offset, const void* data, long long fileSize, size_t* inside) {
    *inside = 0;
    if (length <= 0 || offset < 0 || !data)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid extent: %lld bytes at offset %lld", length, offset);
    if (length > LLONG_MAX - offset)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Extent of %lld bytes at offset %lld overflows", length,
                                       offset);
    long long end = offset + length;
    if (end <= fileSize) {
        *inside = static_cast<size_t>(length);
        return CTuError();
    }
    long long in = offset >= fileSize ? 0 : fileSize - offset;
    const char* tail = static_cast<const char*>(data) + in;
    if (!AllZero(tail, static_cast<size_t>(length - in)))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Extent of %lld bytes at offset %lld carries data past the end of the LUN "
                                       "(%lld bytes)",
                                       length, offset, fileSize);
    *inside = static_cast<size_t>(in);
    return CTuError();
}

// Progress starts silent with total 0; SendFileData replaces it once the LUN size is known.
LunHost::LunHost(LunHostConfig config) : config_(std::move(config)), progress_(0, false) {}

// Clears any drawn progress line before the descriptors are closed.
LunHost::~LunHost() {
    progress_.Finish();
    if (fd_ >= 0) ::close(fd_);
    if (traceFd_ >= 0) ::close(traceFd_);
}

CTuError LunHost::SendDirStart(const struct stat64* root) {
    if (!root) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No status of the snapshot root");
    return MakeDirs(config_.paths.dir);
}

// The joined path must equal paths.lun as a string, so the configured LUN path has to be spelled
// dir + "/" + name. O_NOFOLLOW refuses a symlink in that place, and the fstat check refuses
// anything that is not a regular file. A second call closes the earlier descriptor first.
CTuError LunHost::AddDirEntry(std::string name, int) {
    if (!SafeEntryName(name))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Refusing directory entry name [%s]", name.c_str());
    std::string path = config_.paths.dir + "/" + name;
    if (path != config_.paths.lun)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Unexpected directory entry [%s]", name.c_str());
    if (fd_ >= 0) ::close(fd_);
    // Never truncated here: an incremental job writes into the LUN in place.
    fd_ = TuSys().open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open the LUN %s", path.c_str());
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The LUN %s is not a regular file", path.c_str());
    }
    return CTuError();
}

CTuError LunHost::SendDirEnd() { return FsyncPath(config_.paths.dir); }

// The file is resized only when its size differs: growing leaves a sparse tail and shrinking drops
// the end. With size 0, lunSize_ keeps its earlier value (0 on a fresh host), so a following
// SendFileData is refused with EBADF.
CTuError LunHost::SendFileStart(long long size, int) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "File start before the LUN entry");
    if (size < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid LUN size %lld", size);
    // Size 0 means no data are read this time: the LUN stays as it is.
    if (size == 0) return CTuError();
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't examine the LUN");
    if (st.st_size != size && ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't size the LUN %s to %lld bytes",
                                       config_.paths.lun.c_str(), size);
    lunSize_ = size;
    return CTuError();
}

// The reader owns its sender, so the old one is deleted and a LunSender pointing at this host
// takes its place; this host must outlive that sender. The trace file opens here, before the
// transfer. volumeSize is a copy, so the reader cannot change lunSize_ through it. Timing covers
// only the sync. A sync error is returned ahead of a durability error.
CTuError LunHost::SendFileData(REVUVolumeReader* reader, bool useDriverExtents,
                               std::vector<unsigned long>& driverExtents, unsigned long driverExtentSize) {
    if (!reader) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No volume reader");
    if (fd_ < 0 || lunSize_ <= 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "File data before the LUN was sized");
    if (!config_.hooks.traceFile.empty()) {
        traceFd_ = ::open(config_.hooks.traceFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (traceFd_ < 0)
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open the trace file %s",
                                           config_.hooks.traceFile.c_str());
    }
    progress_ = Progress(lunSize_, config_.progress);
    reader->destFiler = config_.filer;
    reader->destQtree = config_.qtree;
    reader->clientSourcePath = config_.clientSourcePath;
    delete reader->sender;  // the reader owns whatever it holds
    reader->sender = new LunSender(this);

    ranTransfer_ = true;
    double t0 = MonotonicSeconds();
    long long volumeSize = lunSize_;
    CTuError err = useDriverExtents ? reader->syncWithDriverBitmap(&volumeSize, driverExtents, driverExtentSize)
                                    : reader->sync(&volumeSize);
    seconds_ = MonotonicSeconds() - t0;
    progress_.Finish();
    haveStats_ = REVUGetTransferStats(reader, &stats_);
    dbPath_ = reader->dbFilePath;
    // Whatever the outcome, what was written is made durable now, so the
    // checksum database never gets ahead of the LUN.
    CTuError durable = MakeDurable();
    if (err.IsError()) return err;
    return durable;
}

CTuError LunHost::SendFileEnd() {
    // Does nothing when no LUN was opened.
    if (fd_ < 0) return CTuError();
    if (TuSys().fdatasync(fd_) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "fdatasync of the LUN %s failed", config_.paths.lun.c_str());
    return CTuError();
}

// durable_ is cleared first, so it ends true only when this call synced the LUN and, when a
// database path is known, the database file and its folder as well.
CTuError LunHost::MakeDurable() {
    durable_ = false;
    if (TuSys().fdatasync(fd_) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "fdatasync of the LUN %s failed", config_.paths.lun.c_str());
    if (!dbPath_.empty()) {
        // The folder too: a database created by this job must still be
        // there after a machine crash.
        CTuError err = FsyncPath(dbPath_);
        if (err.IsSuccess()) err = FsyncPath(DirName(dbPath_));
        if (err.IsError()) {
            err.Push(FX_HERE, "Couldn't make the checksum database durable");
            return err;
        }
    }
    durable_ = true;
    return CTuError();
}

// Each extent goes through these steps in order: clip, stall hook, write of the inside part,
// count, progress, trace line, delay, restart point, kill hook. So a kill after N extents happens
// after the Nth extent's write and its restart point. Progress receives offset + inside as the
// position and the full length as bytes sent. Example: restartEvery 100 adds restart points at
// extents 100, 200 and so on, on top of the ones the reader flags.
CTuError LunHost::WriteExtent(long long length, long long offset, const void* data, int* checkpoint, bool flag) {
    size_t inside = 0;
    CTuError err = ClipToSize(length, offset, data, lunSize_, &inside);
    if (err.IsError()) return err;
    const TestHooks& h = config_.hooks;
    // Nothing is written while the stall file exists; the file is polled every 20 ms.
    if (!h.stallFile.empty() && ::access(h.stallFile.c_str(), F_OK) == 0) {
        // Tell the test the transfer is under way and held here.
        std::string waiting = h.stallFile + ".waiting";
        int w = ::open(waiting.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        if (w >= 0) ::close(w);
        while (::access(h.stallFile.c_str(), F_OK) == 0) ::usleep(20000);
    }
    if (inside > 0) {
        err = PwriteAll(fd_, data, inside, offset, config_.paths.lun);
        if (err.IsError()) return err;
    }
    ++extentsWritten_;
    progress_.Sent(offset + static_cast<long long>(inside), length);
    if (traceFd_ >= 0) {
        char line[64];
        // Each line holds the offset and the length, e.g. "4096 65536". A short write fails the
        // extent.
        int n = std::snprintf(line, sizeof line, "%lld %lld\n", offset, length);
        if (::write(traceFd_, line, static_cast<size_t>(n)) != n)
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't write the trace file");
    }
    if (h.sendDelayUs) ::usleep(h.sendDelayUs);
    if (flag || (h.restartEvery > 0 && extentsWritten_ % h.restartEvery == 0)) {
        err = RestartPoint(checkpoint);
        if (err.IsError()) return err;
    }
    if (h.killAfter > 0 && extentsWritten_ >= h.killAfter) ::raise(SIGKILL);
    return CTuError();
}

// Without a marker, the LUN is only synced and counted, and *checkpoint stays as it was. With a
// marker, it is saved only when the computed point differs from the recorded one. *checkpoint
// advances only after that save succeeded, so the caller never holds a checkpoint the marker
// doesn't have yet.
CTuError LunHost::RestartPoint(int* checkpoint) {
    if (!checkpoint) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No checkpoint to advance");
    // Everything written so far must be on disk before a number that
    // vouches for it is recorded.
    if (TuSys().fdatasync(fd_) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "fdatasync of the LUN %s failed at a restart point",
                                       config_.paths.lun.c_str());
    ++restartPoints_;
    JobMarker* m = config_.marker;
    if (!m) return CTuError();
    long long next = NextRestartPoint(*checkpoint, m->band);
    if (next != m->restartPoint) {
        m->restartPoint = next;
        CTuError err = SaveJobMarker(config_.paths.job, *m);
        if (err.IsError()) {
            err.Push(FX_HERE, "Couldn't record restart point %lld", next);
            return err;
        }
    }
    EvDebug log;
    log.DebugLvl(kLabel, 2, m->jobId, "Restart point %lld recorded in %s", next, config_.paths.job.c_str());
    *checkpoint = static_cast<int>(next);
    return CTuError();
}

}  // namespace host
