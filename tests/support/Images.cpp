/*
 * Builds and inspects test volumes: raw files filled with seeded pseudo-random bytes, and ext4
 * images made, edited and checked by running mkfs.ext4, debugfs and e2fsck through RunShell.
 * RandomBytes is the only source of content, and the generator is deterministic, so a seed and a
 * length give the same bytes on every run. Callers can therefore keep the returned copy and
 * compare it with what they read back. The comparison helpers read byte ranges with pread and
 * treat bytes past a file's end as zero, and DifferingExtents walks both files extent by extent
 * over the larger of the two sizes.
 */
#include "support/Images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "support/TestHome.h"

namespace {

// Each whole 8-byte word comes from one 64-bit draw, and each of the last len % 8 bytes from the
// low byte of its own draw. For example, len 13 uses one draw for bytes 0..7 and five more for
// bytes 8..12. memcpy copies the raw value, so byte order within a word follows the host.
std::string RandomBytes(long long len, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(static_cast<size_t>(len), '\0');
    for (long long i = 0; i + 8 <= len; i += 8) {
        unsigned long long v = rng();
        std::memcpy(&out[static_cast<size_t>(i)], &v, 8);
    }
    // Starts at the first byte that no whole word covers; when len is a multiple of 8 this loop
    // does nothing.
    for (long long i = len - len % 8; i < len; ++i) out[static_cast<size_t>(i)] = static_cast<char>(rng());
    return out;
}

// Loops because pwrite may write fewer bytes than asked. A zero or negative return gives false and
// leaves any partial write in place.
bool PWriteAll(int fd, const std::string& data, long long offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Single quotes keep spaces and other shell characters in a path from splitting the command line.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// Writes in 1 MiB chunks, each from its own seed (seed plus chunk index), so chunk k of two images
// made with the same seed match whatever their total sizes. For size 2.5 MiB the seeds are seed,
// seed+1 and seed+2, and the last chunk is 0.5 MiB. An open failure returns silently and write
// results are not checked.
void MakeRawImage(const std::string& path, long long size, unsigned seed) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return;
    const long long chunk = 1 << 20;
    for (long long off = 0; off < size; off += chunk) {
        long long len = std::min(chunk, size - off);
        PWriteAll(fd, RandomBytes(len, seed + static_cast<unsigned>(off / chunk)), off);
    }
    ::close(fd);
}

// Opening without O_CREAT or O_TRUNC keeps the rest of the file as it was; writing past the end
// extends it.
void ScribbleImage(const std::string& path, long long offset, long long len, unsigned seed) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    PWriteAll(fd, RandomBytes(len, seed), offset);
    ::close(fd);
}

bool MakeExt4Image(const std::string& path, long long sizeBytes, const std::string& mkfsOptions) {
    ::unlink(path.c_str());
    // After the unlink no file exists, so truncating to 0 fails and open creates the file empty.
    // Truncating it to sizeBytes then leaves a sparse file for mkfs.
    if (::truncate(path.c_str(), 0) != 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) return false;
        ::close(fd);
    }
    if (::truncate(path.c_str(), sizeBytes) != 0) return false;
    // -F lets mkfs work on a regular file and lazy_itable_init=0 makes it write the inode tables
    // now. Success means an exit status of 0; all output is discarded.
    return RunShell("mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0 " + mkfsOptions + " " + Quote(path) +
                    " >/dev/null 2>&1") == 0;
}

std::string Ext4WriteFile(const std::string& image, const std::string& fsPath, long long size, unsigned seed,
                          const std::string& scratchDir) {
    // The payload goes through a file in scratchDir because debugfs write copies from the host
    // file system.
    std::string local = scratchDir + "/payload.bin";
    std::string data = RandomBytes(size, seed);
    WriteFileBytes(local, data);
    // Removes any earlier file at fsPath so the same path can be written again. Its failure is
    // ignored, which covers the first write, when no such file exists.
    RunShell("debugfs -w -R " + Quote("rm " + fsPath) + " " + Quote(image) + " >/dev/null 2>&1");
    if (RunShell("debugfs -w -R " + Quote("write " + local + " " + fsPath) + " " + Quote(image) +
                 " >/dev/null 2>&1") != 0)
        return std::string();
    ::unlink(local.c_str());
    // Returns the bytes written so callers can compare them with a later readback. An empty string
    // means the write failed, which a size of 0 also produces.
    return data;
}

bool Ext4Remove(const std::string& image, const std::string& fsPath) {
    return RunShell("debugfs -w -R " + Quote("rm " + fsPath) + " " + Quote(image) + " >/dev/null 2>&1") == 0;
}

std::string Ext4ReadFile(const std::string& image, const std::string& fsPath, const std::string& scratchDir) {
    std::string out = scratchDir + "/readback.bin";
    ::unlink(out.c_str());
    // Unlinking first keeps a stale readback.bin from being returned when dump fails, so a missing
    // file gives an empty string. debugfs runs without -w, so the image is opened read-only.
    RunShell("debugfs -R " + Quote("dump " + fsPath + " " + out) + " " + Quote(image) + " >/dev/null 2>&1");
    std::string data = ReadFileBytes(out);
    ::unlink(out.c_str());
    return data;
}

bool Ext4Check(const std::string& image, std::string* output) {
    std::string log = image + ".fsck.txt";
    // -f forces a full check and -n answers no to every question, so the image is not modified.
    // The report goes to a file beside the image, is copied into output when given, and is then
    // deleted.
    int rc = RunShell("e2fsck -fn " + Quote(image) + " >" + Quote(log) + " 2>&1");
    if (output) *output = ReadFileBytes(log);
    ::unlink(log.c_str());
    return rc == 0;
}

long long FileSizeOf(const std::string& path) {
    struct stat st;
    // -1 when stat fails, for example when the file is missing.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

static std::string ReadRange(const std::string& path, long long offset, long long len) {
    // Starts as len zero bytes and stops at end of file or on an error, so bytes past the end of a
    // short or missing file stay zero. SameRange relies on this to compare a file with a shorter
    // one or with /dev/zero.
    std::string out(static_cast<size_t>(len), '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, &out[done], out.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return out;
}

bool SameRange(const std::string& a, const std::string& b, long long offset, long long len) {
    return ReadRange(a, offset, len) == ReadRange(b, offset, len);
}

std::vector<long long> DifferingExtents(const std::string& a, const std::string& b, long long extentSize) {
    std::vector<long long> out;
    // The larger size counts, so extents present in only one file are checked against zeros. A
    // missing file reports -1 and adds nothing. For sizes 100 and 250 with extentSize 100, extents
    // 0, 1 and 2 are compared.
    long long size = std::max(FileSizeOf(a), FileSizeOf(b));
    for (long long e = 0; e * extentSize < size; ++e)
        if (!SameRange(a, b, e * extentSize, extentSize)) out.push_back(e);
    return out;
}
