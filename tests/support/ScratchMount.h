// Small mounts for tests that need the kernel itself to fail a write: a
// size-limited tmpfs (ENOSPC) and a read-only bind mount (EROFS). Needs
// root (CAP_SYS_ADMIN); Mount*() return false otherwise and the test skips.
// The destructor unmounts exactly what this object mounted, in reverse
// order, even when the test failed (lazily when the mount is still busy).
#pragma once

#include <string>
#include <vector>

class ScratchMount {
public:
    ScratchMount() = default;
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    // A tmpfs of sizeBytes on dir (created if missing).
    bool MountTmpfs(const std::string& dir, long long sizeBytes);
    // Changes the size of a tmpfs this object mounted.
    bool ResizeTmpfs(const std::string& dir, long long sizeBytes);
    // dir, bind-mounted read-only onto itself.
    bool BindReadOnly(const std::string& dir);
    // Unmounts dir (one this object mounted) now.
    bool Unmount(const std::string& dir);

    // Why the last call failed.
    const std::string& error() const { return error_; }

private:
    std::vector<std::string> mounted_;
    std::string error_;
};
