/*
 * Keeps each job's state as a decimal number in its own file in the job store, written through a
 * unique temporary file and a rename so a reader sees either the old or the new number.
 * JobStoreGetState is the single reader; JobStoreList and YMJobQuery::GetJobStatus build on it,
 * and JobStoreNewJobId probes the same paths for a free id. YMJobQuery::init must succeed before
 * GetJobStatus answers anything but 0. YMPlatformInfo reads the hub host name from the registry.
 */
#include "platform/YMJobQuery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/CTuFile.h"
#include "platform/PlatformInfo.h"
#include "platform/Registry.h"
#include "platform/TuSys.h"

std::string JobStoreDirectory() { return PlatformHomeDirectory() + "/jobs"; }

static std::string StatePath(unsigned long long jobId) {
    return JobStoreDirectory() + "/" + std::to_string(jobId) + ".state";
}

CTuError JobStoreSetState(unsigned long long jobId, int state) {
    if (jobId == 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Job id 0 is not a job");
    // What the reader accepts back; anything else would read as corrupt.
    if (state < 0 || state > 1000)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Job state %d is out of range", state);
    // The store folder is created on the first write, so a fresh home needs no setup.
    CTuError err = CTuDirectory::Create(JobStoreDirectory(), true);
    if (err.IsError()) return err;
    std::string path = StatePath(jobId);
    // A name of its own for every writer, threads of one process included,
    // and never an existing file (nor a link planted under that name).
    static std::atomic<unsigned long> serial{0};
    // For example, process 4242 writing job 17 for the third time uses 17.state.tmp4242.3.
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(++serial);
    CTuFile f;
    err = f.Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0640);
    if (err.IsError()) return err;
    std::string text = std::to_string(state) + "\n";
    err = f.Write(text.data(), static_cast<unsigned int>(text.size()));
    // The data is synced before the rename, so the new name never points at bytes held only in
    // memory.
    if (err.IsSuccess()) err = f.Sync();
    CTuError closeErr = f.Close();
    // A close error counts only when write and sync succeeded, so the first failure is the one
    // reported.
    if (err.IsSuccess()) err = closeErr;
    if (err.IsSuccess() && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "rename(%s) failed", path.c_str());
    // On any failure the temporary file is unlinked and the previous state file stays as it was.
    if (err.IsError()) {
        ::unlink(tmp.c_str());
        return err;
    }
    // Make the rename itself durable; the state is already safe to read.
    CTuFile dir;
    // Failing to open or sync the folder is ignored: err is already success here, so the caller
    // still sees the write as done.
    if (dir.Open(JobStoreDirectory(), O_RDONLY | O_DIRECTORY, 0).IsSuccess()) (void)TuSys().fsync(dir.Fd());
    return err;
}

CTuError JobStoreGetState(unsigned long long jobId, int* state, bool* found) {
    *found = false;
    CTuFile f;
    // Non-blocking, and only a regular file counts: a FIFO or device put in
    // the store's place must not hang or feed the poll of a transfer.
    CTuError err = f.Open(StatePath(jobId), O_RDONLY | O_NONBLOCK, 0);
    // A missing file is not an error: found stays false and the caller gets success.
    if (err.IsError()) return FXErrorUtil::IsErrNo(err, ENOENT) ? CTuError() : err;
    struct stat st;
    if (::fstat(f.Fd(), &st) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't examine the job store file of job %llu", jobId);
    if (!S_ISREG(st.st_mode))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Job store file of job %llu is not a regular file", jobId);
    char buf[32] = {0};
    unsigned int got = 0;
    // At most 31 bytes are read, so the terminator written below always fits.
    err = f.Read(buf, sizeof buf - 1, &got);
    if (err.IsError()) return err;
    buf[got] = '\0';
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(buf, &end, 10);
    // Accepts what JobStoreSetState writes: "7\n" gives 7, and "7" alone also passes, while "7x",
    // an empty file or "1001\n" are corrupt.
    if (errno != 0 || end == buf || (*end != '\n' && *end != '\0') || v < 0 || v > 1000)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Job store file of job %llu is corrupt", jobId);
    *state = static_cast<int>(v);
    *found = true;
    return CTuError();
}

CTuError JobStoreRemove(unsigned long long jobId) {
    // Removing an absent job succeeds, so a repeated removal is harmless.
    if (::unlink(StatePath(jobId).c_str()) != 0 && errno != ENOENT)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't remove job %llu", jobId);
    return CTuError();
}

CTuError JobStoreList(std::vector<std::pair<unsigned long long, int>>& jobs) {
    jobs.clear();
    DIR* d = ::opendir(JobStoreDirectory().c_str());
    // A store folder that does not exist yet gives an empty list, not an error.
    if (!d) return errno == ENOENT ? CTuError() : FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't read the job store");
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        const std::string suffix = ".state";
        // Only names ending in ".state" with something before it count; this also skips "." and
        // ".." and the temporary files, whose names end in ".tmp<pid>.<n>".
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string idText = name.substr(0, name.size() - suffix.size());
        // Digits only, so names like "abc.state" or "-1.state" are skipped.
        if (idText.find_first_not_of("0123456789") != std::string::npos) continue;
        unsigned long long id = std::strtoull(idText.c_str(), nullptr, 10);
        int state = 0;
        bool found = false;
        // Corrupt, unreadable or vanished entries are left out instead of failing the whole list.
        if (JobStoreGetState(id, &state, &found).IsSuccess() && found) jobs.emplace_back(id, state);
    }
    ::closedir(d);
    std::sort(jobs.begin(), jobs.end());
    return CTuError();
}

unsigned long long JobStoreNewJobId() {
    // Seconds modulo 100000000, times 100: a clock of 1234567890 s gives 3456789000, so the first
    // candidate is 3456789001, leaving 99 ids per second before reaching the next second's range.
    unsigned long long id = static_cast<unsigned long long>(std::time(nullptr)) % 100000000ULL * 100ULL;
    for (;;) {
        ++id;
        struct stat st;
        if (::stat(StatePath(id).c_str(), &st) != 0) return id;
    }
}

const char* JobStateName(int state) {
    switch (state) {
        case 1: return "RUNNING";
        case 2: return "PENDING";
        case 3: return "WAITING";
        case 4: return "COMPLETED";
        case 5: return "SUSPENDED";
        case 6: return "KILLPENDING";
        case 7: return "STOPPED";
        case 10: return "COMPLETEDFAIL";
        default: return "UNKNOWN";
    }
}

bool YMJobQuery::init(const char* serverHostName) {
    server_ = serverHostName ? serverHostName : "";
    std::string dir = JobStoreDirectory();
    // Each check records its reason in lastError_ and leaves ready_ false, so GetJobStatus keeps
    // returning 0.
    if (!PlatformMakeDirs(dir)) {
        lastError_ = "job store " + dir + " cannot be created: " + std::strerror(errno);
        ready_ = false;
        return false;
    }
    // Read and search permission are what GetJobStatus needs to open state files; write access is
    // not checked.
    if (::access(dir.c_str(), R_OK | X_OK) != 0) {
        lastError_ = "job store " + dir + " is not readable: " + std::strerror(errno);
        ready_ = false;
        return false;
    }
    ready_ = true;
    return true;
}

int YMJobQuery::GetJobStatus(unsigned long long jobId) {
    if (!ready_) {
        lastError_ = "job query not initialised";
        return 0;
    }
    // Each failure path below returns 0 with its reason left in lastError_.
    int state = 0;
    bool found = false;
    CTuError err = JobStoreGetState(jobId, &state, &found);
    if (err.IsError()) {
        lastError_ = err.AsString();
        return 0;
    }
    if (!found) {
        lastError_ = "job " + std::to_string(jobId) + " is not in the job store";
        return 0;
    }
    return state;
}

int YMPlatformInfo::getHubClientHSHostName(char* buffer, int length) {
    // length must leave room for at least one character and the terminator.
    if (!buffer || length <= 1) return 0;
    std::string name;
    // An absent, unreadable or empty value falls back to "localhost".
    if (!RegistryGetStr(kRevuSection, "sHUB_HOSTNAME", name) || name.empty()) name = "localhost";
    // A name that does not fit with its terminator is not truncated: nothing is written and 0 is
    // returned, so "localhost" needs a length of at least 10.
    if (name.size() >= static_cast<size_t>(length)) return 0;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return 1;
}
