/*
 * Mounts test file systems with mount(2) and records each mount point in mounted_, so the
 * destructor and Unmount act only on mounts this object made. Each failure stores an errno text in
 * error_ for the caller to report.
 */
#include "support/ScratchMount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

ScratchMount::~ScratchMount() {
    // Reverse order takes down a mount stacked on an earlier one first. A busy mount falls back to
    // a lazy detach.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
        if (::umount2(it->c_str(), 0) != 0) ::umount2(it->c_str(), MNT_DETACH);
}

bool ScratchMount::MountTmpfs(const std::string& dir, long long sizeBytes) {
    ::mkdir(dir.c_str(), 0750);
    // The mkdir result is not checked, so an existing directory is used as it is.
    std::string opts = "size=" + std::to_string(sizeBytes) + ",mode=0750";
    if (::mount("revu-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        error_ = std::string("mount tmpfs: ") + std::strerror(errno);
        return false;
    }
    mounted_.push_back(dir);
    return true;
}

bool ScratchMount::ResizeTmpfs(const std::string& dir, long long sizeBytes) {
    std::string opts = "size=" + std::to_string(sizeBytes);
    if (::mount("revu-test", dir.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        error_ = std::string("remount tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool ScratchMount::BindReadOnly(const std::string& dir) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = std::string("bind mount: ") + std::strerror(errno);
        return false;
    }
    mounted_.push_back(dir);
    // A bind mount is not made read-only by its first mount call, which is why it needs this
    // second remount. The bind is listed before the remount so that it is undone even when the
    // remount fails.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        error_ = std::string("read-only remount: ") + std::strerror(errno);
        return false;  // the bind mount stays listed and goes away with us
    }
    return true;
}

bool ScratchMount::Unmount(const std::string& dir) {
    auto it = std::find(mounted_.rbegin(), mounted_.rend(), dir);
    if (it == mounted_.rend()) return false;
    if (::umount2(dir.c_str(), 0) != 0 && ::umount2(dir.c_str(), MNT_DETACH) != 0) {
        error_ = std::string("umount: ") + std::strerror(errno);
        return false;
    }
    // std::next(it).base() is the forward iterator for the same element, so the most recent
    // matching entry is erased.
    mounted_.erase(std::next(it).base());
    return true;
}
