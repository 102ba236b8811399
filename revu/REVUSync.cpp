// The two transfers: the checksum-driven sync and the driver-bitmap sync.
//
// Both prepare the same way (readiness, settings, checksum database, bitmap,
// snapshot reader, disk casing), walk the extents in ascending order, and
// close the same way. The walk decides per extent whether to read, hash and
// send it; the checksum database remembers what the destination holds.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/CTuFile.h"
#include "platform/PlatformInfo.h"
#include "platform/TuSys.h"
#include "platform/Ymc.h"
#include "revu/REVUTransferStats.h"
#include "revu/REVUVolumeReader.h"
#include "revu/db/REVUCheckSumDB.h"
#include "revu/unix/REVUSnapReaderUnix.h"

namespace {

// If this file exists, the checksum sync turns on timing; the driver sync asks isPerfTestNeeded
// instead.
const char* const kPerfMarker = "/tmp/REVUTestPerf.debug";
// The length of a SHA-1 digest. A database made with a different checksum length forces a full
// transfer.
const int kCsumLen = 20;
// The walk checks the job at extent 0 and at every 25,000th extent after it; with 65,536-byte
// extents that is every 1,638,400,000 bytes.
const long long kPollEvery = 25000;
// The driver pass checks only when an index it visits is a multiple of this, so a sparse dirty
// list can go long stretches without a check.
const long long kDriverPollEvery = 50000;
// 800 polls with a 5,000 ms sleep each come to 4,000,000 ms, about 67 minutes, which is the
// suspend limit PollJob reports as more than an hour.
const int kMaxSuspendPolls = 800;
const unsigned int kSuspendSleepMs = 5000;
const unsigned int kTimingLogId = 0x4E17FA23;
// 52,428,800 bytes is 50 MiB, the size limit set on the timing log file.
const unsigned long long kTimingLogLimit = 52428800ULL;
// Zero_csum: the database's marker for an extent recorded as holding no data.
const int kZeroCsum = 9999;

// Lines of the reader's own log and of the timing log, tagged with the job
// id; macros so the compiler checks every format against its arguments.
#define SYNC_LOG(level, ...) r_.log.DebugLvl(label_, level, r_.jobId, __VA_ARGS__)
// Both macros name r_ and label_, so they only work inside Transfer's members.
#define SYNC_TLOG(level, ...) timingLog_.DebugLvl(label_, level, r_.jobId, __VA_ARGS__)

// Everything one transfer call holds; released on every way out.
class Transfer {
public:
    // The label names the public method in every log line, so the two kinds of transfer can be
    // told apart in one log.
    Transfer(REVUVolumeReader& reader, bool driver)
        : r_(reader), driver_(driver), label_(driver ? "REVUVolumeReader::syncWithDriverBitmap"
                                                     : "REVUVolumeReader::sync"),
          timingLog_(&LmsLog1) {}
    // The bitmap from getBitmap is owned by this object and released with free, so that buffer
    // must come from the malloc family.
    ~Transfer() { std::free(bitmap_); }

    // Runs the timing setup, readiness, settings, driver checks, Prepare, one pass and Close, in
    // that order. The size is read from *volumeSize and overwritten only on success.
    CTuError Run(long long* volumeSize, std::vector<unsigned long>* list, unsigned long driverExtentSize);

private:
    // Ticks of the system clock; AddTiming and Close count them as one million per second.
    long long Clock() const { return static_cast<long long>(TuSys().clock()); }
    long long Id() const { return static_cast<long long>(r_.jobId); }

    // Sets *seededOffline when the job was handed to the offline seeding reader; in that case
    // nothing more may run.
    CTuError Prepare(long long volumeSize, bool* seededOffline);
    CTuError OpenDatabase();
    // Returns an error when the job is no longer running or stays suspended too long.
    CTuError PollJob(long long i);
    // The used-block test; sets *end when the walk ends at the extent count.
    bool IsUsed(long long i, int nullLevel, bool* end);
    // Decides from the bitmap, the stored record and the new digest whether extent i is sent or
    // only gets its checkpoint updated.
    CTuError IncrementalVisit(long long i, bool used, int notUsedLevel, bool* endOfDevice);
    CTuError FullVisit(long long i, bool used, bool* endOfDevice);
    void AddTiming(long long t0, long long* total, long long i, const char* what);
    CTuError ReadExtent(long long i, bool* endOfDevice);
    CTuError Hash(long long i);
    CTuError Send(long long i);
    CTuError IncrementalPass(long long pollEvery, long long* endIndex);
    CTuError FullPass(long long pollEvery, long long* endIndex);
    CTuError DriverPass(const std::vector<unsigned long>& list, unsigned long driverExtentSize);
    // Writes the database back, and fails the job if that write fails.
    CTuError Close(long long volumeSize);
    void PublishStats(bool completed);

    REVUVolumeReader& r_;
    const bool driver_;
    const char* const label_;
    EvDebug timingLog_;
    bool timing_ = false;
    long long startClock_ = 0;

    REVUCheckSumDB db_;
    std::string dbPath_;
    std::string clientName_;
    std::string jobResultsDir_;
    // Set when this run is the seeding reader's own data request; Close then copies the database
    // to the base folder.
    bool seedingRequest_ = false;

    // The extent count reported with the bitmap. The bitmap walks end at this index.
    long long extentCount_ = 0;
    void* bitmap_ = nullptr;
    std::unique_ptr<REVUSnapReaderUnix> snap_;
    // Byte offset on the destination where extent 0 goes, after the disk casing header; set by
    // sendDiskCasing.
    unsigned long dataOffset_ = 0;
    // One extent of extentSize bytes, reused for every read, hash and send.
    std::unique_ptr<unsigned char[]> buffer_;

    long long sent_ = 0;
    long long skipped_ = 0;
    long long used_ = 0;
    long long visited_ = 0;
    long long bytesRead_ = 0;
    // Becomes true once an extent fails the resume rule. After that, every later extent in the
    // pass is compared by digest; it is only reset when a pass starts.
    bool compare_ = false;
    // The digest the database holds for the current extent.
    unsigned char stored_[kCsumLen] = {0};
    unsigned char digest_[kCsumLen] = {0};
    long long readTicks_ = 0;
    long long hashTicks_ = 0;
    long long sendTicks_ = 0;
    // Reported in the stats, so a caller can tell a driver-list pass from a fallback to checksums.
    bool driverPassRan_ = false;
};

CTuError Transfer::Run(long long* volumeSize, std::vector<unsigned long>* list, unsigned long driverExtentSize) {
    // Checked before anything is logged or opened.
    if (!volumeSize) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The volume size argument is missing");

    // 1. Timing switch and opening banner.
    if (driver_) {
        // isPerfTestNeeded gets a local copy of the job id, not the member itself.
        unsigned long long jobId = r_.jobId;
        timing_ = isPerfTestNeeded(jobId);
    } else if (::access(kPerfMarker, F_OK) == 0) {
        SYNC_LOG(-1, "Starting perf logging since file:[%s] is present, remove this file to stop perf logging", kPerfMarker);
        timing_ = true;
    }
    // The timing log is set up even when timing is off, because the begin banner and the end
    // banner always go to it.
    timingLog_.setLogFileSizeLimit(kTimingLogLimit);
    timingLog_.Init(kTimingLogId, r_.jobId, false, "");
    startClock_ = Clock();
    const char* begin = driver_ ? "*****************sync begin with driver***********:\t[\t%lld\t]"
                                : "*****************sync begin***********:\t[\t%lld\t]";
    SYNC_LOG(1, begin, startClock_);
    SYNC_TLOG(3, begin, startClock_);

    // 2. Readiness.
    CTuError err = r_.AreWeReadyToSync();
    // Fails before the settings are built, so an unready reader changes nothing.
    if (err.IsError()) return err;

    // 3. Settings component.
    if (!r_.settings) {
        // Built only when the host has not supplied settings. The reader owns the object, and
        // nothing here frees it.
        r_.settings = new (std::nothrow) REVUUtils(r_.archGroupCopyId, r_.appTypeId, r_.appId,
                                                   r_.sourceVolumeMountPath, r_.volumeID, r_.jobId, r_.clientId,
                                                   r_.appGUID);
        if (!r_.settings) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Unable to allocate the REVUUtil object");
    }
    if (r_.settings->isVirtualClient()) r_.settings->SetVolumeDISKClusGUID(r_.volGUIDForClust);
    // The reader's current extent size is the default when the settings give none.
    unsigned int blockSize = r_.extentSize;
    (void)r_.settings->GetREVUBlockSize(blockSize);
    // A size from the settings that is no power of two would put extents
    // at offsets no database or bitmap of this volume describes.
    if (!isPow2(blockSize))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "The REVU block size %u from the settings is not a power of 2", blockSize);
    // Only committed after the check, so an invalid size never reaches the reader.
    r_.extentSize = blockSize;
    r_.settings->SetDestinationFiler(r_.destFiler);

    // 4. Banner.
    SYNC_LOG(1, "Starting sync of snap %lld (%s), volume %lld to destination %s", r_.snapshotNumber, r_.snapshotPath.c_str(),
        r_.sourceVolumeNumber, r_.destFiler.c_str());
    SYNC_LOG(1, "  AppTypeId: %d", static_cast<int>(r_.appTypeId));
    SYNC_LOG(1, "  AppId: %d", static_cast<int>(r_.appId));
    SYNC_LOG(1, "  ClientId: %d", static_cast<int>(r_.clientId));
    SYNC_LOG(1, "  AppGUId: %s", r_.appGUID.c_str());
    SYNC_LOG(1, "  Snapshot: %lld (%s)", r_.snapshotNumber, r_.snapshotPath.c_str());
    SYNC_LOG(1, "  Volume: %lld", r_.sourceVolumeNumber);
    SYNC_LOG(1, "  Dest Filer: %s", r_.destFiler.c_str());
    SYNC_LOG(1, "  Extent Size: %d", static_cast<int>(r_.extentSize));
    SYNC_LOG(1, "  Checkpoint: %d", r_.initCheckPoint);
    SYNC_LOG(1, "  Force Full: %s", r_.forceFull ? "YES" : "NO");
    SYNC_LOG(1, "  No data transfer or send: %s", r_.noDataTransfer ? "YES" : "NO");

    // Driver checks: made before anything is opened or sent.
    bool driverList = false;
    if (driver_) {
        // An empty list or a zero size is not an error: driverList stays false and the transfer
        // runs the checksum incremental pass instead.
        if (!list || list->empty() || driverExtentSize == 0) {
            SYNC_LOG(1,
                "Warning: dirty extents list from driver is empty. or driver extent size is zero. Will be switching "
                "to checksum approach for finding changed blocks for incremental.");
        } else if (driverExtentSize < r_.extentSize) {
            // For example, a 32,768-byte driver extent against a 65,536-byte REVU extent is
            // refused before anything is opened.
            return FXErrorUtil::ErrorErrNo(
                FX_HERE, ENOTDIR,
                "Driver extent size is less than REVU block size which is not supported please change REVU block "
                "size for this volume or not use driver option driver extent/revu ext [%ld/%u]",
                static_cast<long>(driverExtentSize), r_.extentSize);
        } else if (r_.extentSize < 1024) {
            // The driver mapping counts in KiB; a smaller extent maps to zero.
            return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                           "Extent size %u is below 1024 bytes, which a driver dirty-extent list "
                                           "cannot be mapped onto; use a larger REVU block size",
                                           r_.extentSize);
        } else {
            driverList = true;
        }
    }

    // 5 to 12.
    bool seededOffline = false;
    // An offline-seeded run returns success here without walking, closing or publishing stats. A
    // failure in Prepare publishes no stats either.
    err = Prepare(*volumeSize, &seededOffline);
    if (err.IsError() || seededOffline) return err;

    // 13. The walk.
    buffer_.reset(new (std::nothrow) unsigned char[r_.extentSize]);
    if (!buffer_)
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't allocate %u bytes for the extent buffer",
                                       r_.extentSize);
    std::memset(buffer_.get(), 0, r_.extentSize);
    // The driver pass ignores this value and uses its own constant.
    long long pollEvery = driver_ ? kDriverPollEvery : kPollEvery;
    long long endIndex = 0;
    // Checked after Prepare, because OpenDatabase may have just set forceFull. A full pass wins
    // over a driver list.
    if (r_.forceFull) {
        err = FullPass(pollEvery, &endIndex);
    } else if (driverList) {
        err = DriverPass(*list, driverExtentSize);
        // The driver pass only visits dirty extents, but the reported size is still the whole
        // bitmap's extent count.
        endIndex = extentCount_;
        driverPassRan_ = true;
    } else {
        err = IncrementalPass(pollEvery, &endIndex);
    }
    if (err.IsError()) {
        PublishStats(false);
        return err;
    }
    // For example, 16,384 extents of 65,536 bytes give 1,073,741,824 bytes. A pass stopped early
    // by end of device gives less.
    long long covered = static_cast<long long>(r_.extentSize) * endIndex;

    // 14. Closing.
    err = Close(covered);
    // A failed database write-back publishes stats as not completed, and *volumeSize is left
    // unchanged.
    if (err.IsError()) {
        PublishStats(false);
        return err;
    }
    *volumeSize = covered;
    SYNC_LOG(1, "Total device size %lld bytes", *volumeSize);
    // Stats are published only after the size is stored.
    PublishStats(true);
    return CTuError();
}

CTuError Transfer::Prepare(long long volumeSize, bool* seededOffline) {
    CTuError err;
    // 5. Job results directory.
    if (r_.clientId != 0) {
        // A client id of 0 means the focus client's name is used, or an empty name if there is
        // none.
        clientName_ = YMClient(r_.clientId).getName();
    } else {
        const char* focus = YMPI_Focus::getFocusClientName(false);
        clientName_ = focus ? focus : "";
    }
    YMPI_HubClient hub;
    jobResultsDir_ = hub.getJobResultsDirectory(clientName_);
    // The job results directory is needed for offline seeding and is looked up for the client
    // name; an empty answer stops the transfer.
    if (jobResultsDir_.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTDIR, "Can't retrieve job results directory for VM %s from registry",
                                       clientName_.c_str());

    // 6. Database path.
    std::string dbDir;
    // Only this call's failure matters here; the checksum database path comes from the next call.
    err = r_.settings->GetREVUDBDir(dbDir);
    if (err.IsError()) {
        err.Push(FX_HERE, "failed to generate checksum db file path");
        return err;
    }
    // dbPath_ is used for opening, for registration for upload, and for the offline-seeding file
    // name.
    err = r_.settings->GenerateREVUDBFilePath(dbPath_);
    if (err.IsError()) {
        std::string text = err.AsString();
        err.Push(FX_HERE, "failed to generate checksum db file path [ %s]", text.c_str());
        return err;
    }

    // 7. Offline seeding.
    if (r_.settings->isOfflineSeedingJob()) {
        // The database file name is the text after the last slash; a path without any slash cannot
        // be seeded.
        size_t slash = dbPath_.rfind('/');
        if (slash == std::string::npos) {
            err.Push(FX_HERE, "Couldn't seed as failed to find db file name from full path of file [%s]",
                     dbPath_.c_str());
            return err;
        }
        // The file name is capped at 255 characters.
        std::string dbFileName = dbPath_.substr(slash + 1, 255);
        // A filer named, for example, filerA_revu_reader is trimmed to filerA. The normal transfer
        // then goes on, and Close copies the database to the base folder.
        size_t marker = r_.destFiler.find("_revu_reader");
        if (marker != std::string::npos) {
            r_.destFiler = r_.destFiler.substr(0, marker);
            seedingRequest_ = true;
            SYNC_LOG(-1,
                "Its OFFLINE Seeding job data request ,got revu_reader in filer destination name, correct filer name "
                "is:%s",
                r_.destFiler.c_str());
        } else {
            SYNC_LOG(-1, "Its OFFLINE Seeding job. Got registry ~\\Orvalent\\REVU\\bREVU_OFFLINE_SEED value : %d", 1);
            // This run only starts the seeding reader; once it succeeds, Run returns without a
            // walk.
            err = r_.StartREVUReaderForOfflineSeeding(r_.destFiler, r_.destQtree, r_.clientSourcePath, jobResultsDir_,
                                                      dbFileName, clientName_, volumeSize);
            if (err.IsError()) {
                std::string text = err.AsString();
                err.Push(FX_HERE, "Couldn't seed  %s:%s , %s:%s , volumeMountPoint:[%s] , err[%s]",
                         r_.destFiler.c_str(), r_.destQtree.c_str(), clientName_.c_str(), r_.clientSourcePath.c_str(),
                         r_.sourceVolumeMountPath.c_str(), text.c_str());
                return err;
            }
            SYNC_LOG(-1, "Offline Seeding SUCCEEDED For: %s:%s , %s:%s , volumeMountPoint:[%s]", r_.destFiler.c_str(),
                r_.destQtree.c_str(), clientName_.c_str(), r_.clientSourcePath.c_str(),
                r_.sourceVolumeMountPath.c_str());
            *seededOffline = true;
            return CTuError();
        }
    }

    // 8 and 9.
    err = OpenDatabase();
    // A failure here leaves nothing sent yet.
    if (err.IsError()) return err;

    // 10.
    err = r_.settings->WriteREVUDBFilePath(dbPath_);
    // The path is recorded so the upload step can find the database after the job.
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't write REVU DB %s into registry to upload it later", dbPath_.c_str());
        return err;
    }
    // The reader also keeps the path.
    r_.setDbFilePath(dbPath_);

    // 11. Bitmap.
    CTuError bitmapErr;
    long long count = 0;
    bitmap_ = r_.getBitmap(count, bitmapErr);
    // A missing bitmap with no error and a count above 0 is allowed: every extent then counts as
    // used. A count of 0 or less is refused.
    if (bitmapErr.IsError() || count <= 0) {
        std::string text = bitmapErr.IsError() ? bitmapErr.AsString() : std::string("extent count 0");
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Couldn't find blocks to xfer for snapshot [%s],error=[%s]",
                                       r_.snapshotPath.c_str(), text.c_str());
    }
    extentCount_ = count;

    // 12. Snapshot reader and disk casing.
    CTuError snapErr;
    // The snapshot reader reads whole extents of extentSize bytes and reports failure through
    // snapErr rather than by throwing.
    snap_.reset(new REVUSnapReaderUnix(r_.snapshotPath, r_.volumeID, static_cast<int>(r_.extentSize), snapErr,
                                       static_cast<long long>(r_.jobId)));
    if (snapErr.IsError()) {
        std::string text = snapErr.AsString();
        snapErr.Push(FX_HERE, "Couldn't initialize reader for snap device %s, error [%s]", r_.snapshotPath.c_str(),
                     text.c_str());
        return snapErr;
    }
    // The header goes out before any extent; it sets dataOffset_, which every Send adds to the
    // extent offset.
    err = r_.sendDiskCasing(snap_.get(), dataOffset_, static_cast<unsigned long long>(volumeSize));
    if (err.IsError()) {
        SYNC_LOG(0, "failed to send disk casing\\header, err [%s]", err.AsString().c_str());
        err.Push(FX_HERE, "Failed to send disk casing");
        return err;
    }
    SYNC_LOG(0, "Offset to send data is :[%ld]", static_cast<long>(dataOffset_));
    return CTuError();
}

CTuError Transfer::OpenDatabase() {
    db_.setJobId(r_.jobId);
    bool openedFirstTime = false;
    // Only an incremental run opens an existing database. If the first open fails, a copy is taken
    // from the base folder and opened again; if that also fails, the run becomes full.
    if (!r_.forceFull) {
        CTuError err = db_.open(dbPath_);
        if (err.IsSuccess()) {
            openedFirstTime = true;
        } else {
            if (FXErrorUtil::IsErrNo(err, ENOENT))
                SYNC_LOG(0, "%s doesn't exist. lets see if base has it , may be last job was a offline baseline",
                    dbPath_.c_str());
            // A failed copy is only logged; the second open decides.
            CTuError copyErr = db_.FileOp(REVUDB_COPY_FROM_BASE, dbPath_);
            if (copyErr.IsError()) SYNC_LOG(3, "Not able to copy msg=[%s]", copyErr.AsString().c_str());
            err = db_.open(dbPath_);
            if (err.IsError()) {
                r_.forceFull = true;
                if (FXErrorUtil::IsErrNo(err, ENOENT))
                    SYNC_LOG(0, "%s doesn't exist. Forcing full sync.", dbPath_.c_str());
                else
                    SYNC_LOG(-1, "%s", err.AsString().c_str());
            }
        }
    }
    // The base copy is removed when the job's own database opened at once, or when a new one will
    // be made. A database that opened only from the base copy leaves the base copy in place.
    if (openedFirstTime || r_.forceFull) {
        CTuError removeErr = db_.FileOp(REVUDB_REMOVE_FROM_BASE, dbPath_);
        if (removeErr.IsError()) SYNC_LOG(2, "Not able to remove msg=[%s]", removeErr.AsString().c_str());
    }

    if (!r_.forceFull) {
        bool mismatch = false;
        // For example, a database written with 4,096-byte extents against a current 65,536-byte
        // size forces a full run, since its records describe other offsets.
        if (db_.extentSize() != static_cast<int>(r_.extentSize)) {
            SYNC_LOG(-1, "Extent size mismatch. Current %d vs %d in %s , this will be full xfer.",
                static_cast<int>(r_.extentSize), db_.extentSize(), dbPath_.c_str());
            mismatch = true;
        }
        if (db_.csumLen() != kCsumLen) {
            SYNC_LOG(-1, "Checksum length mismatch. Current %d vs %d in %s", kCsumLen, db_.csumLen(), dbPath_.c_str());
            mismatch = true;
        }
        if (mismatch) {
            r_.forceFull = true;
            // Closed before create opens the same path fresh.
            db_.close();
        }
    }
    if (r_.forceFull) {
        // A full run always starts a new database with the current extent size and checksum
        // length.
        CTuError err = db_.create(dbPath_, static_cast<int>(r_.extentSize), kCsumLen);
        if (err.IsError()) {
            err.Push(FX_HERE, "Couldn't open REVU DB %s", dbPath_.c_str());
            return err;
        }
    }
    return CTuError();
}

CTuError Transfer::PollJob(long long i) {
    // By the log lines, 1 means the job is active and 2 means suspended; any other first answer
    // stops the transfer.
    int state = CheckJObStatus(r_.jobId, r_.log);
    if (state == 1) {
        SYNC_LOG(0,
            "Job [%lld] is in active state , continue , Processed extent[%lld] out of total[%lld].Sent[%lld], "
            "Used[%lld]",
            Id(), i, extentCount_, sent_, used_);
        return CTuError();
    }
    if (state == 2) {
        SYNC_LOG(0, "Processed extent [%lld] out of total[%lld]", i, extentCount_);
        int polls = 0;
        // Polls every 5 s while the job stays suspended, up to the poll limit.
        while (state == 2 && polls < kMaxSuspendPolls) {
            state = CheckJObStatus(r_.jobId, r_.log);
            ++polls;
            SYNC_LOG(0, "Job [%lld] is in suspended state , pause the data transfer", Id());
            TUSLEEP_InTeRnAl(kSuspendSleepMs);
        }
        if (polls >= kMaxSuspendPolls)
            return FXErrorUtil::ErrorErrNo(FX_HERE, -1,
                                           "Job [%lld] is suspended for more than hour , stopping the data transfer",
                                           Id());
        // Any state other than 0 after the wait, such as active again, lets the walk go on; 0
        // falls through to the error below.
        if (state != 0) return CTuError();
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Job [%lld] is not running , stopping the data transfer", Id());
}

bool Transfer::IsUsed(long long i, int nullLevel, bool* end) {
    // Without a bitmap every extent counts as used, used_ is not counted, and *end is never set;
    // only the snapshot reader's end of device stops a pass.
    if (!bitmap_) {
        SYNC_LOG(nullLevel, "bitmap (fsdatablk_bmp) is null");
        return true;
    }
    // Index extentCount_ is one past the last extent and marks the end of the walk.
    if (i >= extentCount_) {
        *end = true;
        return false;
    }
    CTuError err;
    bool used = r_.testBitmap(i, bitmap_, err);
    // An extent whose bit cannot be read is treated as used, so it is read rather than skipped.
    if (err.IsError()) used = true;  // unsure means used
    if (used) ++used_;
    return used;
}

// Adds one timed operation to its running total; every 512 extents the
// total goes to the timing log (milliseconds at one million ticks per
// second, megabytes when extents are 4 KiB).
void Transfer::AddTiming(long long t0, long long* total, long long i, const char* what) {
    *total += Clock() - t0;
    // Logs after extents 511, 1023 and so on. Ticks * 1000 / 1000000 is milliseconds; at i = 1023,
    // i / 256 = 3 MB of 4 KiB extents.
    if (i % 512 == 511)
        SYNC_TLOG(3, "512*4K , %s end: Total Time in Milliseconds-[\t%lld\t] data transferred in MBs [\t%lld\t]", what,
                  *total * 1000 / 1000000, i / 256);
}

CTuError Transfer::ReadExtent(long long i, bool* endOfDevice) {
    long long t0 = timing_ ? Clock() : 0;
    // The reader sets *endOfDevice when i is past the device; no bytes are counted for that call.
    CTuError err = snap_->readExtent(i, buffer_.get(), endOfDevice);
    if (err.IsError()) return err;
    if (!*endOfDevice) bytesRead_ += r_.extentSize;
    if (timing_) AddTiming(t0, &readTicks_, i, "readextent");
    return CTuError();
}

CTuError Transfer::Hash(long long i) {
    long long t0 = timing_ ? Clock() : 0;
    try {
        // The digest covers the whole buffer, extentSize bytes.
        Ymc::sha1(buffer_.get(), r_.extentSize, digest_);
    } catch (const YmException& e) {
        SYNC_LOG(-1, "Failed to create hash of the data , error:[%s]", e.what());
        return FXErrorUtil::ErrorErrNo(FX_HERE, e.ErrNo(), "Failed to create hash of the data , error:[%s]", e.what());
    }
    if (timing_) AddTiming(t0, &hashTicks_, i, "sha1");
    return CTuError();
}

CTuError Transfer::Send(long long i) {
    long long t0 = timing_ ? Clock() : 0;
    // The checkpoint lives in a packed object: hand the sender an aligned
    // copy and keep whatever it advances it to.
    int checkpoint = r_.initCheckPoint;
    // For example, dataOffset_ 1,048,576, extent size 65,536 and i = 3 give 1,245,184.
    long long offset = static_cast<long long>(dataOffset_) + static_cast<long long>(r_.extentSize) * i;
    CTuError err = r_.sendExtent(r_.extentSize, offset, buffer_.get(), &checkpoint);
    // Copied back even when the send fails, so the reader keeps any advance.
    r_.initCheckPoint = checkpoint;
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't send extent %lld", i);
        return err;
    }
    if (timing_) AddTiming(t0, &sendTicks_, i, "senddata");
    return CTuError();
}

CTuError Transfer::IncrementalVisit(long long i, bool used, int notUsedLevel, bool* endOfDevice) {
    bool send = false;
    bool notUsed = false;
    int storedCheckpoint = 0;
    ++visited_;
    CTuError err;
    // An unused extent is recorded with no digest before the lookup. The lookup then decides
    // whether it is skipped as zero_csum or sent.
    if (!used) {
        err = db_.writeCheckSum(i, nullptr, r_.initCheckPoint, false);
        if (err.IsError()) return err;
        SYNC_LOG(notUsedLevel, "bNotUsedBlock = true %lld", i);
        notUsed = true;
    }
    // The lookup's error is only ever logged, at level 4, and building it
    // costs more than the lookup: every unused extent ends in zero_csum, and
    // formatting that error for each of them was most of an incremental
    // pass's work besides SHA-1 on a mostly empty volume.
    int lookup = 0;
    if (EvDebug::Enabled(4)) {
        err = db_.readCheckSum(i, stored_, &storedCheckpoint);
        // 0 means a stored digest was found; otherwise the errno is used, or -1 when there is
        // none. This matches what lookupCheckSum returns.
        lookup = err.IsSuccess() ? 0 : (err.ErrNo() != 0 ? err.ErrNo() : -1);
        if (lookup != 0 && lookup != ESRCH) SYNC_LOG(4, "%s", err.AsString().c_str());
    } else {
        lookup = db_.lookupCheckSum(i, stored_, &storedCheckpoint);
    }
    // A used extent with a stored digest is not sent yet; it waits for the digest comparison
    // below.
    if (lookup == 0) {
        if (notUsed) {
            SYNC_LOG(5, "2. Send = true");
            send = true;
        }
    } else {
        // Any other failed lookup, such as no record yet, forces a send.
        if (notUsed && lookup == kZeroCsum) {
            SYNC_LOG(5, "Skipping extent %lld", i);
            ++skipped_;
            return CTuError();
        }
        SYNC_LOG(5, "1. Send = true");
        send = true;
    }

    // Read and hashed even when already marked for sending, because the new digest is recorded
    // after the send.
    err = ReadExtent(i, endOfDevice);
    if (err.IsError() || *endOfDevice) return err;
    err = Hash(i);
    if (err.IsError()) return err;

    // Resume rule: a resumed job treats the leading run of extents already
    // recorded under an older checkpoint as transferred.
    if (!send && r_.initCheckPoint > 102 && !compare_ && r_.initCheckPoint > storedCheckpoint) {
        SYNC_LOG(5,
            "skipping csum compare as job is resumed job and current extent is already xferd %lld due to checkpoint "
            "mismatch (DB: %d < current: %d)",
            i, storedCheckpoint, r_.initCheckPoint);
    } else {
        SYNC_LOG(4, "bNeedHashCmp for extent %lld", i);
        // Once set, it stays true for the rest of the pass, so the resume rule only spares the
        // leading run of extents.
        compare_ = true;
    }
    if (!send && compare_ && std::memcmp(digest_, stored_, kCsumLen) != 0) {
        SYNC_LOG(5, "Sending extent %lld due to checksum mismatch", i);
        send = true;
    }
    // An unchanged extent keeps its digest; only its checkpoint is rewritten (the final true).
    if (!send) {
        SYNC_LOG(5, "No need to send extent [%lld], Updating only checkpoint[%d]", i, r_.initCheckPoint);
        err = db_.writeCheckSum(i, nullptr, r_.initCheckPoint, true);
        if (err.IsError()) return err;
        ++skipped_;
        return CTuError();
    }
    SYNC_LOG(5, "Sending extent [%lld] checkpoint[%d]", i, r_.initCheckPoint);
    // With no data transfer the extent is neither retired nor sent, but its new digest is still
    // recorded and it counts as sent.
    if (!r_.noDataTransfer) {
        // Once the destination's copy starts to change, the stored digest
        // must no longer vouch for it in the file: the new record may never
        // get there (the process killed, the disk full), and the old one
        // would then let a later job skip an extent the destination lacks.
        err = db_.retireOnDisk(i);
        if (err.IsError()) return err;
        err = Send(i);
        if (err.IsError()) {
            // What reached the destination is unknown: the next job sends
            // the extent again.
            (void)db_.writeCheckSum(i, nullptr, r_.initCheckPoint, false);
            return err;
        }
    }
    // The new digest is recorded only after the send succeeded.
    err = db_.writeCheckSum(i, digest_, r_.initCheckPoint, false);
    if (err.IsError()) return err;
    ++sent_;
    return CTuError();
}

CTuError Transfer::FullVisit(long long i, bool used, bool* endOfDevice) {
    ++visited_;
    // An unused extent gets a record with no digest and is never read.
    if (!used) {
        CTuError err = db_.writeCheckSum(i, nullptr, r_.initCheckPoint, false);
        // The database's own error is replaced by this message with the extent and checkpoint.
        if (err.IsError())
            return FXErrorUtil::ErrorErrNo(FX_HERE, -1,
                                           "Unable to write checkpoint in the checksum db extent= [%lld] ,cpoint= %d",
                                           i, r_.initCheckPoint);
        ++skipped_;
        return CTuError();
    }
    CTuError err = ReadExtent(i, endOfDevice);
    if (err.IsError() || *endOfDevice) return err;
    // A full pass sends before it hashes. The digest is written only after both succeed, so a
    // failed send leaves the extent without a fresh record.
    if (!r_.noDataTransfer) {
        err = Send(i);
        if (err.IsError()) return err;
    }
    err = Hash(i);
    if (err.IsError()) return err;
    err = db_.writeCheckSum(i, digest_, r_.initCheckPoint, false);
    if (err.IsError()) return err;
    ++sent_;
    return CTuError();
}

CTuError Transfer::IncrementalPass(long long pollEvery, long long* endIndex) {
    compare_ = false;
    // With extentCount_ = 100, extents 0 to 99 are visited and i = 100 ends the pass with endIndex
    // 100. An end of device at i = 97 gives endIndex 97.
    for (long long i = 0;; ++i) {
        // Also true at i = 0, so the job is checked before the first extent.
        if (i % pollEvery == 0) {
            CTuError err = PollJob(i);
            if (err.IsError()) return err;
        }
        SYNC_LOG(3, "Processed extent [%lld] out of total[%lld]", i, extentCount_);
        bool end = false;
        bool used = IsUsed(i, 6, &end);
        bool endOfDevice = false;
        if (!end) {
            CTuError err = IncrementalVisit(i, used, 5, &endOfDevice);
            if (err.IsError()) return err;
        }
        if (end || endOfDevice) {
            *endIndex = i;
            return CTuError();
        }
    }
}

CTuError Transfer::FullPass(long long pollEvery, long long* endIndex) {
    for (long long i = 0;; ++i) {
        if (i % pollEvery == 0) {
            CTuError err = PollJob(i);
            if (err.IsError()) return err;
        }
        SYNC_LOG(3, "Processed extent [%lld] out of total[%lld]", i, extentCount_);
        bool end = false;
        bool used = IsUsed(i, 7, &end);
        bool endOfDevice = false;
        if (!end) {
            CTuError err = FullVisit(i, used, &endOfDevice);
            if (err.IsError()) return err;
        }
        if (end || endOfDevice) {
            *endIndex = i;
            return CTuError();
        }
    }
}

CTuError Transfer::DriverPass(const std::vector<unsigned long>& list, unsigned long driverExtentSize) {
    // The resume rule starts fresh for each pass.
    compare_ = false;
    size_t cursor = 0;
    long finished = 0;
    const long length = static_cast<long>(list.size());
    // Beyond this index an extent's byte offset no longer fits; nothing of
    // any device lies there.
    const unsigned long long maxIndex = static_cast<unsigned long long>(LLONG_MAX / r_.extentSize);
    unsigned long long i = 0;
    for (;;) {
        bool done = false;
        // Maps the driver extent at the cursor to REVU extents. i moves to the range's first
        // extent or stays in the range, and done is set once i is past it.
        i = getnextREVUExtent(list[cursor], driverExtentSize, r_.extentSize, i, done);
        if (done) {
            ++cursor;
            SYNC_LOG(3, "Processing driver extent [%ld] out of total driver[%ld]", finished, length);
            ++finished;
            // Ends the pass once the last driver extent has been used up.
            if (cursor >= list.size()) return CTuError();
            bool ignored = false;
            // i is carried over. A next range that starts above i jumps to its start, and one that
            // already contains i goes on from i.
            i = getnextREVUExtent(list[cursor], driverExtentSize, r_.extentSize, i, ignored);
        }
        if (i >= maxIndex) return CTuError();
        long long index = static_cast<long long>(i);
        // Only a visited index that is a multiple of 50,000 triggers a check.
        if (index % kDriverPollEvery == 0) {
            CTuError err = PollJob(index);
            if (err.IsError()) return err;
        }
        if (index < extentCount_) SYNC_LOG(3, "Current processed extent [%lld] out of total[%lld]", index, extentCount_);
        bool end = false;
        bool used = IsUsed(index, 6, &end);
        // A driver extent that maps past the bitmap's extent count ends the pass.
        if (end) return CTuError();
        bool endOfDevice = false;
        // Dirty extents go through the same per-extent decision as the checksum pass, so an
        // unchanged digest still skips the send.
        CTuError err = IncrementalVisit(index, used, 3, &endOfDevice);
        if (err.IsError()) return err;
        if (endOfDevice) return CTuError();
        ++i;
    }
}

CTuError Transfer::Close(long long volumeSize) {
    (void)volumeSize;
    // Closing writes the records back; any failure is kept in lastCloseError.
    db_.close();
    // The records are what the next job trusts: a database that could not
    // be written back must not end the job as a success.
    if (db_.lastCloseError().IsError()) {
        CTuError err = db_.lastCloseError();
        err.Push(FX_HERE, "Couldn't write the checksum database %s", dbPath_.c_str());
        return err;
    }
    // Failing to copy the database to the base folder is only logged, but the next incremental
    // then finds no base copy.
    if (seedingRequest_) {
        CTuError err = db_.FileOp(REVUDB_COPY_TO_BASE, "");
        if (err.IsError())
            SYNC_LOG(1,
                "Unable to copy syncdb\\checksum db from job results to local base folder %s, please copy the db "
                "file in base folder else next incr would be full.",
                err.AsString().c_str());
    }
    long long elapsed = Clock() - startClock_;
    if (driver_) {
        SYNC_TLOG(3, "*****************sync end with driver***********:\t[\t%lld\t]", elapsed);
        // For example, 1,600 extents of 65,536 bytes sent give 100 MB; elapsed / 1000000 is in
        // seconds.
        SYNC_LOG(0, "*****************sync end with driver***********:Total MBs transferred:[%lld],[%lld]",
            static_cast<long long>(r_.extentSize) * sent_ / 1048576, elapsed / 1000000);
    } else {
        SYNC_TLOG(3, "*****************sync end***********:\t[\t%lld\t]", elapsed);
        SYNC_LOG(0, "*****************sync end***********:Total MBs transferred:[%lld],[%lld]",
            static_cast<long long>(r_.extentSize) * sent_ / 1048576, elapsed / 1000000);
    }
    // EMPTY is logged when no dataset member can be generated.
    std::string member = "EMPTY";
    std::string generated;
    if (r_.settings->GenerateDataSetMember(generated).IsError())
        SYNC_LOG(3, "Warning! Unable to generate dataset member.");
    else
        member = generated;
    SYNC_LOG(0,
        "Sync completed. Sent %lld extents,  Skipped %lld extents and Used %lld extents , it was [%s] backup of source "
        "volume [%s], mount point[%s],dataset member:[%s]",
        sent_, skipped_, used_, r_.forceFull ? "FULL" : "Incremental", r_.volumeID.c_str(),
        r_.sourceVolumeMountPath.c_str(), member.c_str());
    // Reached only when IsUsed treated every extent as used because the bitmap was missing.
    if (!bitmap_) {
        // Say why, or an admin only sees a job as large as the device.
        const std::string reason = REVUWholeDeviceReason(&r_);
        if (reason.empty())
            SYNC_LOG(0,
                "No used-block map was found for snapshot [%s]: every extent of the device was read (the whole "
                "device was sent)",
                r_.snapshotPath.c_str());
        else
            SYNC_LOG(0,
                "No used-block map was found for snapshot [%s]: every extent of the device was read (the whole "
                "device was sent); reason: %s",
                r_.snapshotPath.c_str(), reason.c_str());
    }
    return CTuError();
}

void Transfer::PublishStats(bool completed) {
    REVUTransferStats s;
    s.extentCount = extentCount_;
    s.extentsVisited = visited_;
    s.sent = sent_;
    s.skipped = skipped_;
    s.used = used_;
    s.bytesRead = bytesRead_;
    // With no data transfer, extents still count as sent but no bytes are reported.
    s.bytesSent = r_.noDataTransfer ? 0 : sent_ * static_cast<long long>(r_.extentSize);
    s.extentSize = r_.extentSize;
    s.full = r_.forceFull;
    // Only once the geometry is known: a transfer that failed before it
    // sent nothing, let alone the whole device.
    s.wholeDevice = bitmap_ == nullptr && extentCount_ > 0;
    if (s.wholeDevice)
        std::snprintf(s.wholeDeviceReason, sizeof s.wholeDeviceReason, "%s", REVUWholeDeviceReason(&r_).c_str());
    s.driverPass = driverPassRan_;
    s.completed = completed;
    REVUSetTransferStats(&r_, s);
}

}  // namespace

// Maps driver extent driverExtent to REVU extent indexes. For example, a 262,144-byte driver
// extent and a 65,536-byte REVU extent give d = 256 and l = 64, scaled to 4 and 1, so driver
// extent 5 gives first 20 and last 24. current 0 returns 20, current 20 through 24 returns
// unchanged, and current 25 sets done.
unsigned long long getnextREVUExtent(unsigned long driverExtent, unsigned long driverExtentSize,
                                     unsigned long extentSize, unsigned long long current, bool& done) {
    done = false;
    unsigned long long d = static_cast<unsigned long long>(driverExtentSize) >> 10;
    unsigned long long l = static_cast<unsigned long long>(extentSize) >> 10;
    // Dividing both by 64 keeps the same quotient with a smaller product.
    if (d % 64 == 0 && l % 64 == 0) {
        d /= 64;
        l /= 64;
    }
    // A size below 1 KiB maps to nothing; the transfer refuses it earlier.
    if (l == 0) {
        done = true;
        return current;
    }
    unsigned long long first = static_cast<unsigned long long>(driverExtent) * d / l;
    unsigned long long last = (static_cast<unsigned long long>(driverExtent) + 1) * d / l;
    // current inside the range is returned unchanged, so the caller's ++i walks through it.
    if (first <= current && current <= last) return current;
    if (current < first) return first;
    done = true;
    return current;
}

// The checksum transfer: no driver list, so Run chooses between the full pass and the checksum
// incremental pass.
CTuError REVUVolumeReader::sync(long long* volumeSize) {
    Transfer transfer(*this, false);
    return transfer.Run(volumeSize, nullptr, 0);
}

// The list is only read, and it is used only when it is non-empty and its extent size fits the
// REVU extent size.
CTuError REVUVolumeReader::syncWithDriverBitmap(long long* volumeSize, std::vector<unsigned long>& driverExtents,
                                                unsigned long driverExtentSize) {
    Transfer transfer(*this, true);
    return transfer.Run(volumeSize, &driverExtents, driverExtentSize);
}
