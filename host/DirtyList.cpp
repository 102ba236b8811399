/*
 * Loads a dirty-extent list by streaming. LoadDirtyList reads a regular file in 64 KiB chunks and
 * passes each chunk to DirtyListParser::Feed. Feed splits the bytes into lines, and Line checks
 * each one as a decimal number and sets one bit per extent in a bitmap. Finish parses a final line
 * that has no newline, then walks the bitmap into an ascending list. Any error sets failed_, after
 * which Feed and Finish refuse, so Feed is called any number of times, then Finish.
 */
#include "host/DirtyList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

namespace host {

namespace {
// A longer line is refused. The largest number has 20 digits, which leaves room for blanks and a
// comment.
const size_t kMaxLine = 256;
// One bit per driver extent; 2^33 bits is 1 GiB of memory, far beyond any
// sensible list (1 PiB at 128 KiB per driver extent).
const unsigned long long kMaxDriverExtents = 1ULL << 33;
}  // namespace

// For example, 131072 passes, while 1500 fails because it is not a whole number of KiB.
bool ValidDriverExtentSize(unsigned long long bytes, std::string* why) {
    if (bytes < 1024 || bytes % 1024 != 0 || bytes > (1ULL << 40)) {
        *why = "the driver extent size must be a whole number of KiB, from 1024 bytes to 1 TiB";
        return false;
    }
    return true;
}

DirtyListParser::DirtyListParser(unsigned long long driverExtents) : limit_(driverExtents) {}

CTuError DirtyListParser::Feed(const char* data, size_t n) {
    if (failed_) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The dirty-extent list was already refused");
    // The bitmap is sized on the first Feed at (limit + 7) / 8 bytes, so 1000 extents take 125
    // bytes. With a limit of 0 nothing is allocated and every number counts as beyondVolume.
    if (bits_.empty() && limit_ > 0) {
        // Checking the cap before allocating makes an oversized volume fail with EFBIG instead of
        // attempting a huge allocation.
        if (limit_ > kMaxDriverExtents) {
            failed_ = true;
            return FXErrorUtil::ErrorErrNo(FX_HERE, EFBIG, "The volume has too many driver extents (%llu)", limit_);
        }
        try {
            bits_.assign(static_cast<size_t>((limit_ + 7) / 8), 0);
        } catch (const std::bad_alloc&) {
            failed_ = true;
            return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "No memory for %llu driver extents", limit_);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c == '\n') {
            CTuError err = Line();
            if (err.IsError()) return err;
            continue;
        }
        // The length is checked before appending, so a line of exactly 256 characters is accepted
        // and a 257th character fails. The newline itself is never stored.
        if (line_.size() >= kMaxLine) {
            failed_ = true;
            return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Line %llu of the dirty-extent list is too long",
                                           lineNo_ + 1);
        }
        line_ += c;
    }
    return CTuError();
}

// Swapping empties line_ for the next line. Everything from '#' on is dropped, then spaces, tabs
// and '\r' at both ends, which handles CRLF files. A line left blank returns without being
// counted.
CTuError DirtyListParser::Line() {
    ++lineNo_;
    std::string s;
    s.swap(line_);
    size_t hash = s.find('#');
    if (hash != std::string::npos) s.erase(hash);
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return CTuError();
    size_t e = s.find_last_not_of(" \t\r");
    s = s.substr(b, e - b + 1);
    unsigned long long v = 0;
    // Leading zeros are accepted ("0007" is 7). The test v > (ULLONG_MAX - d) / 10 catches
    // overflow before v * 10 + d, so 18446744073709551616 is refused.
    bool ok = !s.empty() && s.size() <= 20;
    for (char c : s) {
        if (!ok) break;
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (ULLONG_MAX - d) / 10) ok = false;
        else v = v * 10 + d;
    }
    if (!ok) {
        failed_ = true;
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Line %llu of the dirty-extent list is not a driver extent number: [%.40s]",
                                       lineNo_, s.c_str());
    }
    // lines counts every number read, including those dropped below.
    ++result_.lines;
    if (v >= limit_) {
        ++result_.beyondVolume;
        return CTuError();
    }
    // Extent 13 maps to byte 1, bit 5.
    unsigned char& byte = bits_[static_cast<size_t>(v >> 3)];
    unsigned char bit = static_cast<unsigned char>(1u << (v & 7));
    if (byte & bit)
        ++result_.repeats;
    else
        byte |= bit;
    return CTuError();
}

CTuError DirtyListParser::Finish(DirtyList* out) {
    if (failed_) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The dirty-extent list was refused");
    // A last line without a trailing newline is still parsed.
    if (!line_.empty()) {
        CTuError err = Line();
        if (err.IsError()) return err;
    }
    // Clearing first means a repeated Finish rebuilds the list instead of appending to it.
    result_.extents.clear();
    // Zero bytes are skipped, and within a byte the bits are read low to high, so the list comes
    // out ascending.
    for (size_t i = 0; i < bits_.size(); ++i) {
        if (!bits_[i]) continue;
        for (unsigned b = 0; b < 8; ++b)
            if (bits_[i] & (1u << b)) result_.extents.push_back(static_cast<unsigned long>(i * 8 + b));
    }
    *out = result_;
    return CTuError();
}

CTuError LoadDirtyList(const std::string& path, unsigned long long driverExtentSize, unsigned long long volumeBytes,
                       DirtyList* out) {
    std::string why;
    if (!ValidDriverExtentSize(driverExtentSize, &why))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Driver extent size %llu refused: %s", driverExtentSize,
                                       why.c_str());
    // Rounds up so a partial last extent counts: 1,000,000 bytes at 131072 gives 7 whole extents
    // plus 1 partial, 8 in all.
    unsigned long long count = volumeBytes / driverExtentSize + (volumeBytes % driverExtentSize ? 1 : 0);
    // With O_NONBLOCK, opening a FIFO does not wait for a writer before fstat rejects it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open the dirty-extent list %s", path.c_str());
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The dirty-extent list %s is not a regular file", path.c_str());
    }
    DirtyListParser parser(count);
    char buf[65536];
    CTuError err;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried. Any other failure ends the loop with the error.
            if (errno == EINTR) continue;
            err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't read the dirty-extent list %s", path.c_str());
            break;
        }
        if (n == 0) break;
        err = parser.Feed(buf, static_cast<size_t>(n));
        if (err.IsError()) break;
    }
    ::close(fd);
    // Finish runs only if every read and Feed succeeded. Any error then gets the path added as
    // context.
    if (err.IsSuccess()) err = parser.Finish(out);
    if (err.IsError()) err.Push(FX_HERE, "Couldn't load the dirty-extent list %s", path.c_str());
    return err;
}

}  // namespace host
