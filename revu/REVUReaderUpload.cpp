// The last step of a job: the checksum databases its transfers wrote are
// stored with the job through the directory-change sender.
#include "platform/DirChange.h"
#include "platform/EvDebug.h"
#include "revu/REVUReader.h"

CTuError REVUReader::UploadREVUDBFiles(std::vector<std::string>& files) {
    static const char* const kLabel = "REVUReader::UploadREVUDBFiles";
    EvDebug log;
    log.Init(0, jobId, false, nullptr);
    std::string token = constructJobToken(static_cast<long long>(jobId), 0, 0);
    const char* hostName = EvDebug::getHostName();
    // The settings come with the backup request; a host that skipped it
    // still gets its files stored, under application id 0.
    unsigned long appId = settings ? settings->GetAppId() : 0;

    log.Debug(kLabel, " created fake jobToken '%s',hubcellid=%ld,hostname=%s,apptypeid=%d,appid=%d", token.c_str(),
              static_cast<long>(hubCellId), hostName, appTypeId, static_cast<int>(appId));

    int result = sendDirChange(static_cast<unsigned int>(hubCellId), static_cast<unsigned int>(appId), 1,
                               token.c_str(), hostName, nullptr, '/', false, false, true, true, nullptr, false, 240,
                               2, &files, nullptr, 0, false);
    if (result >= 0) return CTuError();

    const char* suffix = result < -1 ? " (fail job)" : "";
    log.DebugLvl(kLabel, -1, jobId, "Error during initialize sendDirChange [%s].", suffix);
    return FXErrorUtil::ErrorErrNo(FX_HERE, result, "Error during initialize sendDirChange [%s].", suffix);
}
