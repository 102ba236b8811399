// The data step: streams the volume as the LUN file through the host
// interface, the host driving the volume reader in between.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/YMJobQuery.h"
#include "revu/REVUReader.h"
#include "revu/REVUVolumeReader.h"

namespace {
// Gives the log lines the literal text NULL for an empty string; the returned pointer is only
// valid while s lives and is unchanged.
const char* OrNull(const std::string& s) { return s.empty() ? "NULL" : s.c_str(); }
}  // namespace

// Checks the request, then reads the no-data-read setting to choose one of three paths. Value 1
// returns success at once. Any other non-zero value sends a file start of 0 bytes and a file end,
// with no reader. Zero builds a volume reader for the app type, configures it from the settings,
// confirms the job is running, sizes the LUN, and hands the reader to the host between file start
// and file end. Paths that leave the loop through break end with the closing steps after it.
CTuError REVUReader::SendFSData() {
    static const char* const kLabel = "REVUReader::SendFSData";
    EvDebug log;
    CTuError err;
    // Stays 0 on the no-data-read path, so the host is told the file holds 0 bytes.
    long long lunSize = 0;
    long long extentCount = 0;
    REVUVolumeReader* reader = nullptr;
    // 0 means a normal read, 1 means do nothing, and any other value means announce the file
    // without data.
    int noDataRead = 0;
    int noDataSend = 0;
    std::string snapshotId;
    std::string volumeId;
    std::string mountPath;
    std::string path;

    // Every exit below that ends in "break" runs the closing steps.
    do {
        // Checked before the settings, so an empty request reports that first even when the
        // settings are also missing.
        if (backupRequest.empty()) {
            err = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                          "Cannot start sending FS metadata, backup request has not been set");
            break;
        }
        // The request field is public, so a host can fill it without ever
        // calling SetBackUpRequest, which is what makes the settings.
        if (!settings) {
            err = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                          "Cannot start sending FS data, the settings have not been created "
                                          "(SetBackUpRequest was not called)");
            break;
        }

        // A setting that cannot be read counts as a normal backup, not as a failure.
        if (settings->GetNoDataReadSetting(noDataRead).IsError()) {
            log.DebugLvl(kLabel, 0, jobId,
                         "Unable to get the no data read setting, means a normal backup\\replication goign ahead "
                         "with the read.");
            noDataRead = 0;
        }
        // This return skips the closing steps: no reader exists yet, and the no-data-read value is
        // not written back.
        if (noDataRead == 1) {
            log.DebugLvl(kLabel, 0, jobId, "Returning without doing anything for [%s]", backupRequest.c_str());
            return CTuError();
        }
        // Only checked after the do-nothing case, so that case needs no host interface.
        if (!hostInterface) {
            err = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The host interface has not been set");
            break;
        }

        // With noDataRead = 2, for example, no reader is built, lunSize stays 0, and the host gets
        // file start and file end with nothing between them.
        if (noDataRead != 0) {
            log.DebugLvl(kLabel, 0, jobId,
                         "No data read & checksum set (we have to fake it , returning true without sending any "
                         "data for [%s]",
                         backupRequest.c_str());
        } else {
            // The app type is stored in the member as well, and it picks which reader class
            // getVolumeReader returns.
            appTypeId = static_cast<int>(settings->GetAppTypeId());
            log.DebugLvl(kLabel, -1, jobId, "Volume reader object , apptypeid=%d", static_cast<int>(appTypeId));
            // The reader is owned by this method and deleted after the loop; a null result returns
            // at once, skipping the closing steps.
            reader = REVUVolumeReader::getVolumeReader(appTypeId);
            if (!reader) {
                log.DebugLvl(kLabel, -1, jobId, "Unable to instantiate the volume reader object , apptypeid=%d",
                             static_cast<int>(appTypeId));
                err = FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Unable to instantiate the volume reader object");
                err.Push(FX_HERE, " ");
                return err;
            }

            volumeId = settings->GetSourceVolumeMountPath();
            log.DebugLvl(kLabel, -1, jobId, "Got Source volume ID:[%s]", volumeId.c_str());
            reader->setVolumeID(volumeId);
            mountPath = settings->GetSourceVolumeMountPath();
            log.DebugLvl(kLabel, -1, jobId, "Got Source volume mountpath:[%s]", mountPath.c_str());
            reader->setSourceVolumeMountPath(mountPath);
            // The reader starts from the checkpoint this object holds.
            reader->setInitCheckPoint(initCheckPoint);

            // Fields of this one-byte-packed object are not aligned: callees
            // that write through a reference get an aligned local instead.
            unsigned long long id = jobId;
            (void)settings->GetJobId(id);
            // If GetJobId fails, the local copy keeps the previous jobId, so the member is left
            // unchanged.
            jobId = id;
            // A job id of 0 ends the transfer before the job manager is asked.
            if (jobId == 0) {
                log.DebugLvl(kLabel, 0, jobId,
                             "Job [%lld] is NOT running\\valid, will fail the REVU data transfer.This request could "
                             "have been triggered by deleted subclient content or deleted subclient or by an old "
                             "data set with scheduling policy in dsm.",
                             static_cast<long long>(jobId));
                err = FXErrorUtil::ErrorErrNo(
                    FX_HERE, -1,
                    "Job [%lld] is NOT running\\valid, will fail the REVU data transfer.This request could have "
                    "been triggered by deleted subclient content or deleted subclient or by an old data set with "
                    "scheduling policy in dsm.",
                    static_cast<long long>(jobId));
                break;
            }

            {
                YMJobQuery query;
                YMPlatformInfo info;
                char server[1024];
                // Zeroed so a failed host-name lookup leaves an empty string for init, and the
                // 1023-byte limit on the next line leaves the final byte as the terminator.
                std::memset(server, 0, sizeof server);
                if (info.getHubClientHSHostName(server, 1023) != 0)
                    log.DebugLvl(kLabel, 0, jobId, "HubServer Hostname=[%s]", server);
                else
                    log.DebugLvl(kLabel, -1, jobId, "Failed to fetch the server name");
                query.setPlatformType(4);
                // A failed init is only logged and the transfer goes on; only a job manager that
                // answers with a status other than 1 stops it.
                if (!query.init(server)) {
                    // An unreachable job manager does not stop the data step.
                    log.DebugLvl(kLabel, -1, jobId, "Error in initializing the jobQry object [%s]",
                                 query.getLastError());
                } else if (query.GetJobStatus(jobId) == 1) {
                    log.DebugLvl(kLabel, 0, jobId, "Job [%lld] is running", static_cast<long long>(jobId));
                } else {
                    log.DebugLvl(kLabel, -1, jobId,
                                 "Job [%lld] is NOT running , will fail the REVU data transfer.This request could "
                                 "have been triggered by deleted subclient content or deleted subclient or by an "
                                 "old data set with scheduling policy in dsm.",
                                 static_cast<long long>(jobId));
                    err = FXErrorUtil::ErrorErrNo(
                        FX_HERE, -1,
                        "Job [%lld] is NOT running  will fail the REVU data transfer.This request could have been "
                        "triggered by deleted subclient content or deleted subclient or by an old data set with "
                        "scheduling policy in dsm.",
                        static_cast<long long>(jobId));
                    break;
                }
            }

            log.DebugLvl(kLabel, -1, jobId, "Got JOBId:[%lld]", static_cast<long long>(jobId));
            // These ids travel with the reader into the checksum settings it builds when sync
            // starts.
            reader->setJobId(jobId);
            reader->setAppTypeId(settings->GetAppTypeId());
            reader->setArchGroupCopyId(settings->GetArchGroupCopyId());
            reader->setAppId(settings->GetAppId());
            reader->setAppGUID(settings->GetAppGUID());
            reader->setClientId(settings->GetClientId());
            if (settings->isVirtualClient()) reader->SetVolGUIDForClust(settings->GetVolumeDiskClusGUID());

            // GetREVUBlockSize leaves the local unchanged on failure, so the member keeps its
            // earlier block size.
            unsigned int blockSize = revuBlockSize;
            (void)settings->GetREVUBlockSize(blockSize);
            revuBlockSize = blockSize;

            // A full transfer asked for here makes the reader skip the checksum database and send
            // every used extent.
            if (forceFull) {
                log.DebugLvl(kLabel, -1, jobId, "Got ForceFull:true");
                reader->forceFullTransfer();
            }

            // An unreadable setting means sending goes ahead. A value of 1 makes the reader still
            // read, hash and record extents, but skip sending them.
            if (settings->GetNoDataSendSettingFromReg(noDataSend).IsError()) {
                log.DebugLvl(kLabel, EvDebug::kNoLevel, jobId,
                             "Unable to get the no data send setting, ignoring this error and goign ahead with the "
                             "send.");
            } else if (noDataSend == 1) {
                log.DebugLvl(kLabel, EvDebug::kNoLevel, jobId, "No data xfer set");
                reader->setNoDataTransfer();
            }

            // The snapshot path is required; failure goes to the closing steps with this error.
            err = settings->GetSnapShotPath(path);
            if (err.IsError()) {
                err.Push(FX_HERE, "Unable to get the snapshot path to be replicated.");
                break;
            }
            reader->setSnapshot(snapshotId, path);
            log.DebugLvl(kLabel, 0, jobId, "SnapShotid=%s,CheckPoint=%d,Volid=%s,strSnapshotPath=%s, bForceFull=%d",
                         OrNull(snapshotId), static_cast<int>(initCheckPoint), OrNull(volumeId), OrNull(path), 0);

            // The reader's extent size is still its default here, so the LUN
            // is the device rounded up to whole 65,536-byte extents.
            if (!reader->getDeviceSizeBlockSize(extentCount, lunSize, err)) {
                // lunSize is whatever getDeviceSizeBlockSize left in it before failing.
                std::string text =
                    TuFormat("Failed to get Lun file size:[%lld] Error:[%s]", lunSize, err.AsString().c_str());
                log.DebugLvl(kLabel, -1, jobId, "%s", text.c_str());
                err.Push(FX_HERE, "%s", text.c_str());
                break;
            }
            log.DebugLvl(kLabel, -1, jobId, "Lun file size:[%lld], BlockCount=[%lld]", lunSize, extentCount);
        }

        // In the no-data-read path lunSize is still 0 here.
        err = hostInterface->SendFileStart(lunSize, 1);
        if (err.IsError()) {
            err.Push(FX_HERE, "Failed to send file start");
            break;
        }
        // Only the normal path has a reader to give the host.
        if (noDataRead == 0) {
            // The host may keep or change the list through its reference;
            // it gets an aligned vector, moved in and back at no cost.
            std::vector<unsigned long> extents(std::move(driverExtents));
            // The host drives the reader itself during this call, using the driver extent list and
            // its size when useDriverExtents is set.
            err = hostInterface->SendFileData(reader, useDriverExtents, extents,
                                              static_cast<unsigned long>(driverExtentSize));
            // Moved back even when the call fails, so the member keeps the list in whatever state
            // the host left it.
            driverExtents = std::move(extents);
            if (err.IsError()) {
                err.Push(FX_HERE, "Failed to send file data");
                break;
            }
        }
        // An end failure still falls out of the loop into the closing steps, now carrying this
        // context.
        err = hostInterface->SendFileEnd();
        if (err.IsError()) err.Push(FX_HERE, "Failed to send file End");
    } while (false);

    // Runs after every break and after the normal end, but never after the early returns for
    // do-nothing or a failed reader.
    if (settings) (void)settings->SetNoDataReadInReg(true);
    // A full transfer the reader switched to on its own, for example because no checksum database
    // was found, is kept in forceFull only when the whole step succeeded.
    if (!err.IsError() && reader && reader->getForceFullTransfer()) forceFull = true;
    // reader is still null on the no-data-read path, and deleting a null pointer does nothing.
    delete reader;
    reader = nullptr;
    if (err.IsError()) {
        // Adds this method's frame to the error stack before returning it.
        err.Push(FX_HERE, " ");
        return err;
    }
    return CTuError();
}
