/*
 * Turns a backup request's key=value text, or values passed in directly, into one volume job's
 * identity and settings. Setting and path queries are answered from that map, with the registry as
 * fallback. Only the request constructor fills the key map; with the other constructor every
 * request lookup misses, and getters use the stored fields or the registry. Checksum database
 * paths are built from the identity numbers and the volume, and each one is appended under a lock
 * to a per-job list that ReadREVUDBFilePaths returns.
 */
#include "platform/REVUUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/CTuFile.h"
#include "platform/EvDebug.h"
#include "platform/PlatformInfo.h"
#include "platform/Registry.h"

namespace {

// Keys outside this list stay in the map, but the constructor logs them as ignored.
const char* const kKnownKeys[] = {
    "source_volume", "snapshot",  "mount_path",      "filer",     "qtree",
    "client_id",     "client",    "app_id",          "app_type_id", "arch_group_copy_id",
    "app_guid",      "job_id",    "conformance_job_id", "virtual_client", "cluster_guid",
    "no_data_send",
};

// Accepts decimal digits only: a sign, trailing text or overflow (strtoull sets ERANGE) returns
// false with *out untouched. "42" passes, while "42x" and "-1" fail.
bool ParseUnsigned(const std::string& text, unsigned long long* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0') return false;
    *out = v;
    return true;
}

// Strips spaces, tabs and carriage returns from both ends, so a CRLF request line loses its CR and
// an all-blank string becomes empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Characters other than letters, digits, '.', '-' and '_' become '_', and the text is cut at
// maxLen. Leading dots are then removed, and an empty result becomes "vol". Example: "/vol/data 1"
// gives "_vol_data_1", and "..x" gives "x".
std::string SafeFilePart(const std::string& text, size_t maxLen) {
    std::string out;
    for (char c : text) {
        if (out.size() >= maxLen) break;
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        out += ok ? c : '_';
    }
    while (!out.empty() && out.front() == '.') out.erase(0, 1);  // never a hidden or ".." name
    return out.empty() ? std::string("vol") : out;
}

}  // namespace

// The result depends only on the bytes, so the same text gives the same 16 digits in every run.
// The buffer holds those digits plus the terminator.
std::string StableHashHex(const std::string& text) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", h);
    return buf;
}

// A failed parse leaves out empty. Blank and '#' lines are skipped but still counted in the
// reported line number. Keys allow only lowercase letters, digits and '_', values may be empty,
// and a repeated key keeps its last value. Example: "job_id = 42\n# note" gives {job_id: "42"}.
bool ParseBackupRequest(const std::string& text, std::map<std::string, std::string>& out, std::string& error) {
    out.clear();
    error.clear();
    if (text.find('\0') != std::string::npos) {
        error = "the request holds a NUL byte";
        return false;
    }
    size_t pos = 0;
    int lineNo = 0;
    // Using <= reads the text after the last newline as a line; a trailing newline only adds a
    // blank line, which is skipped.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = Trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "line " + std::to_string(lineNo) + " is not key=value";
            return false;
        }
        std::string key = Trim(line.substr(0, eq));
        for (char c : key)
            if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')) {
                error = "line " + std::to_string(lineNo) + " has an invalid key";
                return false;
            }
        out[key] = Trim(line.substr(eq + 1));
    }
    // Text holding only blanks and comments is a failure, not an empty request.
    if (out.empty()) {
        error = "the request is empty";
        return false;
    }
    return true;
}

// On a parse failure requestError_ is kept and the numbers stay 0, so every RequestValue call
// reports that reason. Missing or non-decimal numbers leave their fields at 0. Only job_id records
// whether it parsed, which lets GetJobId tell a bad value from a missing one.
REVUUtils::REVUUtils(const char* request) : fromRequest_(true) {
    std::string text = request ? request : "";
    if (!ParseBackupRequest(text, request_, requestError_)) {
        EvDebug log;
        log.DebugLvl("REVUUtils::REVUUtils", -1, 0, "Invalid backup request: %s", requestError_.c_str());
        request_.clear();
        return;
    }
    for (const auto& kv : request_) {
        bool known = false;
        for (const char* k : kKnownKeys) known = known || kv.first == k;
        if (!known) {
            EvDebug log;
            log.DebugLvl("REVUUtils::REVUUtils", 1, 0, "Ignoring unknown backup request key [%s]", kv.first.c_str());
        }
    }
    // Writes *out only when the key is present and parses; otherwise the member keeps its default
    // of 0.
    auto num = [this](const char* key, unsigned long* out) {
        auto it = request_.find(key);
        unsigned long long v = 0;
        if (it != request_.end() && ParseUnsigned(it->second, &v)) *out = static_cast<unsigned long>(v);
    };
    num("arch_group_copy_id", &archGroupCopyId_);
    num("app_type_id", &appTypeId_);
    num("app_id", &appId_);
    num("client_id", &clientId_);
    auto it = request_.find("job_id");
    if (it != request_.end()) jobIdValid_ = ParseUnsigned(it->second, &jobId_);
    Lookup("app_guid", &appGUID_);
    Lookup("source_volume", &sourceVolume_);
    volumeId_ = sourceVolume_;
    Lookup("cluster_guid", &clusGUID_);
    Lookup("filer", &destFiler_);
}

// fromRequest_ stays false and the map stays empty, so request lookups always miss and the given
// jobId counts as valid.
REVUUtils::REVUUtils(unsigned long archGroupCopyId, unsigned long appTypeId, unsigned long appId,
                     std::string sourceVolumeMountPath, std::string volumeId, unsigned long long jobId,
                     unsigned long clientId, std::string appGUID)
    : archGroupCopyId_(archGroupCopyId),
      appTypeId_(appTypeId),
      appId_(appId),
      clientId_(clientId),
      jobId_(jobId),
      jobIdValid_(true),
      appGUID_(std::move(appGUID)),
      sourceVolume_(std::move(sourceVolumeMountPath)),
      volumeId_(std::move(volumeId)) {}

bool REVUUtils::Lookup(const std::string& key, std::string* value) const {
    auto it = request_.find(key);
    if (it == request_.end()) return false;
    *value = it->second;
    return true;
}

// An absent key and an empty value both fail as missing; after a failed parse, the parse reason is
// reported instead.
CTuError REVUUtils::RequestValue(const char* key, std::string* value) const {
    if (fromRequest_ && !requestError_.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid backup request (%s), no value %s",
                                       requestError_.c_str(), key);
    if (!Lookup(key, value) || value->empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Backup request value %s is missing", key);
    return CTuError();
}

// A request value that is not a flag falls through to the registry. A registry error or an unset
// value gives false.
bool REVUUtils::isVirtualClient() const {
    std::string v;
    bool flag = false;
    if (Lookup("virtual_client", &v) && RegistryParseBool(v, &flag)) return flag;
    bool found = false;
    CTuError err = RegistryGetBool(kRevuSection, "bREVU_VIRTUAL_CLIENT", &flag, &found);
    return err.IsSuccess() && found && flag;
}

// A registry error is logged with the job id and treated as false.
bool REVUUtils::isOfflineSeedingJob() const {
    bool flag = false, found = false;
    CTuError err = RegistryGetBool(kRevuSection, "bREVU_OFFLINE_SEED", &flag, &found);
    if (err.IsError()) {
        EvDebug log;
        log.DebugLvl("REVUUtils::isOfflineSeedingJob", -1, jobId_, "%s", err.AsString().c_str());
    }
    return err.IsSuccess() && found && flag;
}

// jobId is written only when the value is present and plain decimal.
CTuError REVUUtils::GetCorvaneJobIdForDSMConformanceJob(unsigned long long& jobId) const {
    std::string v;
    CTuError err = RequestValue("conformance_job_id", &v);
    if (err.IsError()) return err;
    unsigned long long id = 0;
    if (!ParseUnsigned(v, &id))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Backup request value conformance_job_id is not a number: [%s]",
                                       v.c_str());
    jobId = id;
    return CTuError();
}

// An empty mount_path counts as absent. When the source volume is empty too, the final
// RequestValue can only fail, and its error is returned with path untouched.
CTuError REVUUtils::GetVolumeMountPath(std::string& path) const {
    std::string v;
    if (Lookup("mount_path", &v) && !v.empty()) {
        path = v;
        return CTuError();
    }
    if (!sourceVolume_.empty()) {
        path = sourceVolume_;
        return CTuError();
    }
    return RequestValue("mount_path", &v);
}

CTuError REVUUtils::GetSnapShotPath(std::string& path) const {
    std::string v;
    CTuError err = RequestValue("snapshot", &v);
    if (err.IsError()) return err;
    path = v;
    return CTuError();
}

// Parses the given text itself, so it needs no object. The result is the source volume passed
// through SafeFilePart and capped at 200 characters.
CTuError REVUUtils::NormalizeLunPath(std::string& out, std::string request) {
    std::map<std::string, std::string> kv;
    std::string why;
    if (!ParseBackupRequest(request, kv, why))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid backup request: %s", why.c_str());
    auto it = kv.find("source_volume");
    if (it == kv.end() || it->second.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Backup request value source_volume is missing");
    out = SafeFilePart(it->second, 200);
    return CTuError();
}

// A sibling of the REVU section, not a sub-section: a section is a file,
// so "~Orvalent/REVU/NoDataRead" would need "~Orvalent/REVU" to be a
// folder, and the two could never exist together.
static std::string NoDataReadSection() { return std::string(kRevuSection) + "_NoDataRead"; }

// The 'i' prefix marks an integer name for the registry. Hashing the volume and app id together
// gives each pair its own fixed-length name, whatever characters the volume holds.
std::string REVUUtils::NoDataReadName() const {
    return "iNO_DATA_READ_" + StableHashHex(sourceVolume_ + "\n" + std::to_string(appId_));
}

CTuError REVUUtils::SetNoDataReadInReg(bool value) {
    return RegistrySetInt(NoDataReadSection(), NoDataReadName(), value ? 1 : 0);
}

CTuError REVUUtils::GetNoDataReadSetting(int& value) const {
    long long v = 0;
    bool found = false;
    CTuError err = RegistryGetInt64(NoDataReadSection(), NoDataReadName(), &v, &found);
    if (err.IsError()) return err;
    if (!found)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Registry value %s (no data read) is not set",
                                       NoDataReadName().c_str());
    value = static_cast<int>(v);
    return CTuError();
}

// Unlike isVirtualClient, a request value that is not a flag is an error here, not a fall-through
// to the registry.
CTuError REVUUtils::GetNoDataSendSettingFromReg(int& value) const {
    std::string v;
    bool flag = false;
    if (Lookup("no_data_send", &v)) {
        if (!RegistryParseBool(v, &flag))
            return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Backup request value no_data_send is not a flag: [%s]",
                                           v.c_str());
        value = flag ? 1 : 0;
        return CTuError();
    }
    bool found = false;
    CTuError err = RegistryGetBool(kRevuSection, "bREVU_NO_DATA_SEND", &flag, &found);
    if (err.IsError()) return err;
    value = (found && flag) ? 1 : 0;
    return CTuError();
}

// Either failure sets jobId to 0 before the error is returned.
CTuError REVUUtils::GetJobId(unsigned long long& jobId) const {
    if (fromRequest_) {
        std::string v;
        CTuError err = RequestValue("job_id", &v);
        if (err.IsError()) {
            jobId = 0;
            return err;
        }
        if (!jobIdValid_) {
            jobId = 0;
            return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Backup request value job_id is not a number: [%s]",
                                           v.c_str());
        }
    }
    jobId = jobId_;
    return CTuError();
}

// Accepts 1 to 1073741824 (1 << 30); zero, negatives and larger values fail.
CTuError REVUUtils::GetREVUBlockSize(unsigned int& size) const {
    long long v = 0;
    bool found = false;
    CTuError err = RegistryGetInt64(kRevuSection, "iREVU_BLOCK_SIZE", &v, &found);
    if (err.IsError()) return err;
    if (!found) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "Registry value iREVU_BLOCK_SIZE is not set");
    if (v <= 0 || v > (1LL << 30))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Registry value iREVU_BLOCK_SIZE is out of range: %lld", v);
    size = static_cast<unsigned int>(v);
    return CTuError();
}

// An unset or empty registry value falls back to <home>/revudb. The folder is created before the
// path is handed out, and dir stays untouched if that fails.
CTuError REVUUtils::GetREVUDBDir(std::string& dir) const {
    std::string d;
    if (!RegistryGetStr(kRevuSection, "sREVU_DB_DIR", d) || d.empty()) d = PlatformHomeDirectory() + "/revudb";
    CTuError err = CTuDirectory::Create(d, true);
    if (err.IsError()) return err;
    dir = d;
    return CTuError();
}

// Example: ids 5, 7 and 9 with volume "/vol/a" give REVU_5_7_9__vol_a_<hash>.db. The hash covers
// the unsanitised volume, so "/vol/a" and "_vol_a", which SafeFilePart maps alike, still get
// different files.
CTuError REVUUtils::GenerateREVUDBFilePath(std::string& path) const {
    std::string volume = volumeId_.empty() ? sourceVolume_ : volumeId_;
    if (volume.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No volume id to name the checksum database after");
    std::string dir;
    CTuError err = GetREVUDBDir(dir);
    if (err.IsError()) return err;
    std::string key = std::to_string(archGroupCopyId_) + "_" + std::to_string(appTypeId_) + "_" + std::to_string(appId_);
    path = dir + "/REVU_" + key + "_" + SafeFilePart(volume, 80) + "_" + StableHashHex(key + "\n" + volume) + ".db";
    return CTuError();
}

static std::string DbListPath(unsigned long long jobId) {
    return PlatformHomeDirectory() + "/jobs/" + std::to_string(jobId) + ".dbfiles";
}

// A missing list is an empty list, not an error. Reading stops at end of file or once past 1 MiB.
// Each non-empty line is one path, untrimmed and in file order.
CTuError REVUUtils::ReadREVUDBFilePaths(unsigned long long jobId, std::vector<std::string>& paths) {
    paths.clear();
    CTuFile f;
    CTuError err = f.Open(DbListPath(jobId), O_RDONLY, 0);
    if (err.IsError()) return FXErrorUtil::IsErrNo(err, ENOENT) ? CTuError() : err;
    std::string data;
    char buf[4096];
    for (;;) {
        unsigned int got = 0;
        err = f.Read(buf, sizeof buf, &got);
        if (err.IsError()) return err;
        if (got == 0) break;
        data.append(buf, got);
        if (data.size() > (1u << 20)) break;
    }
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) nl = data.size();
        std::string line = data.substr(pos, nl - pos);
        if (!line.empty()) paths.push_back(line);
        pos = nl + 1;
    }
    return CTuError();
}

// The list is newline-separated, so a path holding a newline would become two entries.
CTuError REVUUtils::WriteREVUDBFilePath(std::string path) const {
    if (path.empty() || path.find('\n') != std::string::npos)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid checksum database path [%s]", path.c_str());
    std::string dir = PlatformHomeDirectory() + "/jobs";
    CTuError err = CTuDirectory::Create(dir, true);
    if (err.IsError()) return err;
    std::string listPath = DbListPath(jobId_);
    // Serialise writers of the same list; the rename keeps readers safe.
    int lockFd = ::open((listPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
    std::vector<std::string> paths;
    err = ReadREVUDBFilePaths(jobId_, paths);
    bool present = false;
    for (const auto& p : paths) present = present || p == path;
    // A path that is already listed writes nothing and returns the read's success, so recording
    // the same database twice is harmless.
    if (err.IsSuccess() && !present) {
        paths.push_back(path);
        // The temporary copy is synced and closed before the rename, so readers see either the old
        // list or the whole new one. Any failed step skips the rename.
        std::string tmp = listPath + ".tmp";
        CTuFile out;
        err = out.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0640);
        std::string data;
        for (const auto& p : paths) data += p + "\n";
        if (err.IsSuccess()) err = out.Write(data.data(), static_cast<unsigned int>(data.size()));
        if (err.IsSuccess()) err = out.Sync();
        CTuError closeErr = out.Close();
        if (err.IsSuccess()) err = closeErr;
        if (err.IsSuccess() && ::rename(tmp.c_str(), listPath.c_str()) != 0)
            err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "rename(%s) failed", listPath.c_str());
    }
    // Closing the descriptor releases the flock.
    if (lockFd >= 0) ::close(lockFd);
    return err;
}

// Example: client "h1" and volume "/vol/a" give "h1:/vol/a"; a null client name gives ":/vol/a".
CTuError REVUUtils::GenerateDataSetMember(std::string& member) const {
    if (sourceVolume_.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No source volume for the dataset member");
    const char* client = YMPI_Focus::getFocusClientName(false);
    member = std::string(client ? client : "") + ":" + sourceVolume_;
    return CTuError();
}

// Example: section "a" with subKey "b" gives "a/b"; a null or empty subKey adds nothing.
static std::string JoinSection(const char* section, const char* subKey) {
    std::string s = section ? section : "";
    if (subKey && *subKey) s += std::string("/") + subKey;
    return s;
}

bool REVUUtils::GetRegInt(const char* section, const char* subKey, const char* name, int* value) {
    if (!name || !value) return false;
    return RegistryGetInt(JoinSection(section, subKey), name, value);
}

bool REVUUtils::GetRegStr(const char* section, const char* subKey, const char* name, std::string& value) {
    if (!name) return false;
    return RegistryGetStr(JoinSection(section, subKey), name, value);
}
