// Loop-mounted test volumes of any file system, and the ground truth about
// them from the file systems' own tools (partclone, mtools, fsck.fat,
// ntfsinfo, xfs_db).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// Runs a shell command and returns its standard output (stderr dropped);
// *status gets the exit status when not null.
std::string CaptureShell(const std::string& cmd, int* status = nullptr);
// Single-quotes a word for the shell.
std::string ShellQuote(const std::string& word);
// Replaces every {KEY} in text by its value.
std::string Expand(std::string text, const std::map<std::string, std::string>& values);

// Mounts a device on a directory with a command (mount, ntfs-3g, fusefat,
// ...) for the guard's life, and unmounts exactly that mount again, also
// when the test fails. A FUSE file system is mounted as a block device
// (fuseblk), so unmounting waits until the daemon has written everything.
class MountGuard {
public:
    // command may use {DEV} and {DIR}.
    MountGuard(const std::string& command, const std::string& device, const std::string& dir);
    ~MountGuard();
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;
    bool ok() const { return mounted_; }
    // Unmounts now; true when it worked (or nothing was mounted).
    bool Unmount();

private:
    std::string dir_;
    bool mounted_ = false;
};

// Deterministic content of a test file.
std::string PatternBytes(size_t bytes, unsigned seed);

// The used byte ranges [offset, offset + length) that partclone's domain
// log reports for an image ("partclone.<fs> -D"); ok false when it failed.
struct ByteRanges {
    bool ok = false;
    std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
};
ByteRanges PartcloneUsed(const std::string& tool, const std::string& image, const std::string& scratch);

// The used byte ranges of a FAT volume from mtools (every file's and
// directory's cluster chain, through mshowfat) and fsck.fat -v (where the
// data area starts, the cluster size), plus everything before the data
// area.
ByteRanges MtoolsUsed(const std::string& image);
