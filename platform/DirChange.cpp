/*
 * Copies a job's listed files into its upload folder under the agent home, one file at a time.
 * sendDirChange first checks its arguments. For each path it then checks the quit checker and the
 * time budget, takes a plain file name from the path, and opens and stats the source. It passes
 * the source to StoreOnce, which writes a hidden temporary copy, may sync and verify it through
 * Compare, and renames it into place. A source failure only marks the run and moves on; a
 * destination failure ends the call. One heap buffer of one or two chunks serves every copy and
 * comparison.
 */
#include "platform/DirChange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/CTuError.h"
#include "platform/CTuFile.h"
#include "platform/EvDebug.h"
#include "platform/PlatformInfo.h"
#include "platform/TuSys.h"

namespace {

const char* const kLabel = "sendDirChange";
// Copy chunk of 1,048,576 bytes; the shared buffer holds one chunk, or two when verifying.
const unsigned int kChunk = 1u << 20;

// A name that stays inside the folder it is joined to.
bool IsPlainName(const std::string& name) {
    // Rejects empty names, names that start with a dot (".", ".." and hidden names such as the
    // temporary copies), any slash, and an embedded NUL, which a C path call would cut short.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// One or more plain names joined with "/".
bool IsPlainRelativePath(const std::string& path) {
    // Splits on each slash and checks every piece: "a/b" passes as "a" then "b", while "a//b",
    // "/a" and "a/" each give an empty piece and fail.
    size_t pos = 0;
    for (;;) {
        size_t slash = path.find('/', pos);
        if (!IsPlainName(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos)))
            return false;
        if (slash == std::string::npos) return true;
        pos = slash + 1;
    }
}

// Outcome of one store attempt; the caller retries only kDestFailed and treats kSourceFailed as a
// failure of that one file.
enum class Store { kDone, kSourceFailed, kDestFailed };

struct Options {
    bool syncStored;
    bool verify;
};

// Reads up to count bytes, stopping early only at the end of the file.
CTuError ReadFull(CTuFile& f, char* buf, unsigned int count, unsigned int* got) {
    *got = 0;
    // A single Read may return a short count, so without this loop Compare would pair chunks at
    // different offsets; a count of zero ends it.
    while (*got < count) {
        unsigned int n = 0;
        CTuError err = f.Read(buf + *got, count - *got, &n);
        if (err.IsError()) return err;
        if (n == 0) break;
        *got += n;
    }
    return CTuError();
}

// The copy of tmp against its source, from the start of both.
Store Compare(CTuFile& src, const std::string& tmp, char* a, char* b, CTuError* why) {
    // Rewinds the source because StoreOnce has just read it to its end.
    CTuError err = src.Seek(0, SEEK_SET, nullptr);
    if (err.IsError()) {
        *why = err.Push(FX_HERE, "Couldn't rewind %s", src.GetPath().c_str());
        return Store::kSourceFailed;
    }
    CTuFile copy;
    err = copy.Open(tmp, O_RDONLY | O_CLOEXEC, 0);
    if (err.IsError()) {
        *why = err;
        return Store::kDestFailed;
    }
    // Both sides are read in full chunks, so equal files give equal counts each round and a
    // shorter copy shows as gotA != gotB; both reaching zero together means a match.
    for (;;) {
        unsigned int gotA = 0, gotB = 0;
        err = ReadFull(src, a, kChunk, &gotA);
        if (err.IsError()) {
            *why = err;
            return Store::kSourceFailed;
        }
        err = ReadFull(copy, b, kChunk, &gotB);
        if (err.IsError()) {
            *why = err;
            return Store::kDestFailed;
        }
        // A difference is reported as EIO and counted as a destination failure, so the caller
        // retries it.
        if (gotA != gotB || std::memcmp(a, b, gotA) != 0) {
            *why = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "The copy %s differs from %s", tmp.c_str(),
                                           src.GetPath().c_str());
            return Store::kDestFailed;
        }
        if (gotA == 0) return Store::kDone;
    }
}

// Syncs the folder itself so that a rename into it survives a crash; a failure here is ignored
// because the file is already in place.
void SyncFolder(const std::string& dir) {
    int fd = TuSys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return;
    (void)TuSys().fsync(fd);
    (void)TuSys().close(fd);
}

// One attempt: source -> tmp (synced, verified) -> final by rename.
Store StoreOnce(CTuFile& src, const std::string& dir, const std::string& tmp, const std::string& final,
                const Options& opt, char* a, char* b, CTuError* why) {
    // Each attempt starts from byte 0, since an earlier attempt may have left the offset anywhere.
    CTuError err = src.Seek(0, SEEK_SET, nullptr);
    if (err.IsError()) {
        *why = err.Push(FX_HERE, "Couldn't rewind %s", src.GetPath().c_str());
        return Store::kSourceFailed;
    }
    Store result = Store::kDone;
    {
        CTuFile out;
        // O_TRUNC discards whatever a failed earlier attempt left under the temporary name.
        err = out.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (err.IsError()) {
            *why = err;
            return Store::kDestFailed;
        }
        for (;;) {
            unsigned int got = 0;
            err = src.Read(a, kChunk, &got);
            if (err.IsError()) {
                *why = err;
                result = Store::kSourceFailed;
                break;
            }
            if (got == 0) break;
            err = out.Write(a, got);
            if (err.IsError()) {
                *why = err;
                result = Store::kDestFailed;
                break;
            }
        }
        // Data is synced before the rename so the final name never points at unsynced content.
        if (result == Store::kDone && opt.syncStored) {
            err = out.Sync();
            if (err.IsError()) {
                *why = err;
                result = Store::kDestFailed;
            }
        }
        // Close runs on every path, but its error counts only when nothing failed before, so why
        // keeps the first error.
        CTuError closeErr = out.Close();
        if (result == Store::kDone && closeErr.IsError()) {
            *why = closeErr;
            result = Store::kDestFailed;
        }
    }
    if (result == Store::kDone && opt.verify) result = Compare(src, tmp, a, b, why);
    if (result == Store::kDone && ::rename(tmp.c_str(), final.c_str()) != 0) {
        *why = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "rename(%s, %s) failed", tmp.c_str(), final.c_str());
        result = Store::kDestFailed;
    }
    // Any failure removes the temporary copy, so a retry or a later call starts clean.
    if (result != Store::kDone) {
        ::unlink(tmp.c_str());
        return result;
    }
    if (opt.syncStored) SyncFolder(dir);
    return Store::kDone;
}

}  // namespace

// For example, jobId 42, a 3 and b 7 give "job_42_3_7".
std::string constructJobToken(long long jobId, unsigned long a, unsigned long b) {
    return TuFormat("job_%lld_%lu_%lu", jobId, a, b);
}

// Does no checking itself; sendDirChange checks the token with IsPlainName before it calls this.
std::string DirChangeJobFolder(const std::string& jobToken) {
    return YMPI_PlatformBase().getBaseHomeDirectory() + "/JobResults/uploads/" + jobToken;
}

int sendDirChange(unsigned int hubCellId, unsigned int appId, int changeKind, const char* jobToken,
                  const char* hostName, const char* subFolder, char separator, bool removeSources,
                  bool skipMissing, bool replaceExisting, bool syncStored, DirChangeQuitChecker quit, bool dryRun,
                  int timeoutSeconds, int retries, const std::vector<std::string>* files,
                  std::vector<std::string>* storedPaths, unsigned long long maxFileBytes, bool verify) {
    EvDebug log;
    if (!files || !jobToken || !IsPlainName(jobToken) || changeKind != kDirChangeFilesAdded ||
        (subFolder && *subFolder && !IsPlainRelativePath(subFolder))) {
        log.DebugLvl(kLabel, -1, 0, "Refusing directory change: token [%s], change kind %d, sub folder [%s]%s",
                     jobToken ? jobToken : "(null)", changeKind, subFolder ? subFolder : "",
                     files ? "" : ", no file list");
        return kDirChangeBadArgs;
    }
    std::string dir = DirChangeJobFolder(jobToken);
    // subFolder has passed IsPlainRelativePath, so dir stays below the job folder.
    if (subFolder && *subFolder) dir += std::string("/") + subFolder;
    log.DebugLvl(kLabel, 1, 0, "Storing %zu file(s) from host %s (hub cell %u, app %u) in %s%s", files->size(),
                 hostName ? hostName : "", hubCellId, appId, dir.c_str(), dryRun ? " (dry run)" : "");
    // An empty list returns 0 before any buffer is allocated or folder created.
    if (files->empty()) return 0;

    // nothrow turns an allocation failure into kDirChangeDestFailed instead of an exception.
    std::unique_ptr<char[]> buffers(new (std::nothrow) char[verify ? 2 * kChunk : kChunk]);
    if (!buffers) {
        log.DebugLvl(kLabel, -1, 0, "Couldn't allocate the copy buffer");
        return kDirChangeDestFailed;
    }
    char* a = buffers.get();
    // b stays null without verify; Compare, its only user, runs only when verify is set.
    char* b = verify ? a + kChunk : nullptr;
    const Options opt{syncStored, verify};
    // The budget is checked only between files, so one long copy can run past it.
    const time_t start = TuSys().time(nullptr);
    bool dirReady = false;
    bool sourceFailed = false;
    int stored = 0;

    for (const std::string& path : *files) {
        // A stop or a spent budget returns at once; files already stored stay stored but are not
        // reported in a count.
        if (quit && quit()) {
            log.DebugLvl(kLabel, -1, 0, "Stopped on request before %s", path.c_str());
            return kDirChangeSourceFailed;
        }
        if (timeoutSeconds > 0 && TuSys().time(nullptr) - start >= timeoutSeconds) {
            log.DebugLvl(kLabel, -1, 0, "Out of time (%d s) before %s", timeoutSeconds, path.c_str());
            return kDirChangeSourceFailed;
        }
        // The name is what follows the last separator: "/data/vol1.db" with '/' gives "vol1.db",
        // and a path without the separator is used whole.
        size_t cut = path.rfind(separator);
        std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        if (!IsPlainName(name)) {
            log.DebugLvl(kLabel, -1, 0, "Not a file name: [%s]", path.c_str());
            sourceFailed = true;
            continue;
        }

        CTuFile src;
        CTuError err = src.Open(path, O_RDONLY | O_CLOEXEC, 0);
        if (err.IsError()) {
            // Only ENOENT counts as missing; any other open error is a source failure even with
            // skipMissing.
            if (skipMissing && err.ErrNo() == ENOENT) {
                log.DebugLvl(kLabel, 1, 0, "Skipping missing file %s", path.c_str());
                continue;
            }
            log.DebugLvl(kLabel, -1, 0, "Couldn't open %s: %s", path.c_str(), err.AsString().c_str());
            sourceFailed = true;
            continue;
        }
        struct stat st;
        // Directories, devices and pipes are refused as source failures.
        if (::fstat(src.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
            log.DebugLvl(kLabel, -1, 0, "Not a regular file: %s", path.c_str());
            sourceFailed = true;
            continue;
        }
        // The limit is checked against the size at open time; the copy then reads to whatever end
        // of file it meets.
        if (maxFileBytes > 0 && static_cast<unsigned long long>(st.st_size) > maxFileBytes) {
            log.DebugLvl(kLabel, -1, 0, "%s holds %lld bytes, more than the limit of %llu", path.c_str(),
                         static_cast<long long>(st.st_size), maxFileBytes);
            sourceFailed = true;
            continue;
        }
        // A dry run counts each file that passed the checks and never creates the folder.
        if (dryRun) {
            ++stored;
            continue;
        }

        // The folder is made only when a file is about to be stored, so a run in which every file
        // fails leaves no folder behind.
        if (!dirReady) {
            err = CTuDirectory::Create(dir, true);
            if (err.IsError()) {
                log.DebugLvl(kLabel, -1, 0, "Couldn't create %s: %s", dir.c_str(), err.AsString().c_str());
                return kDirChangeDestFailed;
            }
            dirReady = true;
        }
        std::string final = dir + "/" + name;
        // A kept file is neither counted nor added to storedPaths, and its source is not removed.
        if (!replaceExisting && CTuPath::Exists(final)) {
            log.DebugLvl(kLabel, 1, 0, "Keeping the stored %s", final.c_str());
            continue;
        }
        // For "vol1.db" this gives ".vol1.db.uploading"; listed names starting with a dot are
        // refused, so no listed file can share this name.
        std::string tmp = dir + "/." + name + ".uploading";
        Store result = Store::kDestFailed;
        // Attempt runs 0 through retries: retries 2 gives three attempts, and zero or a negative
        // value gives one.
        for (int attempt = 0; attempt <= (retries > 0 ? retries : 0); ++attempt) {
            CTuError why;
            result = StoreOnce(src, dir, tmp, final, opt, a, b, &why);
            if (result == Store::kDone) break;
            log.DebugLvl(kLabel, -1, 0, "Couldn't store %s as %s (attempt %d): %s", path.c_str(), final.c_str(),
                         attempt + 1, why.AsString().c_str());
            if (result == Store::kSourceFailed) break;
        }
        // A destination failure after the last attempt ends the whole call.
        if (result == Store::kDestFailed) return kDirChangeDestFailed;
        if (result == Store::kSourceFailed) {
            sourceFailed = true;
            continue;
        }
        ++stored;
        if (storedPaths) storedPaths->push_back(final);
        log.DebugLvl(kLabel, 1, 0, "Stored %s as %s", path.c_str(), final.c_str());
        // A failed removal is only logged; the file still counts as stored.
        if (removeSources && ::unlink(path.c_str()) != 0)
            log.DebugLvl(kLabel, -1, 0, "Couldn't remove %s after storing it: %s", path.c_str(), std::strerror(errno));
    }
    // Any source failure replaces the count with kDirChangeSourceFailed, even when other files
    // were stored.
    return sourceFailed ? kDirChangeSourceFailed : stored;
}
