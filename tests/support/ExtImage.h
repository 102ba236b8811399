// Small ext2/3/4 images for tests, made with the real e2fsprogs tools, and
// the ground truth about them read back with dumpe2fs.
#pragma once

#include <string>
#include <vector>

// Whether mkfs.ext4, debugfs and dumpe2fs are on PATH.
bool HaveExtTools();

// Creates a file of `bytes` bytes (sparse) at path and runs
// "<mkfs> -q -F <args> path <fsSize>" on it. fsSize may be empty (the
// whole file). Returns the tool's exit status.
int MakeExtImage(const std::string& path, unsigned long long bytes, const std::string& mkfs,
                 const std::string& args, const std::string& fsSize = "");

// Runs debugfs -w with these commands (one per line) on the image.
int DebugfsWrite(const std::string& image, const std::vector<std::string>& commands);
// Runs debugfs -R "<command>" read-only and returns its standard output.
std::string DebugfsRead(const std::string& image, const std::string& command);

// Writes `bytes` bytes of a pattern derived from seed into path.
void WritePatternFile(const std::string& path, size_t bytes, unsigned seed);

// What dumpe2fs says about an image.
struct ExtTruth {
    bool ok = false;
    unsigned long long blockCount = 0;
    unsigned long long blockSize = 0;
    unsigned long long clusterSize = 0;  // equals blockSize without bigalloc
    unsigned long long firstBlock = 0;
    std::vector<unsigned long long> blockBitmaps;  // "Block bitmap at N" per group
    std::vector<bool> used;                         // per block; blocks before firstBlock are used
    std::string features;
};

ExtTruth ReadExtTruth(const std::string& image);

// The used-extent bitmap that follows from the truth for a device of
// deviceBytes bytes: an extent is used when any block in it is used or it
// reaches past the file system. One bool per extent.
std::vector<bool> ExpectedExtents(const ExtTruth& truth, unsigned long long deviceBytes, unsigned extentSize);

// Unpacks a bitmap in the parser's format into one bool per extent.
std::vector<bool> UnpackBitmap(const void* bitmap, long long count);

// First extent where the two differ, or -1; for readable failures.
long long FirstDifference(const std::vector<bool>& a, const std::vector<bool>& b);

// Overwrites bytes at an offset of a file in place.
void PatchFile(const std::string& path, unsigned long long offset, const std::string& bytes);
// Reads `length` bytes at an offset of a file.
std::string ReadAt(const std::string& path, unsigned long long offset, size_t length);

// Attaches a file to a loop device (read-only when readOnly) for a test's
// length and detaches exactly that device again, also when the test fails.
class LoopDevice {
public:
    LoopDevice(const std::string& file, bool readOnly);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !device_.empty(); }
    const std::string& device() const { return device_; }

private:
    std::string device_;
};
