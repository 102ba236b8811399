/*
 * Shared helpers for the host commands. They vet values and build the newline-separated key=value
 * request text, set the log level through the environment, take the extent size from the registry
 * or a default, print errors and return the matching exit status, and measure a source file or
 * block device. The functions share no state.
 */
#include "host/Common.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/HostUtil.h"
#include "platform/EvDebug.h"
#include "platform/Registry.h"

namespace host {

// Refuses empty values, any line break or NUL, and a space or tab at either end. Inner blanks are
// allowed, so "my vol" passes and "vol1 " fails.
bool RequestValueOk(const std::string& value) {
    if (value.empty()) return false;
    for (char c : value)
        if (c == '\n' || c == '\r' || c == '\0') return false;
    return value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t';
}

// Values go in as given. A value holding a newline would add a line of its own, which is why
// RequestValueOk exists to screen them.
std::string BuildRequest(const RequestFields& f) {
    std::string r;
    r += "source_volume=" + f.volume + "\n";
    r += "snapshot=" + f.snapshot + "\n";
    r += "mount_path=" + f.mountPath + "\n";
    r += "filer=" + f.filer + "\n";
    r += "qtree=" + f.qtree + "\n";
    r += "job_id=" + std::to_string(f.jobId) + "\n";
    r += "app_id=" + std::to_string(f.appId) + "\n";
    r += "app_type_id=" + std::to_string(kAppTypeId) + "\n";
    r += "arch_group_copy_id=" + std::to_string(kArchGroupCopyId) + "\n";
    // The key is written only when the flag is set; a request without no_data_send leaves it out.
    if (f.noDataSend) r += "no_data_send=1\n";
    return r;
}

bool SetupLogging(const std::string& level, bool verbose) {
    if (!level.empty()) {
        long long v = 0;
        // Only whole numbers from -1 to 7 are accepted. "8" returns false and leaves the
        // environment unchanged. Overwriting with setenv lets child processes inherit the new
        // level.
        if (!ParseI64(level, &v) || v < -1 || v > 7) return false;
        ::setenv("REVU_LOG_LEVEL", std::to_string(v).c_str(), 1);
    }
    EvDebug::ReloadLevel();
    if (verbose) EvDebug::SetStderr(true);
    return true;
}

unsigned int RegistryExtentSize() {
    long long v = 0;
    bool found = false;
    CTuError err = RegistryGetInt64(kRevuSection, "iREVU_BLOCK_SIZE", &v, &found);
    // The default 65536 applies on a registry error, a missing value, or anything that is not a
    // power of two from 2 to 2^30. For example, 3000 gives 65536 and 4096 gives 4096.
    if (err.IsError() || !found || v <= 1 || v > (1LL << 30) || (v & (v - 1)) != 0) return 65536;
    return static_cast<unsigned int>(v);
}

int Fail(const CTuError& err) { return Fail(err.AsString()); }

int Fail(const std::string& text) {
    // stdout is flushed first so that anything already printed appears before the error line.
    std::fflush(stdout);
    std::fprintf(stderr, "revu: %s\n", text.c_str());
    return kExitFailed;
}

int UsageError(const std::string& text, const char* usage) {
    std::fflush(stdout);
    std::fprintf(stderr, "revu: %s\n%s", text.c_str(), usage);
    return kExitUsage;
}

bool PowerOfTwoIn(unsigned long long n, unsigned long long lo, unsigned long long hi) {
    // When lo is 0, n of 0 passes, because 0 & (0 - 1) is 0.
    return n >= lo && n <= hi && (n & (n - 1)) == 0;
}

bool SourceSize(const std::string& path, unsigned long long* bytes, std::string* why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *why = std::string(std::strerror(errno));
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        *bytes = static_cast<unsigned long long>(st.st_size);
        return true;
    }
    if (!S_ISBLK(st.st_mode)) {
        *why = "neither a block device nor a regular file";
        return false;
    }
    // st_size of a block device is not its capacity, so the device is opened and asked with
    // BLKGETSIZE64.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string(std::strerror(errno));
        return false;
    }
    unsigned long long v = 0;
    int rc = ::ioctl(fd, BLKGETSIZE64, &v);
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    if (rc != 0) {
        *why = std::string("BLKGETSIZE64: ") + std::strerror(e);
        return false;
    }
    *bytes = v;
    return true;
}

}  // namespace host
