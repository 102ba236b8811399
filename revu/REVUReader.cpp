/*
 * REVUReader holds the per-volume state that a host sets, and sends the volume's directory
 * description through the host interface. SetBackUpRequest must run before SendFSMetadata, because
 * it stores the request text and builds the settings object that SendFSMetadata queries.
 * SendFSMetadata first checks whether this job is the DSM conformance job and records a
 * no-data-read flag in the settings. It then stats the snapshot root and sends a directory holding
 * one entry, "lun". The destructor releases the settings and the named mutex but leaves the host
 * interface alone.
 */
#include "revu/REVUReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/EvDebug.h"

// Numbers start at zero, pointers at null and forceFull at false; the strings and the extent
// vector start empty.
REVUReader::REVUReader()
    : appTypeId(0),
      hostInterface(nullptr),
      useDriverExtents(false),
      driverExtentSize(0),
      jobId(0),
      initCheckPoint(0),
      settings(nullptr),
      jobMutex(nullptr),
      hubCellId(0),
      revuBlockSize(0),
      forceFull(false) {}

// The host interface is not owned, so it is only cleared; the mutex is unlocked before it is
// deleted.
REVUReader::~REVUReader() {
    hostInterface = nullptr;
    delete settings;
    settings = nullptr;
    if (jobMutex) {
        jobMutex->unlock();
        delete jobMutex;
        jobMutex = nullptr;
    }
}

void REVUReader::SetBackUpRequest(const char* request) {
    // A null request is an empty one: the later steps then fail with their
    // "backup request has not been set" error.
    backupRequest = request ? request : "";
    // Built only on the first call, so the settings keep the first request's text even if later
    // calls replace backupRequest.
    if (!settings) settings = new REVUUtils(backupRequest.c_str());
}

CTuError REVUReader::SendFSMetadata() {
    static const char* const kLabel = "REVUReader::SendFSMetadata";
    EvDebug log;
    CTuError err;

    // This also catches a reader on which SetBackUpRequest was never called, since backupRequest
    // then stays empty.
    if (backupRequest.empty()) {
        err = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                      "Cannot start sending FS metadata, backup request has not been set");
        err.Push(FX_HERE, " ");
        return err;
    }

    log.DebugLvl(kLabel, 0, jobId,
                 "Check if this volume's data was transferred as part of conformance that ran as part of the current "
                 "job :[%lld]",
                 static_cast<long long>(jobId));
    unsigned long long conformanceJobId = 0;
    (void)settings->GetCorvaneJobIdForDSMConformanceJob(conformanceJobId);

    bool alreadySent = false;
    // When the current job is the conformance job and no full transfer is forced, a stored
    // no-data-read flag ends the call successfully without sending anything.
    if (jobId == conformanceJobId && !forceFull) {
        std::string mountPath;
        (void)settings->GetVolumeMountPath(mountPath);
        log.DebugLvl(kLabel, 0, jobId,
                     "Volume's data was transferred as part of the DSM conformance job that ran in the context of "
                     "corvane job [%lld] returning without doing anything for dataset member [%s] Volume mount "
                     "point:[%s]",
                     static_cast<long long>(jobId), backupRequest.c_str(), mountPath.c_str());
        CTuError setErr = settings->SetNoDataReadInReg(true);
        if (setErr.IsSuccess()) return CTuError();
        log.DebugLvl(kLabel, 0, jobId,
                     "Unable to set the no data read setting goign ahead with the backup request [%s]",
                     backupRequest.c_str());
        // Reached only when the flag could not be stored: it skips the reset below, and the
        // metadata is sent as usual.
        alreadySent = true;
    }
    if (!alreadySent) {
        log.DebugLvl(kLabel, 0, jobId,
                     "Volume's data was NOT transferred as part of the DSM conformance job that ran in the context "
                     "of corvane job [%lld] need to transfer data for backup request [%s] OR we have been asked by "
                     "the destination filer to force a full for this volume [%d].",
                     static_cast<long long>(jobId), backupRequest.c_str(), forceFull ? 1 : 0);
        // Clearing the flag can fail; that failure is only logged and the send goes on.
        if (settings->SetNoDataReadInReg(false).IsError())
            log.DebugLvl(kLabel, 0, jobId,
                         "Unable to set the no data read setting goign ahead with the backup request [%s]",
                         backupRequest.c_str());
    }

    std::string path;
    err = settings->GetSnapShotPath(path);
    if (err.IsError()) {
        err.Push(FX_HERE, "Unable to get the snapshot path to be replicated.");
        err.Push(FX_HERE, " ");
        return err;
    }
    snapshotPath = path;

    struct stat64 status;
    // The root's status is kept and passed to SendDirStart as the directory's own status.
    if (::stat64(snapshotPath.c_str(), &status) != 0) {
        int e = errno;
        char buf[256];
        // The GNU strerror_r returns the message pointer, which may or may not be buf.
        const char* text = strerror_r(e, buf, sizeof buf);
        log.Debug(kLabel, "Stat on root of backup :[%s]:[%d]:[%s] failed", snapshotPath.c_str(), e, text);
        log.DebugLvl(kLabel, -1, jobId, "Stat on root of backup :[%s]:[%d]:[%s] failed", snapshotPath.c_str(), e,
                     text);
        err = FXErrorUtil::ErrorErrNo(FX_HERE, e, "Stat on root of backup:[%s]:[%d]:[%s] failed", snapshotPath.c_str(),
                                      e, text);
        err.Push(FX_HERE, " ");
        return err;
    }

    log.DebugLvl(kLabel, -1, jobId, "Sending FS metadata for path:[%s] , Fake=[%d]", backupRequest.c_str(), 0);
    if (!hostInterface) {
        err = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The host interface has not been set");
        err.Push(FX_HERE, " ");
        return err;
    }
    err = hostInterface->SendDirStart(&status);
    if (err.IsError()) {
        err.Push(FX_HERE, "SendDirStart failed");
        err.Push(FX_HERE, " ");
        return err;
    }
    std::string normalized;
    // A request path that cannot be normalized stops the send after the directory start and before
    // any entry.
    err = REVUUtils::NormalizeLunPath(normalized, backupRequest);
    if (err.IsError()) {
        err.Push(FX_HERE, "Unable to get the normalized lun path name: for lun path[%s].", backupRequest.c_str());
        err.Push(FX_HERE, " ");
        return err;
    }
    // The entry is always named "lun" and has index 0, whatever the request path is.
    lunName = "lun";
    err = hostInterface->AddDirEntry(lunName, 0);
    if (err.IsError()) {
        err.Push(FX_HERE, "AddDirEntry failed");
        err.Push(FX_HERE, " ");
        return err;
    }
    err = hostInterface->SendDirEnd();
    if (err.IsError()) {
        err.Push(FX_HERE, "SendDirEnd failed");
        err.Push(FX_HERE, " ");
        return err;
    }
    log.DebugLvl(kLabel, 0, jobId, "Finished sending FS metadata for path:[%s] successfully.", backupRequest.c_str());
    return CTuError();
}
