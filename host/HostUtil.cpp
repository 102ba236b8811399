/*
 * Helpers for the host programs: bounded reads of small files, whole-file replacement and removal
 * made durable with a sync of the parent folder, recursive folder creation, path splitting, strict
 * integer parsing, human-readable sizes and durations, and full-length positional reads and
 * writes. Every failure comes back as a CTuError built from errno. In the durable paths, open,
 * pwrite, fsync and close go through TuSys, while rename, unlink and the plain reads use the raw
 * calls. WriteFileDurable and RemoveFileDurable both end in FsyncPath on DirName of the path.
 */
#include "host/HostUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/REVUUtils.h"
#include "platform/TuSys.h"

namespace host {

// The bound is checked before each append, so *out never grows past maxBytes, and on EFBIG it is
// emptied again. Example: with maxBytes 256 and a 300-byte file, the first read returns 300 and 0
// + 300 > 256, so the result is EFBIG. O_NONBLOCK keeps the open from blocking on a FIFO before
// the S_ISREG check turns it away.
CTuError ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out) {
    out->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open %s", path.c_str());
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, e, "Couldn't examine %s", path.c_str());
    }
    // A FIFO or device in a file's place must not hang us or feed us forever.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s is not a regular file", path.c_str());
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FX_HERE, e, "Couldn't read %s", path.c_str());
        }
        if (n == 0) break;
        if (out->size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            out->clear();
            return FXErrorUtil::ErrorErrNo(FX_HERE, EFBIG, "%s is larger than %zu bytes", path.c_str(), maxBytes);
        }
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return CTuError();
}

// A read-only descriptor is enough to fsync either a file or a folder on Linux. The descriptor is
// closed whether or not fsync failed, and the fsync error is the one returned.
CTuError FsyncPath(const std::string& path) {
    int fd = TuSys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open %s to make it durable", path.c_str());
    CTuError err;
    if (TuSys().fsync(fd) != 0) err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "fsync of %s failed", path.c_str());
    TuSys().close(fd);
    return err;
}

// The temporary name carries the pid and a per-process atomic counter, so concurrent calls in this
// process or in another pick different names; for example, the third call for "a/state" in process
// 42 uses "a/state.tmp42.3". O_EXCL and O_NOFOLLOW refuse anything already at that name. Steps run
// in order: write, fsync, close, rename, then fsync the folder so the rename itself survives a
// crash.
CTuError WriteFileDurable(const std::string& path, const std::string& content) {
    static std::atomic<unsigned long> serial{0};
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(++serial);
    int fd = TuSys().open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't create %s", tmp.c_str());
    CTuError err = PwriteAll(fd, content.data(), content.size(), 0, tmp);
    if (err.IsSuccess() && TuSys().fsync(fd) != 0)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "fsync of %s failed", tmp.c_str());
    // A close failure is recorded only when nothing failed before it, so the first error is the
    // one reported.
    if (TuSys().close(fd) != 0 && err.IsSuccess())
        err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "close of %s failed", tmp.c_str());
    // rename swaps the new content in atomically. On any failure up to this point, the temporary
    // is unlinked so no .tmp file stays behind.
    if (err.IsSuccess() && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't rename %s to %s", tmp.c_str(), path.c_str());
    if (err.IsError()) {
        ::unlink(tmp.c_str());
        return err;
    }
    return FsyncPath(DirName(path));
}

// A missing file counts as already removed: success comes back without the folder being synced.
CTuError RemoveFileDurable(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return CTuError();
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't remove %s", path.c_str());
    }
    return FsyncPath(DirName(path));
}

// Each prefix ending before a '/' is created in turn, then the whole path, each with mode 0750
// subject to the umask. Example: "/a/b" gives "" (skipped), then "/a", then "/a/b". EEXIST is
// accepted at every step, even for a non-folder, so the closing stat is what proves the last
// component is a folder.
CTuError MakeDirs(const std::string& dir) {
    if (dir.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Empty folder name");
    std::string partial;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t slash = dir.find('/', pos);
        if (slash == std::string::npos) slash = dir.size();
        partial = dir.substr(0, slash);
        pos = slash + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST)
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't create folder %s", partial.c_str());
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't examine %s", dir.c_str());
    if (!S_ISDIR(st.st_mode)) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTDIR, "%s is not a folder", dir.c_str());
    return CTuError();
}

// Only the last slash counts. "a/b/c" gives "a/b", "a" gives ".", "/a" gives "/", and "a/b/" gives
// "a/b".
std::string DirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "a/b" gives "b", "a" gives "a", and "a/b/" gives "".
std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path is only joined to the current folder; ".." and symlinks stay as written. If getcwd
// fails, the relative path comes back unchanged. "" and "." give the folder itself, and inside "/"
// the path "x" becomes "/x".
std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return path;
    std::string cwd = buf;
    if (path.empty() || path == ".") return cwd;
    return cwd == "/" ? "/" + path : cwd + "/" + path;
}

// Trailing newlines and spaces are stripped. Any other character that is not a hex digit or '-'
// gives "unknown", and so do an empty file and an unreadable one.
std::string BootId() {
    std::string text;
    if (ReadSmallFile("/proc/sys/kernel/random/boot_id", 256, &text).IsError()) return "unknown";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char c : text)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return "unknown";
    return text.empty() ? "unknown" : text;
}

// Takes 16 bytes, so the result is 32 lowercase hex digits. The bytes come from mt19937_64, seeded
// from random_device, the time and the pid, only when /dev/urandom can't be opened or doesn't give
// all 16 bytes in one read.
std::string RandomHexId() {
    unsigned char bytes[16];
    bool ok = false;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ok = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        ::close(fd);
    }
    if (!ok) {
        std::random_device rd;
        std::mt19937_64 gen((static_cast<unsigned long long>(rd()) << 32) ^ static_cast<unsigned long long>(::time(nullptr)) ^
                            static_cast<unsigned long long>(::getpid()));
        for (auto& b : bytes) b = static_cast<unsigned char>(gen());
    }
    return HexOf(bytes, sizeof bytes);
}

// More than 20 characters is refused outright, since ULLONG_MAX has 20 digits; leading zeros are
// accepted. The overflow test runs before each step. For "18446744073709551616", v =
// 1844674407370955161 and d = 6 exceed (ULLONG_MAX-6)/10 = 1844674407370955160, so the result is
// false; with d = 5 the text parses to ULLONG_MAX. *out is written only on success.
bool ParseU64(const std::string& text, unsigned long long* out) {
    if (text.empty() || text.size() > 20) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (ULLONG_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// One leading '-' is the only sign accepted: "-", "--1" and "+1" all fail. The negative range
// reaches one further: "-9223372036854775808" yields v = LLONG_MAX+1. That value is mapped to
// LLONG_MIN directly, because converting it to long long before negating would not fit.
bool ParseI64(const std::string& text, long long* out) {
    bool neg = !text.empty() && text[0] == '-';
    unsigned long long v = 0;
    if (!ParseU64(neg ? text.substr(1) : text, &v)) return false;
    if (neg) {
        if (v > static_cast<unsigned long long>(LLONG_MAX) + 1ULL) return false;
        *out = v == static_cast<unsigned long long>(LLONG_MAX) + 1ULL ? LLONG_MIN : -static_cast<long long>(v);
    } else {
        if (v > static_cast<unsigned long long>(LLONG_MAX)) return false;
        *out = static_cast<long long>(v);
    }
    return true;
}

// Forwards to ParseBackupRequest, which takes the map and the reason by reference, so both
// pointers must be non-null.
bool ParseKeyValueText(const std::string& text, std::map<std::string, std::string>* out, std::string* why) {
    return ParseBackupRequest(text, *out, *why);
}

// Divides by 1024 until the value is below 1024 or the unit is PiB. Plain bytes print without
// decimals and larger units with one. Examples: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
std::string HumanBytes(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 5) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[64];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%.0f %s", bytes, kUnits[u]);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[u]);
    return buf;
}

// A negative value becomes 0. Under a minute the value prints with two decimals; from a minute on
// it is rounded to whole seconds. Examples: 65.4 gives "1m05s" and 3725 gives "1h02m05s".
std::string HumanDuration(double seconds) {
    if (seconds < 0) seconds = 0;
    char buf[64];
    if (seconds < 60) {
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
        return buf;
    }
    unsigned long long s = static_cast<unsigned long long>(seconds + 0.5);
    if (s < 3600)
        std::snprintf(buf, sizeof buf, "%llum%02llus", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lluh%02llum%02llus", s / 3600, (s / 60) % 60, s % 60);
    return buf;
}

// CLOCK_MONOTONIC does not move with wall-clock changes, so only differences between two calls
// mean anything.
double MonotonicSeconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string ProgramDirectory() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it. A failed or empty readlink
    // gives an empty string.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    return DirName(buf);
}

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
std::string HexOf(const unsigned char* bytes, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

bool AllZero(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Word-wise over the aligned middle: this runs over every extent a
    // seed or an import writes.
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p) return false;
        ++p;
        --n;
    }
    const unsigned long long* w = reinterpret_cast<const unsigned long long*>(p);
    for (; n >= 8; n -= 8, ++w)
        if (*w) return false;
    p = reinterpret_cast<const unsigned char*>(w);
    for (; n > 0; --n, ++p)
        if (*p) return false;
    return true;
}

// Each partial write advances the pointer, the remaining length and the offset by the count
// written. EINTR retries the same call. A return of 0 is turned into EIO so the loop cannot spin.
CTuError PwriteAll(int fd, const void* data, size_t length, long long offset, const std::string& what) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = TuSys().pwrite(fd, p, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't write %zu bytes at offset %lld of %s", length,
                                           offset, what.c_str());
        }
        if (n == 0)
            return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Writing at offset %lld of %s made no progress", offset,
                                           what.c_str());
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return CTuError();
}

// End of file is not an error: the loop stops and success comes back with *got below length, so
// callers compare *got themselves. Each retry reads at offset + *got.
CTuError PreadFull(int fd, void* data, size_t length, long long offset, size_t* got, const std::string& what) {
    char* p = static_cast<char*>(data);
    *got = 0;
    while (*got < length) {
        ssize_t n = ::pread(fd, p + *got, length - *got, static_cast<off_t>(offset + static_cast<long long>(*got)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't read %zu bytes at offset %lld of %s", length,
                                           offset, what.c_str());
        }
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return CTuError();
}

}  // namespace host
