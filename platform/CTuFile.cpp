#include "platform/CTuFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/PlatformInfo.h"
#include "platform/TuSys.h"

CTuFile::~CTuFile() {
    if (fd_ >= 0) TuSys().close(fd_);
}

CTuError CTuFile::Open(const std::string& path, int flags, int mode) {
    if (fd_ >= 0) Close();
    path_ = path;
    int fd = TuSys().open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "open(%s) failed", path.c_str());
    fd_ = fd;
    return CTuError();
}

CTuError CTuFile::Read(void* buffer, unsigned int count, unsigned int* done) {
    unsigned int got = 0;
    if (done) *done = 0;
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "read on a closed file %s", path_.c_str());
    char* p = static_cast<char*>(buffer);
    while (got < count) {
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
    const char* p = static_cast<const char*>(buffer);
    while (put < count) {
        ssize_t n = TuSys().write(fd_, p + put, count - put);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done) *done = put;
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "write(%s) failed", path_.c_str());
        }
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

CTuError CTuFile::Seek(long long offset, int whence, long* newPosition) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "seek on a closed file %s", path_.c_str());
    off_t pos = TuSys().lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "lseek(%s, %lld) failed", path_.c_str(), offset);
    if (newPosition) *newPosition = static_cast<long>(pos);
    return CTuError();
}

CTuError CTuFile::Sync() {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "sync on a closed file %s", path_.c_str());
    if (TuSys().fdatasync(fd_) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "fdatasync(%s) failed", path_.c_str());
    return CTuError();
}

CTuError CTuFile::Close() {
    if (fd_ < 0) return CTuError();
    int fd = fd_;
    fd_ = -1;
    if (TuSys().close(fd) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "close(%s) failed", path_.c_str());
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
    if (err.IsSuccess()) err = out.Sync();
    CTuError closeErr = out.Close();
    if (err.IsSuccess()) err = closeErr;
    if (err.IsSuccess() && ::rename(tmp.c_str(), dst.c_str()) != 0)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "rename(%s, %s) failed", tmp.c_str(), dst.c_str());
    if (err.IsError()) {
        ::unlink(tmp.c_str());
        return err;
    }
    std::string dir = dst.find('/') == std::string::npos ? "." : dst.substr(0, dst.rfind('/'));
    if (dir.empty()) dir = "/";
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
    if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "mkdir(%s) failed", path.c_str());
    return CTuError();
}

}  // namespace CTuDirectory
