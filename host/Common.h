// What the commands of the host programs share: the request text they
// build, the identity values they use, logging set-up and error output.
#pragma once

#include <string>
#include <vector>

#include "platform/CTuError.h"

namespace host {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Identity values of this host's jobs. The application id is per
// destination (AppIdForDestination); the others are fixed.
constexpr unsigned long kAppTypeId = 29;
constexpr unsigned long kArchGroupCopyId = 1;

struct RequestFields {
    std::string volume;     // source_volume
    std::string snapshot;   // snapshot
    std::string mountPath;  // mount_path
    std::string filer;
    std::string qtree;
    unsigned long long jobId = 0;
    unsigned long appId = 0;
    bool noDataSend = false;
};

// A value the request text can carry unchanged: one line, no blanks at
// either end (the parser trims them), not empty.
bool RequestValueOk(const std::string& value);
std::string BuildRequest(const RequestFields& f);

// --log-level (REVU_LOG_LEVEL for this process and its children) and
// --verbose (log lines on standard error too). false for a bad level.
bool SetupLogging(const std::string& level, bool verbose);

// The extent size in force: the registry value iREVU_BLOCK_SIZE, else
// 65536.
unsigned int RegistryExtentSize();

// Prints "revu: <text>" on standard error; returns kExitFailed.
int Fail(const CTuError& err);
int Fail(const std::string& text);
int UsageError(const std::string& text, const char* usage);

// Whether n is a power of two within [lo, hi].
bool PowerOfTwoIn(unsigned long long n, unsigned long long lo, unsigned long long hi);

// Size in bytes of a block device or regular file; false when neither.
bool SourceSize(const std::string& path, unsigned long long* bytes, std::string* why);

// The commands of revu.
int CmdBackup(const std::vector<std::string>& args);
int CmdJob(const std::vector<std::string>& args);
int CmdVerify(const std::vector<std::string>& args);
int CmdChecksum(const std::vector<std::string>& args);
int CmdSeed(const std::vector<std::string>& args);
int CmdLabel(const std::vector<std::string>& args);

}  // namespace host
