/*
 * Puts fault injection, crash points and an undo journal between the code under test and the file
 * syscalls it makes through the TuSys seam. The FaultSys constructor points the seam's entries at
 * the FaultSysHooks functions, which reach the live instance through g_active. Each hook asks
 * Check() whether to fail, may record the bytes about to be overwritten or a sync that succeeded,
 * and then calls the real entry from TuRealSys(). RevertUnsynced() reads the journal's flat 'W'
 * and 'S' records back, after the process has died, and undoes every write that no later sync of
 * its file covered.
 */
#include "support/FaultSys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>

namespace {
// The instance the hooks act on. It is set by the constructor before any seam entry is swapped and
// cleared by the destructor.
FaultSys* g_active = nullptr;

// Journal records: 'W' path offset oldSize length bytes (the bytes a write
// was about to overwrite, as far as the file had them), 'S' path (a sync).
void PutU64(std::string* out, unsigned long long v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

// Loops over short writes and retries on EINTR. A zero or failed write ends it with false, and
// part of the record may already be in the journal.
bool WriteAllRaw(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

// readlink does not terminate its result, hence the byte kept back for the '\0'. A path as long as
// the buffer comes back cut short.
std::string FdPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    return buf;
}

struct FaultSysHooks {
    static int Open(const char* path, int flags, mode_t mode) {
        // Check() runs with errno saved and restored, so nothing it does changes the errno that a
        // passing open leaves.
        int saved = errno;
        bool half = false;
        // Matched on the path asked for: there is no descriptor yet.
        int e = g_active->Check(kFaultOpen, -1, -1, 0, &half);
        errno = saved;
        if (e) {
            errno = e;
            return -1;
        }
        // A truncating open destroys the contents before any write is seen, so the whole old file
        // is journalled first as one write at offset 0, and reverting it puts the bytes back.
        if ((flags & O_TRUNC) && path) g_active->JournalTrunc(path);
        return TuRealSys().open(path, flags, mode);
    }
    static ssize_t Read(int fd, void* buf, size_t count) {
        bool half = false;
        // Position() uses the real lseek, so looking up the offset is neither counted nor subject
        // to seek rules.
        int e = g_active->Check(kFaultRead, fd, Position(fd), count, &half);
        if (e) {
            errno = e;
            return -1;
        }
        return TuRealSys().read(fd, buf, count);
    }
    static ssize_t Write(int fd, const void* buf, size_t count) {
        long long pos = Position(fd);
        bool half = false;
        int e = g_active->Check(kFaultWrite, fd, pos, count, &half);
        // A half write needs at least 2 bytes so that half is not zero; a 1-byte write under such
        // a rule fails outright. Example: 4096 bytes with halfWrite hands 2048 to the real write
        // and returns its count.
        if (e && !(half && count >= 2)) {
            errno = e;
            return -1;
        }
        size_t n = e ? count / 2 : count;
        // Journalled only after Check() passes, and with n rather than count, so the record covers
        // just the bytes handed to the kernel.
        g_active->Journal(fd, pos, n);
        return TuRealSys().write(fd, buf, n);
    }
    static ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) {
        bool half = false;
        int e = g_active->Check(kFaultWrite, fd, offset, count, &half);
        if (e && !(half && count >= 2)) {
            errno = e;
            return -1;
        }
        size_t n = e ? count / 2 : count;
        g_active->Journal(fd, offset, n);
        return TuRealSys().pwrite(fd, buf, n, offset);
    }
    static off_t Lseek(int fd, off_t offset, int whence) {
        bool half = false;
        // Seek, sync and close are checked with position -1 and count 0, so rules with an offset
        // range or a minimum count never match them.
        int e = g_active->Check(kFaultSeek, fd, -1, 0, &half);
        if (e) {
            errno = e;
            return -1;
        }
        return TuRealSys().lseek(fd, offset, whence);
    }
    static int Fsync(int fd) {
        bool half = false;
        int e = g_active->Check(kFaultSync, fd, -1, 0, &half);
        if (e) {
            errno = e;
            return -1;
        }
        int rc = TuRealSys().fsync(fd);
        // Only a successful sync is journalled, so after a failed fsync the writes before it stay
        // undoable.
        if (rc == 0) g_active->JournalSync(fd);
        return rc;
    }
    static int Fdatasync(int fd) {
        bool half = false;
        int e = g_active->Check(kFaultSync, fd, -1, 0, &half);
        if (e) {
            errno = e;
            return -1;
        }
        int rc = TuRealSys().fdatasync(fd);
        if (rc == 0) g_active->JournalSync(fd);
        return rc;
    }
    static int Close(int fd) {
        bool half = false;
        int e = g_active->Check(kFaultClose, fd, -1, 0, &half);
        int rc = TuRealSys().close(fd);  // the descriptor goes away regardless, as close(2) does
        if (e) {
            errno = e;
            return -1;
        }
        return rc;
    }
    static long long Position(int fd) {
        // Goes to the real lseek rather than the hook, so it never re-enters Check(). A descriptor
        // without a position gives -1, which falls outside any offset range.
        off_t p = TuRealSys().lseek(fd, 0, SEEK_CUR);
        return p < 0 ? -1 : static_cast<long long>(p);
    }
};

// Open has no descriptor to name its file: the path is kept aside for
// Check() while the open hook runs.
namespace {
const char* g_openPath = nullptr;
// The path is visible to Check() only while the hook runs; every other call sees nullptr.
int OpenHook(const char* path, int flags, mode_t mode) {
    g_openPath = path;
    int fd = FaultSysHooks::Open(path, flags, mode);
    g_openPath = nullptr;
    return fd;
}
}  // namespace

FaultSys::FaultSys() {
    g_active = this;
    TuSys().open = OpenHook;
    TuSys().read = FaultSysHooks::Read;
    TuSys().write = FaultSysHooks::Write;
    TuSys().pwrite = FaultSysHooks::Pwrite;
    TuSys().lseek = FaultSysHooks::Lseek;
    TuSys().fsync = FaultSysHooks::Fsync;
    TuSys().fdatasync = FaultSysHooks::Fdatasync;
    TuSys().close = FaultSysHooks::Close;
}

FaultSys::~FaultSys() {
    if (journalFd_ >= 0) ::close(journalFd_);
    g_active = nullptr;
    // saved_ restores the table.
}

// Rules are only appended, so the returned index stays valid for Matched() and Failed().
size_t FaultSys::Fail(const FaultRule& rule) {
    rules_.push_back(RuleState{rule, 0, 0});
    return rules_.size() - 1;
}

// An index that was never returned reads as 0 rather than failing.
long long FaultSys::Matched(size_t i) const { return i < rules_.size() ? rules_[i].matched : 0; }
long long FaultSys::Failed(size_t i) const { return i < rules_.size() ? rules_[i].failed : 0; }

int FaultSys::Check(unsigned op, int fd, long long position, size_t count, bool* half) {
    *half = false;
    // Every hooked call is counted first, whether or not it matches a rule. With KillAtCall(3),
    // the process dies on entering its third call, before that call reaches the kernel.
    ++calls_;
    if (killAt_ > 0 && calls_ >= killAt_) ::raise(SIGKILL);
    if (rules_.empty()) return 0;
    std::string path;
    bool havePath = false;
    int result = 0;
    for (auto& rs : rules_) {
        const FaultRule& r = rs.rule;
        if (!(r.ops & op)) continue;
        if (!r.path.empty()) {
            if (!havePath) {
                // The path is looked up at most once per call, and only when a rule for this
                // operation names a path.
                path = op == kFaultOpen ? std::string(g_openPath ? g_openPath : "") : FdPath(fd);
                havePath = true;
            }
            // Example: the suffix "x.db" matches "/tmp/a/x.db" but not "/tmp/a/x.db-wal". Other
            // rules accept the text anywhere in the path.
            if (r.pathIsSuffix ? (path.size() < r.path.size() ||
                                  path.compare(path.size() - r.path.size(), r.path.size(), r.path) != 0)
                               : path.find(r.path) == std::string::npos)
                continue;
        }
        if (r.minCount && count < r.minCount) continue;
        if (r.offsetLo >= 0 && (position < r.offsetLo || (r.offsetHi >= 0 && position >= r.offsetHi))) continue;
        ++rs.matched;
        // matched is 1-based. With from 3 and times 2, the third and fourth matching calls fail
        // and the fifth passes. With times -1, every call from the third on fails.
        bool fails = rs.matched >= r.from && (r.times < 0 || rs.matched < r.from + r.times);
        // The first failing rule decides the errno. Later rules still count the call as matched,
        // but not as failed.
        if (!fails || result) continue;
        *half = r.halfWrite && rs.failed == 0;
        ++rs.failed;
        result = r.err;
    }
    return result;
}

// Reopening closes the previous journal and replaces the tracked list; O_APPEND keeps earlier
// records.
bool FaultSys::JournalTo(const std::string& journalPath, const std::vector<std::string>& tracked) {
    if (journalFd_ >= 0) ::close(journalFd_);
    journalFd_ = ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    tracked_ = tracked;
    return journalFd_ >= 0;
}

// Empty substrings are skipped because they would match every path.
bool FaultSys::Tracked(const std::string& path) const {
    for (const auto& t : tracked_)
        if (!t.empty() && path.find(t) != std::string::npos) return true;
    return false;
}

void FaultSys::Journal(int fd, long long offset, size_t count) {
    // An unknown position or a zero-byte write leaves nothing to undo.
    if (journalFd_ < 0 || offset < 0 || count == 0) return;
    std::string path = FdPath(fd);
    if (!Tracked(path)) return;
    struct stat st;
    // fstat and pread go straight to the kernel, so journalling is never counted, faulted or
    // journalled itself.
    if (::fstat(fd, &st) != 0) return;
    long long size = static_cast<long long>(st.st_size);
    std::string old;
    // Only the part of the write inside the current file is saved. Example: a file of size 10 gets
    // 8 bytes at offset 6; bytes 6..9 are saved, and oldSize 10 lets the revert cut the file back
    // from 14. A write at or past the end saves only the size.
    if (offset < size) {
        size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(count), size - offset));
        old.resize(n);
        ssize_t got = ::pread(fd, &old[0], n, static_cast<off_t>(offset));
        // A failed pread leaves an empty pre-image, so the revert can only truncate.
        old.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    std::string rec = "W";
    PutU64(&rec, path.size());
    rec += path;
    PutU64(&rec, static_cast<unsigned long long>(offset));
    PutU64(&rec, static_cast<unsigned long long>(size));
    PutU64(&rec, old.size());
    rec += old;
    WriteAllRaw(journalFd_, rec);
}

void FaultSys::JournalTrunc(const char* path) {
    if (journalFd_ < 0) return;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // nothing there yet: nothing to lose
    if (Tracked(FdPath(fd))) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_size > 0) Journal(fd, 0, static_cast<size_t>(st.st_size));
    }
    ::close(fd);
}

// Sync records carry only the path. RevertUnsynced() treats each one as making every earlier write
// to that path durable.
void FaultSys::JournalSync(int fd) {
    if (journalFd_ < 0) return;
    std::string path = FdPath(fd);
    if (!Tracked(path)) return;
    std::string rec = "S";
    PutU64(&rec, path.size());
    rec += path;
    WriteAllRaw(journalFd_, rec);
}

long long RevertUnsynced(const std::string& journalPath, const std::vector<std::string>& only) {
    int fd = ::open(journalPath.c_str(), O_RDONLY | O_CLOEXEC);
    // No journal file means nothing to undo, which counts as 0 rather than an error.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    struct Undo {
        std::string path;
        long long offset;
        long long size;
        std::string bytes;
    };
    std::map<std::string, std::vector<Undo>> pending;  // per file, since its last sync
    std::vector<std::pair<std::string, size_t>> order;  // global order of what is pending
    size_t pos = 0;
    auto getU64 = [&](unsigned long long* v) {
        // Checks the remaining length first, so a record cut short never reads past data.
        if (data.size() - pos < sizeof *v) return false;
        std::memcpy(v, data.data() + pos, sizeof *v);
        pos += sizeof *v;
        return true;
    };
    auto getStr = [&](std::string* s, unsigned long long n) {
        if (data.size() - pos < n) return false;
        s->assign(data, pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        return true;
    };
    // A record cut short by the crash is not an undo that can be made (the
    // write after it never happened either).
    while (pos < data.size()) {
        char kind = data[pos++];
        unsigned long long len = 0;
        std::string path;
        if (!getU64(&len) || !getStr(&path, len)) break;
        if (kind == 'S') {
            // A sync drops every undo pending for that path.
            pending[path].clear();
            continue;
        }
        unsigned long long off = 0, size = 0, n = 0;
        Undo u;
        if (!getU64(&off) || !getU64(&size) || !getU64(&n) || !getStr(&u.bytes, n)) break;
        u.path = path;
        u.offset = static_cast<long long>(off);
        u.size = static_cast<long long>(size);
        auto& list = pending[path];
        list.push_back(u);
        // order keeps (path, index) pairs in journal order so that undos can be replayed newest
        // first across files.
        order.emplace_back(path, list.size() - 1);
    }
    auto wanted = [&](const std::string& path) {
        if (only.empty()) return true;
        for (const auto& o : only)
            if (path.find(o) != std::string::npos) return true;
        return false;
    };
    long long undone = 0;
    // Going from newest to oldest, a range written twice ends with its oldest pre-image, the
    // content it had at the last sync.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        auto& list = pending[it->first];
        if (it->second >= list.size() || !wanted(it->first)) continue;  // synced since
        const Undo& u = list[it->second];
        // A file that cannot be opened is skipped and not counted.
        int f = ::open(u.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (f < 0) continue;
        if (!u.bytes.empty()) {
            ssize_t w = ::pwrite(f, u.bytes.data(), u.bytes.size(), static_cast<off_t>(u.offset));
            (void)w;
        }
        struct stat st;
        // The undo has two steps: the old bytes go back, then anything written beyond the old size
        // is cut off.
        if (::fstat(f, &st) == 0 && st.st_size > u.size) {
            int rc = ::ftruncate(f, static_cast<off_t>(u.size));
            (void)rc;
        }
        ::close(f);
        ++undone;
    }
    return undone;
}
