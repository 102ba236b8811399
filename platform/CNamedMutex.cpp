/*
 * Turns a lock name into a file under the home's locks directory and holds an exclusive flock on
 * it. The descriptor opens on the first lock or trylock and stays open until destruction; locked_
 * records whether this object holds the lock.
 */
#include "platform/CNamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PlatformInfo.h"

CNamedMutex::CNamedMutex(const std::string& name) {
    std::string safe;
    // Slashes and NULs become '_', and empty, "." or ".." get a '_' prefix, so the name stays a
    // single file inside locks: "a/b" gives a_b.lock.
    for (char c : name) safe += (c == '/' || c == '\0') ? '_' : c;
    if (safe.empty() || safe == "." || safe == "..") safe = "_" + safe;
    path_ = PlatformHomeDirectory() + "/locks/" + safe + ".lock";
}

CNamedMutex::~CNamedMutex() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

bool CNamedMutex::openFile() {
    if (fd_ >= 0) return true;
    PlatformMakeDirs(path_.substr(0, path_.rfind('/')));
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    return fd_ >= 0;
}

bool CNamedMutex::lock() {
    if (locked_) return true;
    if (!openFile()) return false;
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    locked_ = rc == 0;
    return locked_;
}

bool CNamedMutex::trylock() {
    if (locked_) return true;
    if (!openFile()) return false;
    locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    return locked_;
}

bool CNamedMutex::unlock() {
    if (!locked_) return false;
    locked_ = false;
    return ::flock(fd_, LOCK_UN) == 0;
}
