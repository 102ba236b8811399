// The platform's file object, and the small file helpers around it.
//
// Every system call goes through TuSys() (TuSys.h), so tests can inject
// failures and count seeks. Errors carry the operating system's errno.
#pragma once

#include <cstddef>
#include <string>

#include "platform/CTuError.h"

class CTuFile {
public:
    // What the object asked of the operating system, and what it was asked.
    struct Stats {
        unsigned long long seekCalls = 0;      // Seek() calls
        unsigned long long lseekSyscalls = 0;  // lseek(2) calls made
        unsigned long long readSyscalls = 0;   // read(2) calls made
        unsigned long long writeSyscalls = 0;  // write(2) calls made
    };

    CTuFile() = default;
    // Closes a file still open, writing back buffered data first; a failure
    // there has no caller to go to and is logged at level -1.
    ~CTuFile();
    CTuFile(const CTuFile&) = delete;
    CTuFile& operator=(const CTuFile&) = delete;

    // open(2) with flags and mode; closes a file already open first. A file
    // that O_CREAT may create is never group- or world-writable (those bits
    // are taken out of mode, whatever the process's umask), and the last
    // component of its path must not be a symbolic link (O_NOFOLLOW): a
    // link planted where we create a file must not send our writes, or an
    // O_TRUNC, to a file of someone else's choosing.
    CTuError Open(const std::string& path, int flags, int mode);
    // Reads up to count bytes; *done is the number read. The end of the
    // file is a short read (possibly 0 bytes), not an error.
    CTuError Read(void* buffer, unsigned int count, unsigned int* done);
    // Writes count bytes; anything less, a short write included, is an error.
    CTuError Write(const void* buffer, unsigned int count, unsigned int* done = nullptr);
    // Writes count bytes at offset straight to the file (pwrite(2)), beside
    // the buffered window: neither this object's position nor the window
    // changes, and modified bytes of the window, when written back, win
    // over what this wrote. Anything less than count bytes is an error.
    CTuError WriteAt(long long offset, const void* buffer, unsigned int count);
    // lseek(2); an absolute offset past the end is fine.
    CTuError Seek(long long offset, int whence, long* newPosition);
    // Makes what was written durable (fdatasync).
    CTuError Sync();
    CTuError Close();

    // Buffered mode (opt-in, off by default): reads and writes go through
    // one window of windowBytes bytes of the file held in memory, so small
    // sequential or nearby accesses cost no system call. A Seek inside the
    // window only moves the position; one outside it, Close, Sync, Flush,
    // destruction and any read or write that needs another part of the
    // file write back the window's modified bytes first. The results are
    // those of the unbuffered mode (short reads at the end of the file,
    // writes past it extend it, gaps read back as zeros), except that a
    // failed write-back is reported by the call that triggered it, Close
    // included; the bytes stay buffered and the next write-back tries them
    // again. windowBytes 0 turns buffering off (writing back first). Files
    // opened with O_APPEND are never buffered. May be called while open.
    CTuError EnableBuffering(size_t windowBytes);
    bool IsBuffered() const { return window_ != 0; }
    // How many bytes from offset on the window holds (0 when it does not
    // hold offset, or when unbuffered): reading them needs no system call.
    size_t WindowBytesFrom(long long offset) const;
    // Writes back the window's modified bytes (a no-op when unbuffered).
    CTuError Flush();

    bool IsOpen() const { return fd_ >= 0; }
    // The descriptor. In buffered mode its offset is not the position of
    // this object and unflushed data are not in the file yet.
    int Fd() const { return fd_; }
    // The path of the last Open, kept after Close.
    const std::string& GetPath() const { return path_; }

    const Stats& GetStats() const { return stats_; }
    void ResetStats() { stats_ = Stats(); }

private:
    bool Buffering() const { return window_ != 0 && !append_; }
    CTuError BufferedRead(void* buffer, unsigned int count, unsigned int* done);
    CTuError BufferedWrite(const void* buffer, unsigned int count, unsigned int* done);
    CTuError BufferedSeek(long long offset, int whence, long* newPosition);
    // Loads the window from the file at pos_.
    CTuError Fill();
    // Moves the descriptor's offset to offset unless it is there already.
    CTuError PhysSeek(long long offset);
    void ResetWindow(long long start);
    void ReleaseBuffer();

    int fd_ = -1;
    bool append_ = false;
    std::string path_;
    Stats stats_;

    // Buffered mode. The window holds the file's bytes [winStart_,
    // winStart_ + winLen_) as they are meant to be (modified bytes
    // included); [dirtyLo_, dirtyHi_) of it is not written back yet.
    // winEof_: the file ends where the valid bytes end.
    size_t window_ = 0;
    char* buf_ = nullptr;
    long long winStart_ = 0;
    size_t winLen_ = 0;
    size_t dirtyLo_ = 0;
    size_t dirtyHi_ = 0;
    bool winEof_ = false;
    long long pos_ = 0;       // this object's position
    long long physPos_ = -1;  // the descriptor's offset; -1 unknown
};

namespace FXFile {
CTuError RemoveFile(const std::string& path);
// Copies src over dst so that dst is never seen half-written: the data go
// to a temporary file beside dst, are synced, and replace dst by rename.
CTuError CopyFile(const std::string& src, const std::string& dst);
}  // namespace FXFile

namespace CTuPath {
// Joins two parts with exactly one "/" between them.
std::string Append(const std::string& a, const std::string& b);
bool Exists(const std::string& path);
}  // namespace CTuPath

namespace CTuDirectory {
// mkdir, with the missing parents when parents is true.
CTuError Create(const std::string& path, bool parents);
}  // namespace CTuDirectory
