// The platform's file object, and the small file helpers around it.
//
// Every system call goes through TuSys() (TuSys.h), so tests can inject
// failures and count seeks. Errors carry the operating system's errno.
#pragma once

#include <string>

#include "platform/CTuError.h"

class CTuFile {
public:
    CTuFile() = default;
    ~CTuFile();  // closes a file still open
    CTuFile(const CTuFile&) = delete;
    CTuFile& operator=(const CTuFile&) = delete;

    // open(2) with flags and mode; closes a file already open first.
    CTuError Open(const std::string& path, int flags, int mode);
    // Reads up to count bytes; *done is the number read. The end of the
    // file is a short read (possibly 0 bytes), not an error.
    CTuError Read(void* buffer, unsigned int count, unsigned int* done);
    // Writes count bytes; anything less, a short write included, is an error.
    CTuError Write(const void* buffer, unsigned int count, unsigned int* done = nullptr);
    // lseek(2); an absolute offset past the end is fine.
    CTuError Seek(long long offset, int whence, long* newPosition);
    // Makes what was written durable (fdatasync).
    CTuError Sync();
    CTuError Close();

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // The path of the last Open, kept after Close.
    const std::string& GetPath() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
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
