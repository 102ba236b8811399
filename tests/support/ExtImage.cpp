/*
 * Wraps e2fsprogs and losetup through the shell: images are made with truncate plus mkfs, edited
 * and read with debugfs, and described by parsing dumpe2fs output into an ExtTruth with a
 * per-block used map. ExpectedExtents turns that truth into the per-extent bitmap a parser should
 * report, and UnpackBitmap and FirstDifference compare it with actual output. Paths reach the
 * shell only through Quote.
 */
#include "support/ExtImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/TestHome.h"

namespace {

// Single-quotes for the shell; an embedded quote closes, adds an escaped quote, and reopens, so
// a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Collects a command's standard output; it is empty if popen fails, and the exit status is
// discarded.
std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Parses the decimal after the first occurrence of key, or 0 if the key is absent; strtoull skips
// the leading blank, so "Block size: 4096" gives 4096.
unsigned long long NumberAfter(const std::string& line, const std::string& key) {
    size_t at = line.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

bool HaveExtTools() { return HaveProgram("mkfs.ext4") && HaveProgram("debugfs") && HaveProgram("dumpe2fs"); }

// Unlinking first makes truncate create a fresh sparse file instead of resizing old contents. It
// returns -1 if truncate fails, otherwise mkfs's status; an empty fsSize leaves mkfs to use the
// whole file.
int MakeExtImage(const std::string& path, unsigned long long bytes, const std::string& mkfs, const std::string& args,
                 const std::string& fsSize) {
    ::unlink(path.c_str());
    if (RunShell("truncate -s " + std::to_string(bytes) + " " + Quote(path)) != 0) return -1;
    return RunShell(mkfs + " -q -F " + args + " " + Quote(path) + " " + fsSize + " >/dev/null 2>&1");
}

// The commands go into a script file beside the image, which is removed after the run; the return
// value is the debugfs status.
int DebugfsWrite(const std::string& image, const std::vector<std::string>& commands) {
    std::string script = image + ".debugfs";
    std::string text;
    for (const auto& c : commands) text += c + "\n";
    WriteFileBytes(script, text);
    int rc = RunShell("debugfs -w -f " + Quote(script) + " " + Quote(image) + " >/dev/null 2>&1");
    ::unlink(script.c_str());
    return rc;
}

std::string DebugfsRead(const std::string& image, const std::string& command) {
    return Capture("debugfs -R " + Quote(command) + " " + Quote(image) + " 2>/dev/null");
}

// The same seed always gives the same bytes: the state is advanced by a multiply-add per byte, and
// each byte takes bits 16 to 23 of the state.
void WritePatternFile(const std::string& path, size_t bytes, unsigned seed) {
    std::string data(bytes, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 16);
    }
    WriteFileBytes(path, data);
}

ExtTruth ReadExtTruth(const std::string& image) {
    ExtTruth t;
    std::string out = Capture("dumpe2fs " + Quote(image) + " 2>/dev/null");
    std::istringstream in(out);
    std::string line;
    std::vector<std::pair<unsigned long long, unsigned long long>> freeRanges;
    while (std::getline(in, line)) {
        // Group-level lines in dumpe2fs output are indented by two spaces, which is how "Block
        // bitmap at" and "Free blocks:" are told apart from the header fields.
        if (StartsWith(line, "Block count:")) t.blockCount = NumberAfter(line, ":");
        else if (StartsWith(line, "Block size:")) t.blockSize = NumberAfter(line, ":");
        else if (StartsWith(line, "Cluster size:")) t.clusterSize = NumberAfter(line, ":");
        else if (StartsWith(line, "First block:")) t.firstBlock = NumberAfter(line, ":");
        else if (StartsWith(line, "Filesystem features:")) t.features = line.substr(line.find(':') + 1);
        else if (line.find("  Block bitmap at ") == 0) t.blockBitmaps.push_back(NumberAfter(line, "Block bitmap at "));
        else if (StartsWith(line, "  Free blocks:")) {
            // A list such as " 10-20, 35" yields the ranges (10,20) and (35,35).
            std::string list = line.substr(std::string("  Free blocks:").size());
            std::istringstream items(list);
            std::string item;
            while (std::getline(items, item, ',')) {
                size_t b = item.find_first_not_of(' ');
                if (b == std::string::npos) continue;
                item = item.substr(b);
                unsigned long long lo = std::strtoull(item.c_str(), nullptr, 10);
                unsigned long long hi = lo;
                size_t dash = item.find('-');
                if (dash != std::string::npos) hi = std::strtoull(item.c_str() + dash + 1, nullptr, 10);
                freeRanges.emplace_back(lo, hi);
            }
        }
    }
    // Without a block count or block size, ok stays false and used stays empty.
    if (t.blockCount == 0 || t.blockSize == 0) return t;
    if (t.clusterSize == 0) t.clusterSize = t.blockSize;
    const unsigned long long ratio = t.clusterSize / t.blockSize;
    // Every block starts used and only listed free ranges are cleared, so blocks never listed,
    // including any before firstBlock, stay used.
    t.used.assign(t.blockCount, true);
    for (const auto& r : freeRanges) {
        // With clusters, dumpe2fs names each free cluster by its first block.
        unsigned long long hi = r.second + ratio - 1;
        if (hi >= t.blockCount) hi = t.blockCount - 1;
        for (unsigned long long b = r.first; b <= hi; ++b) t.used[b] = false;
    }
    t.ok = true;
    return t;
}

std::vector<bool> ExpectedExtents(const ExtTruth& truth, unsigned long long deviceBytes, unsigned extentSize) {
    // Rounds up: 41960 bytes at 4096 per extent give 11 extents.
    unsigned long long count = (deviceBytes + extentSize - 1) / extentSize;
    std::vector<bool> out(count, false);
    for (unsigned long long b = 0; b < truth.blockCount; ++b) {
        if (!truth.used[b]) continue;
        // A used block marks every extent it overlaps: with block size 1024 and extent 4096, block
        // 5 covers bytes 5120 to 6143, which is extent 1.
        unsigned long long first = b * truth.blockSize / extentSize;
        unsigned long long last = ((b + 1) * truth.blockSize - 1) / extentSize;
        for (unsigned long long e = first; e <= last && e < count; ++e) out[e] = true;
    }
    // Space past the file system counts as used, from the extent holding fsEnd: fsEnd 40000 at
    // 4096 per extent marks extent 9 onward.
    unsigned long long fsEnd = truth.blockCount * truth.blockSize;
    if (fsEnd < deviceBytes)
        for (unsigned long long e = fsEnd / extentSize; e < count; ++e) out[e] = true;
    return out;
}

std::vector<bool> UnpackBitmap(const void* bitmap, long long count) {
    std::vector<bool> out(count > 0 ? static_cast<size_t>(count) : 0, false);
    const unsigned char* b = static_cast<const unsigned char*>(bitmap);
    // Least significant bit first: extent 10 is bit 2 of byte 1. A negative count gives an empty
    // result.
    for (long long e = 0; e < count; ++e) out[static_cast<size_t>(e)] = (b[e >> 3] >> (e & 7)) & 1;
    return out;
}

long long FirstDifference(const std::vector<bool>& a, const std::vector<bool>& b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<long long>(i);
    // When one vector is a prefix of the other, the shorter length is the first difference; -1
    // only when both are equal.
    return a.size() == b.size() ? -1 : static_cast<long long>(n);
}

void PatchFile(const std::string& path, unsigned long long offset, const std::string& bytes) {
    // Without O_CREAT or O_TRUNC the file must already exist and its other bytes are kept; if the
    // open fails nothing is written, and the write result is not reported.
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    (void)n;
    ::close(fd);
}

std::string ReadAt(const std::string& path, unsigned long long offset, size_t length) {
    std::string out(length, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::string();
    // A single pread; the result shrinks to the bytes actually read, so it is shorter near end of
    // file and empty on failure.
    ssize_t n = ::pread(fd, &out[0], length, static_cast<off_t>(offset));
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

LoopDevice::LoopDevice(const std::string& file, bool readOnly) {
    // Only root with losetup can attach a device; otherwise device_ stays empty and ok() is false.
    if (geteuid() != 0 || !HaveProgram("losetup")) return;
    std::string out = Capture(std::string("losetup -f --show ") + (readOnly ? "-r " : "") + Quote(file) + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // -f --show picks a free device and prints its name; the output is used only if it names a
    // /dev/loop device.
    if (StartsWith(out, "/dev/loop")) device_ = out;
}

LoopDevice::~LoopDevice() {
    // Detaches only the device this object attached.
    if (!device_.empty()) RunShell("losetup -d " + Quote(device_) + " >/dev/null 2>&1");
}
