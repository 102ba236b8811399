// The settings component: one volume job's identity values, and the
// setting, path and registry queries of a replication.
//
// Two ways to build it:
//  - from the backup request text (the front end): "key=value" lines, see
//    the README ("Backup request") for the keys;
//  - from the volume reader's fields (the transfers and the tools).
//
// Registry values live in the section "~Orvalent/REVU" (Registry.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/CTuError.h"
#include "platform/RevuExport.h"

class REVU_EXPORT REVUUtils {
public:
    explicit REVUUtils(const char* request);
    REVUUtils(unsigned long archGroupCopyId, unsigned long appTypeId, unsigned long appId,
              std::string sourceVolumeMountPath, std::string volumeId, unsigned long long jobId,
              unsigned long clientId, std::string appGUID);

    unsigned long GetAppTypeId() const { return appTypeId_; }
    unsigned long GetArchGroupCopyId() const { return archGroupCopyId_; }
    unsigned long GetAppId() const { return appId_; }
    unsigned long GetClientId() const { return clientId_; }
    std::string GetAppGUID() const { return appGUID_; }
    std::string GetSourceVolumeMountPath() const { return sourceVolume_; }
    std::string GetVolumeDiskClusGUID() const { return clusGUID_; }
    void SetDestinationFiler(std::string filer) { destFiler_ = std::move(filer); }
    std::string GetDestinationFiler() const { return destFiler_; }
    void SetVolumeDISKClusGUID(std::string guid) { clusGUID_ = std::move(guid); }

    // Request key "virtual_client", else registry "bREVU_VIRTUAL_CLIENT".
    bool isVirtualClient() const;
    // Registry "bREVU_OFFLINE_SEED".
    bool isOfflineSeedingJob() const;

    // Request key "conformance_job_id"; an error when there is none.
    CTuError GetCorvaneJobIdForDSMConformanceJob(unsigned long long& jobId) const;
    // Request key "mount_path", else the source volume.
    CTuError GetVolumeMountPath(std::string& path) const;
    // Request key "snapshot": the snapshot device or image to read.
    CTuError GetSnapShotPath(std::string& path) const;
    // A path name for the LUN from the request's source volume.
    static CTuError NormalizeLunPath(std::string& out, std::string request);

    // The persistent no-data-read value of this volume (registry section
    // "~Orvalent/REVU_NoDataRead"). true reads back as 1, false as 0.
    CTuError SetNoDataReadInReg(bool value);
    CTuError GetNoDataReadSetting(int& value) const;
    // 1 means walk the volume without sending extent data. Request key
    // "no_data_send", else registry "bREVU_NO_DATA_SEND"; 0 when neither.
    CTuError GetNoDataSendSettingFromReg(int& value) const;

    // Request key "job_id" (or the job id given to the constructor).
    CTuError GetJobId(unsigned long long& jobId) const;
    // Registry "iREVU_BLOCK_SIZE"; the output is untouched on failure.
    CTuError GetREVUBlockSize(unsigned int& size) const;

    // Registry "sREVU_DB_DIR", else <home>/revudb; created on demand.
    CTuError GetREVUDBDir(std::string& dir) const;
    // <db dir>/REVU_<agc>_<type>_<app>_<volume>_<hash>.db: a different file
    // name for every volume, since the base-folder copy is told apart by
    // its name alone.
    CTuError GenerateREVUDBFilePath(std::string& path) const;
    // Records a database path for the upload at the end of the job
    // (<home>/jobs/<job id>.dbfiles).
    CTuError WriteREVUDBFilePath(std::string path) const;
    static CTuError ReadREVUDBFilePaths(unsigned long long jobId, std::vector<std::string>& paths);
    // "<client>:<source volume>".
    CTuError GenerateDataSetMember(std::string& member) const;

    // Registry access for the engine: section joined with "/" and subKey
    // when subKey is given. true when the value exists (and, for integers,
    // parses); the output is untouched otherwise.
    static bool GetRegInt(const char* section, const char* subKey, const char* name, int* value);
    static bool GetRegStr(const char* section, const char* subKey, const char* name, std::string& value);

    // Whether the request text parsed; the reason when it did not.
    bool RequestValid() const { return requestError_.empty(); }
    const std::string& RequestError() const { return requestError_; }

private:
    bool Lookup(const std::string& key, std::string* value) const;
    CTuError RequestValue(const char* key, std::string* value) const;
    std::string NoDataReadName() const;

    bool fromRequest_ = false;
    std::map<std::string, std::string> request_;
    std::string requestError_;
    unsigned long archGroupCopyId_ = 0;
    unsigned long appTypeId_ = 0;
    unsigned long appId_ = 0;
    unsigned long clientId_ = 0;
    unsigned long long jobId_ = 0;
    bool jobIdValid_ = false;
    std::string appGUID_;
    std::string sourceVolume_;
    std::string volumeId_;
    std::string clusGUID_;
    std::string destFiler_;
};

// Parses request text into key/value pairs; false with a reason for text
// that is not "key=value" lines. Shared with the host.
bool ParseBackupRequest(const std::string& text, std::map<std::string, std::string>& out, std::string& error);
// A 64-bit FNV-1a hash, as 16 hex digits.
std::string StableHashHex(const std::string& text);
