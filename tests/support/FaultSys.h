// Faults and crashes through the platform's syscall seam (TuSys.h).
//
// While a FaultSys lives it stands in for the seam's file entries (open,
// read, write, pwrite, lseek, fsync, fdatasync, close). Each call is matched
// against the rules by operation and by the path of its file (a substring
// of the path the descriptor was opened with, as /proc/self/fd tells it);
// from the rule's `from`-th matching call on, `times` calls fail with the
// rule's error number instead of reaching the kernel (transient: times 1;
// persistent: times -1). A write rule may let its first failing call write
// half of its bytes and report that short count (a file system running out
// of space mid-write).
//
// It can also end the process with SIGKILL at its Nth call (a crash at an
// exact point, for a forked child), and keep an undo journal of the writes
// to chosen files: before each write the bytes it is about to overwrite
// (and the file's size) are appended to the journal, and each fsync or
// fdatasync of such a file is noted. After the process died,
// RevertUnsynced() puts back everything written since the file's last
// sync: what a machine crash may take away from the page cache.
//
// One at a time per process (the seam holds plain function pointers).
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "platform/TuSys.h"

enum FaultOp : unsigned {
    kFaultOpen = 1,
    kFaultRead = 2,
    kFaultWrite = 4,  // write and pwrite
    kFaultSeek = 8,
    kFaultSync = 16,  // fsync and fdatasync
    kFaultClose = 32,
    kFaultAny = 63,
};

struct FaultRule {
    unsigned ops = 0;       // FaultOp bits
    std::string path;       // substring of the file's path; empty: any file
    bool pathIsSuffix = false;  // path must end the file's path instead
    long long from = 1;     // the first matching call that fails (1-based)
    long long times = 1;    // how many matching calls fail from there; -1: all
    int err = 5;            // errno of a failing call (EIO)
    bool halfWrite = false; // the first failing write writes half, then the rest fail
    // Only calls whose file position lies in [offsetLo, offsetHi) match
    // (read, write, pwrite); -1: any position.
    long long offsetLo = -1;
    long long offsetHi = -1;
    // Only reads and writes of at least this many bytes match; 0: any.
    size_t minCount = 0;
};

class FaultSys {
public:
    FaultSys();
    ~FaultSys();
    FaultSys(const FaultSys&) = delete;
    FaultSys& operator=(const FaultSys&) = delete;

    // Adds a rule; returns its index.
    size_t Fail(const FaultRule& rule);
    // Calls that matched rule i so far, and how many of them failed.
    long long Matched(size_t i) const;
    long long Failed(size_t i) const;
    // Every call through the seam so far.
    long long Calls() const { return calls_; }
    // SIGKILL this process at its nth call through the seam (before the
    // call is made); 0: never.
    void KillAtCall(long long n) { killAt_ = n; }
    // Journals writes to files whose path holds one of the substrings.
    // The journal file is appended to (created if missing).
    bool JournalTo(const std::string& journalPath, const std::vector<std::string>& tracked);

private:
    friend struct FaultSysHooks;
    struct RuleState {
        FaultRule rule;
        long long matched = 0;
        long long failed = 0;
    };
    // Returns the errno to fail with (0: go ahead); *half for a half write.
    int Check(unsigned op, int fd, long long position, size_t count, bool* half);
    void Journal(int fd, long long offset, size_t count);
    void JournalSync(int fd);
    void JournalTrunc(const char* path);
    bool Tracked(const std::string& path) const;

    TuSysOverride saved_;
    std::vector<RuleState> rules_;
    long long calls_ = 0;
    long long killAt_ = 0;
    int journalFd_ = -1;
    std::vector<std::string> tracked_;
};

// The path behind a descriptor ("" when unknown).
std::string FdPath(int fd);

// Undoes, newest first, every journalled write to a file (whose path holds
// one of the substrings in only; all files when only is empty) that no
// later sync of that file made durable. Returns the number of writes undone,
// or -1 when the journal cannot be read.
long long RevertUnsynced(const std::string& journalPath, const std::vector<std::string>& only = {});
