/*
 * An open(2) file with an optional write-back window in memory, plus copy, path and directory
 * helpers. Read, Write and Seek call the system directly, or their Buffered variants when
 * Buffering() holds. The buffered paths share pos_ (the logical position), physPos_ (the cached
 * descriptor offset, -1 when unknown) and the window fields. Flush must run before the window
 * moves to another part of the file, because ResetWindow discards the dirty range.
 */
#include "platform/CTuFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/PlatformInfo.h"
#include "platform/TuSys.h"

CTuFile::~CTuFile() {
    if (fd_ >= 0) {
        // Flushes only when a dirty range exists; any error is logged, because a destructor has no
        // caller to return it to.
        if (Buffering() && dirtyHi_ > dirtyLo_) {
            size_t pending = dirtyHi_ - dirtyLo_;
            CTuError err = Flush();
            if (err.IsError()) {
                EvDebug log;
                log.DebugLvl("CTuFile::~CTuFile", -1, 0, "Lost %zu buffered bytes of %s: %s", pending,
                             path_.c_str(), err.AsString().c_str());
            }
        }
        TuSys().close(fd_);
    }
    // Runs even when no file is open, since buffering can be enabled before Open.
    ReleaseBuffer();
}

void CTuFile::ReleaseBuffer() {
    delete[] buf_;
    buf_ = nullptr;
}

// Empties the window and puts it at start; the buffer and window_ stay, so buffered mode survives.
void CTuFile::ResetWindow(long long start) {
    winStart_ = start;
    winLen_ = 0;
    dirtyLo_ = dirtyHi_ = 0;
    winEof_ = false;
}

CTuError CTuFile::Open(const std::string& path, int flags, int mode) {
    CTuError closeErr;
    // On failure Close has still closed the descriptor and dropped the window, so the reset below
    // is needed either way.
    if (fd_ >= 0) closeErr = Close();
    path_ = path;
    ResetWindow(0);
    pos_ = 0;
    physPos_ = 0;
    append_ = (flags & O_APPEND) != 0;
    // Buffered data of the previous file that could not be written back
    // must not vanish behind a successful open.
    if (closeErr.IsError() && window_ != 0) return closeErr;
    mode_t perms = static_cast<mode_t>(mode);
    if (flags & O_CREAT) {
        // Example: mode 0666 becomes 0644, and 0640 stays 0640.
        perms &= static_cast<mode_t>(~(S_IWGRP | S_IWOTH));
        flags |= O_NOFOLLOW;
    }
    int fd = TuSys().open(path.c_str(), flags, perms);
    // errno is read at once, before the formatting code can change it.
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "open(%s) failed", path.c_str());
    fd_ = fd;
    return CTuError();
}

CTuError CTuFile::Read(void* buffer, unsigned int count, unsigned int* done) {
    unsigned int got = 0;
    if (done) *done = 0;
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "read on a closed file %s", path_.c_str());
    if (Buffering()) return BufferedRead(buffer, count, done);
    char* p = static_cast<char*>(buffer);
    // Loops until count bytes arrive or read returns 0 at the end of the file. Each attempt,
    // including an EINTR retry, counts in readSyscalls.
    while (got < count) {
        ++stats_.readSyscalls;
        ssize_t n = TuSys().read(fd_, p + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done) *done = got;
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "read(%s) failed", path_.c_str());
        }
        if (n == 0) break;
        got += static_cast<unsigned int>(n);
    }
    if (done) *done = got;
    return CTuError();
}

CTuError CTuFile::Write(const void* buffer, unsigned int count, unsigned int* done) {
    unsigned int put = 0;
    if (done) *done = 0;
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "write on a closed file %s", path_.c_str());
    if (Buffering()) return BufferedWrite(buffer, count, done);
    const char* p = static_cast<const char*>(buffer);
    while (put < count) {
        ++stats_.writeSyscalls;
        ssize_t n = TuSys().write(fd_, p + put, count - put);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done) *done = put;
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "write(%s) failed", path_.c_str());
        }
        // A write that returns 0 would loop forever, so it becomes ENOSPC with *done set to the
        // bytes already written.
        if (n == 0) {
            if (done) *done = put;
            return FXErrorUtil::ErrorErrNo(FX_HERE, ENOSPC, "short write to %s (%u of %u bytes)", path_.c_str(), put,
                                           count);
        }
        put += static_cast<unsigned int>(n);
    }
    if (done) *done = put;
    return CTuError();
}

CTuError CTuFile::WriteAt(long long offset, const void* buffer, unsigned int count) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "write on a closed file %s", path_.c_str());
    // The bound keeps offset + put from overflowing: offset LLONG_MAX-10 with count 20 is
    // rejected.
    if (offset < 0 || offset > LLONG_MAX - static_cast<long long>(count))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "write of %u bytes at offset %lld of %s", count, offset,
                                       path_.c_str());
    const char* p = static_cast<const char*>(buffer);
    unsigned int put = 0;
    while (put < count) {
        ++stats_.writeSyscalls;
        // pwrite leaves the descriptor offset alone, so physPos_ and the window stay valid without
        // updates.
        ssize_t n = TuSys().pwrite(fd_, p + put, count - put, static_cast<off_t>(offset + put));
        if (n < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "write(%s) of %u bytes at %lld failed", path_.c_str(),
                                           count, offset);
        }
        if (n == 0)
            return FXErrorUtil::ErrorErrNo(FX_HERE, ENOSPC, "short write to %s (%u of %u bytes at %lld)",
                                           path_.c_str(), put, count, offset);
        put += static_cast<unsigned int>(n);
    }
    return CTuError();
}

CTuError CTuFile::Seek(long long offset, int whence, long* newPosition) {
    // seekCalls counts every request, while lseekSyscalls counts only the requests that reach the
    // kernel.
    ++stats_.seekCalls;
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "seek on a closed file %s", path_.c_str());
    if (Buffering()) return BufferedSeek(offset, whence, newPosition);
    ++stats_.lseekSyscalls;
    off_t pos = TuSys().lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "lseek(%s, %lld) failed", path_.c_str(), offset);
    if (newPosition) *newPosition = static_cast<long>(pos);
    return CTuError();
}

CTuError CTuFile::Sync() {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "sync on a closed file %s", path_.c_str());
    // Buffered bytes must reach the file before fdatasync, or they would not be made durable.
    CTuError err = Flush();
    if (err.IsError()) return err;
    if (TuSys().fdatasync(fd_) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "fdatasync(%s) failed", path_.c_str());
    return CTuError();
}

CTuError CTuFile::Close() {
    if (fd_ < 0) return CTuError();
    CTuError flushErr = Flush();
    int fd = fd_;
    // The object counts as closed even if close fails, so nothing retries the descriptor.
    fd_ = -1;
    ResetWindow(0);
    pos_ = 0;
    physPos_ = -1;
    int rc = TuSys().close(fd);
    // Captured right away, so the close error is not lost while the flush error is checked. The
    // flush error wins when both fail.
    int closeErrno = errno;
    if (flushErr.IsError()) return flushErr;
    if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, closeErrno, "close(%s) failed", path_.c_str());
    return CTuError();
}

// ---- Buffered mode ----

CTuError CTuFile::EnableBuffering(size_t windowBytes) {
    // Same size is a no-op and keeps the window's contents.
    if (windowBytes == window_) return CTuError();
    bool wasBuffering = fd_ >= 0 && Buffering();
    if (wasBuffering) {
        CTuError err = Flush();
        if (err.IsError()) return err;
    }
    if (windowBytes == 0) {
        // Leave the descriptor where this object's position is, as the
        // unbuffered mode expects.
        if (wasBuffering) {
            // Unbuffered mode relies on the descriptor offset as the position, so it is moved to
            // pos_ before the window goes.
            CTuError err = PhysSeek(pos_);
            if (err.IsError()) return err;
        }
        ReleaseBuffer();
        window_ = 0;
        ResetWindow(0);
        return CTuError();
    }
    char* fresh = new (std::nothrow) char[windowBytes];
    // On allocation failure the old buffer and mode are left as they were.
    if (!fresh)
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't allocate a %zu-byte window for %s", windowBytes,
                                       path_.c_str());
    // Coming from unbuffered mode, the descriptor holds the position, so pos_ and physPos_ start
    // from its current offset.
    if (fd_ >= 0 && !wasBuffering && !append_) {
        ++stats_.lseekSyscalls;
        off_t cur = TuSys().lseek(fd_, 0, SEEK_CUR);
        if (cur < 0) {
            int e = errno;
            delete[] fresh;
            return FXErrorUtil::ErrorErrNo(FX_HERE, e, "lseek(%s, 0) failed", path_.c_str());
        }
        pos_ = cur;
        physPos_ = cur;
    }
    ReleaseBuffer();
    buf_ = fresh;
    window_ = windowBytes;
    // A resize also drops the clean cached bytes, after the flush above.
    ResetWindow(pos_);
    return CTuError();
}

size_t CTuFile::WindowBytesFrom(long long offset) const {
    if (fd_ < 0 || !Buffering() || offset < winStart_) return 0;
    long long end = winStart_ + static_cast<long long>(winLen_);
    // Example: window start 4096 with 1000 valid bytes; offset 4500 gives 596, and offset 5096
    // gives 0.
    return offset < end ? static_cast<size_t>(end - offset) : 0;
}

CTuError CTuFile::PhysSeek(long long offset) {
    // -1 never equals a valid offset, so an unknown position always leads to a real lseek.
    if (physPos_ == offset) return CTuError();
    ++stats_.lseekSyscalls;
    off_t pos = TuSys().lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (pos < 0) {
        // After a failed lseek the offset is unknown, so the next PhysSeek cannot skip its call.
        physPos_ = -1;
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "lseek(%s, %lld) failed", path_.c_str(), offset);
    }
    physPos_ = pos;
    return CTuError();
}

CTuError CTuFile::Flush() {
    if (fd_ < 0 || !Buffering() || dirtyHi_ <= dirtyLo_) return CTuError();
    // Example: window start 8192 with dirty [100,300) seeks to 8292 and writes 200 bytes.
    CTuError err = PhysSeek(winStart_ + static_cast<long long>(dirtyLo_));
    if (err.IsError()) return err;
    while (dirtyLo_ < dirtyHi_) {
        ++stats_.writeSyscalls;
        ssize_t n = TuSys().write(fd_, buf_ + dirtyLo_, dirtyHi_ - dirtyLo_);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            physPos_ = -1;
            return FXErrorUtil::ErrorErrNo(FX_HERE, e, "write(%s) of %zu buffered bytes at %lld failed", path_.c_str(),
                                           dirtyHi_ - dirtyLo_, winStart_ + static_cast<long long>(dirtyLo_));
        }
        if (n == 0) {
            return FXErrorUtil::ErrorErrNo(FX_HERE, ENOSPC, "short write to %s (%zu buffered bytes at %lld left)",
                                           path_.c_str(), dirtyHi_ - dirtyLo_,
                                           winStart_ + static_cast<long long>(dirtyLo_));
        }
        // dirtyLo_ moves forward with each partial write, so a retry after an error writes only
        // what is still pending.
        dirtyLo_ += static_cast<size_t>(n);
        physPos_ += n;
    }
    // Only the dirty range is cleared; winLen_ stays, so the window keeps serving reads.
    dirtyLo_ = dirtyHi_ = 0;
    return CTuError();
}

CTuError CTuFile::Fill() {
    // Modified bytes must reach the file before the reload below overwrites them in memory.
    CTuError err = Flush();
    if (err.IsError()) return err;
    ResetWindow(pos_);
    err = PhysSeek(pos_);
    if (err.IsError()) return err;
    size_t got = 0;
    while (got < window_) {
        ++stats_.readSyscalls;
        ssize_t n = TuSys().read(fd_, buf_ + got, window_ - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            physPos_ = -1;
            // What came before the failure is good; the next fill meets
            // the failure again and reports it.
            if (got > 0) break;
            return FXErrorUtil::ErrorErrNo(FX_HERE, e, "read(%s) failed", path_.c_str());
        }
        if (n == 0) {
            // winEof_ lets later reads at this end skip the read system call.
            winEof_ = true;
            break;
        }
        got += static_cast<size_t>(n);
        physPos_ += n;
    }
    winLen_ = got;
    return CTuError();
}

CTuError CTuFile::BufferedRead(void* buffer, unsigned int count, unsigned int* done) {
    char* out = static_cast<char*>(buffer);
    unsigned int got = 0;
    while (got < count) {
        long long end = winStart_ + static_cast<long long>(winLen_);
        // Example: a full window [0,4096) and a 100-byte read at 4050 copies 46 bytes, fills from
        // 4096, then copies 54.
        if (pos_ >= winStart_ && pos_ < end) {
            size_t k = static_cast<size_t>(end - pos_);
            if (k > count - got) k = count - got;
            std::memcpy(out + got, buf_ + (pos_ - winStart_), k);
            got += static_cast<unsigned int>(k);
            pos_ += static_cast<long long>(k);
            continue;
        }
        if (winEof_ && pos_ >= end) break;  // at or past the end of the file
        CTuError err = Fill();
        if (err.IsError()) {
            if (done) *done = got;
            return err;
        }
        // An empty fill means nothing is left at pos_, including a position past the end.
        if (winLen_ == 0) break;
    }
    if (done) *done = got;
    return CTuError();
}

CTuError CTuFile::BufferedWrite(const void* buffer, unsigned int count, unsigned int* done) {
    const char* in = static_cast<const char*>(buffer);
    unsigned int put = 0;
    while (put < count) {
        long long end = winStart_ + static_cast<long long>(winLen_);
        // pos_ may equal the end of the valid bytes, so a write appends without leaving a gap of
        // unknown bytes in the window. It must also lie below window_, the window's capacity.
        bool inside = pos_ >= winStart_ && pos_ <= end && pos_ - winStart_ < static_cast<long long>(window_);
        if (!inside) {
            CTuError err = Flush();
            if (err.IsError()) {
                if (done) *done = put;
                return err;
            }
            // Appending at the known end of the file keeps that knowledge.
            bool eof = winEof_ && pos_ == end;
            ResetWindow(pos_);
            winEof_ = eof;
        }
        size_t off = static_cast<size_t>(pos_ - winStart_);
        // Copies only up to the window's capacity: with window_ 4096 at 4000, a 200-byte write
        // puts 96 here, and the next pass restarts the window at 4096 for the other 104.
        size_t k = window_ - off;
        if (k > count - put) k = count - put;
        std::memcpy(buf_ + off, in + put, k);
        if (dirtyHi_ <= dirtyLo_) {
            dirtyLo_ = off;
            dirtyHi_ = off + k;
        } else {
            // The dirty range becomes the union of old and new. Any bytes between two runs are
            // valid window bytes, so writing them back rewrites the same data.
            if (off < dirtyLo_) dirtyLo_ = off;
            if (off + k > dirtyHi_) dirtyHi_ = off + k;
        }
        if (off + k > winLen_) winLen_ = off + k;
        put += static_cast<unsigned int>(k);
        pos_ += static_cast<long long>(k);
    }
    if (done) *done = put;
    return CTuError();
}

CTuError CTuFile::BufferedSeek(long long offset, int whence, long* newPosition) {
    long long target;
    if (whence == SEEK_SET) {
        target = offset;
    } else if (whence == SEEK_CUR) {
        // Overflow is reported as EOVERFLOW instead of wrapping to a wrong target.
        if (__builtin_add_overflow(pos_, offset, &target))
            return FXErrorUtil::ErrorErrNo(FX_HERE, EOVERFLOW, "lseek(%s, %lld) failed", path_.c_str(), offset);
    } else if (whence == SEEK_END) {
        // Only the file knows where it ends, and only once the window is in it.
        CTuError err = Flush();
        if (err.IsError()) return err;
        ++stats_.lseekSyscalls;
        // This lseek goes to the kernel, so the flush above first lets written-back bytes extend
        // the file the kernel measures.
        off_t pos = TuSys().lseek(fd_, static_cast<off_t>(offset), SEEK_END);
        if (pos < 0) {
            int e = errno;
            physPos_ = -1;
            return FXErrorUtil::ErrorErrNo(FX_HERE, e, "lseek(%s, %lld) failed", path_.c_str(), offset);
        }
        physPos_ = pos;
        pos_ = pos;
        ResetWindow(pos);
        if (newPosition) *newPosition = static_cast<long>(pos);
        return CTuError();
    } else {
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "lseek(%s, %lld) failed", path_.c_str(), offset);
    }
    if (target < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "lseek(%s, %lld) failed", path_.c_str(), offset);
    long long end = winStart_ + static_cast<long long>(winLen_);
    // The end is inclusive: with window [1000,1500) a seek to 1500 flushes nothing, and one to
    // 1501 does. The window itself moves only on the next read or write.
    if (target < winStart_ || target > end) {
        CTuError err = Flush();
        if (err.IsError()) return err;
    }
    pos_ = target;
    if (newPosition) *newPosition = static_cast<long>(target);
    return CTuError();
}

namespace FXFile {

CTuError RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "unlink(%s) failed", path.c_str());
    return CTuError();
}

CTuError CopyFile(const std::string& src, const std::string& dst) {
    CTuFile in;
    CTuError err = in.Open(src, O_RDONLY, 0);
    if (err.IsError()) return err;
    // The temporary file sits beside dst, so the rename below stays within one directory.
    std::string tmp = dst + ".copy-tmp";
    CTuFile out;
    err = out.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (err.IsError()) return err;
    std::vector<char> buf(1 << 20);
    for (;;) {
        unsigned int got = 0;
        err = in.Read(buf.data(), static_cast<unsigned int>(buf.size()), &got);
        if (err.IsError()) break;
        if (got == 0) break;
        err = out.Write(buf.data(), got);
        if (err.IsError()) break;
    }
    // Syncing before the rename makes sure dst is never replaced by data that is not yet durable.
    if (err.IsSuccess()) err = out.Sync();
    CTuError closeErr = out.Close();
    // A close error counts only when everything before it succeeded.
    if (err.IsSuccess()) err = closeErr;
    if (err.IsSuccess() && ::rename(tmp.c_str(), dst.c_str()) != 0)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "rename(%s, %s) failed", tmp.c_str(), dst.c_str());
    if (err.IsError()) {
        ::unlink(tmp.c_str());
        return err;
    }
    // Example: "a/b" gives "a", "b" gives ".", and "/b" gives "", which becomes "/".
    std::string dir = dst.find('/') == std::string::npos ? "." : dst.substr(0, dst.rfind('/'));
    if (dir.empty()) dir = "/";
    // Fsyncing the directory makes the rename itself durable; a failure here is ignored, because
    // the copy already succeeded.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return CTuError();
}

}  // namespace FXFile

namespace CTuPath {

std::string Append(const std::string& a, const std::string& b) {
    // When one part is empty the other is returned unchanged. Example: ("a/", "/b") and ("a", "b")
    // both give "a/b".
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool aSlash = a.back() == '/';
    bool bSlash = b.front() == '/';
    if (aSlash && bSlash) return a + b.substr(1);
    if (aSlash || bSlash) return a + b;
    return a + "/" + b;
}

bool Exists(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a dangling link reports false.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace CTuPath

namespace CTuDirectory {

CTuError Create(const std::string& path, bool parents) {
    if (parents) {
        if (!PlatformMakeDirs(path))
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno ? errno : EIO, "Couldn't create directory %s", path.c_str());
        return CTuError();
    }
    // EEXIST is accepted for any existing entry at path, and 0750 is further reduced by the umask.
    if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "mkdir(%s) failed", path.c_str());
    return CTuError();
}

}  // namespace CTuDirectory
