/*
 * Maintains a raw volume file together with every content each extent was given, so a test can
 * change extents or restore older bytes and still know what the file holds. All bytes come from
 * one seeded generator, so the same seed and the same order of calls reproduce the same volume.
 */
#include "support/RawVolume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

RawVolume::RawVolume(std::string path, long long bytes, long long extentSize, unsigned seed)
    : path_(std::move(path)), bytes_(bytes), extent_(extentSize), rng_(seed) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) std::abort();
    ::close(fd);
    // Only whole extents are tracked because bytes_ / extent_ rounds down. Writing each one once
    // makes the file extents() * extent_ bytes long.
    history_.resize(static_cast<size_t>(bytes_ / extent_));
    for (long long e = 0; e < extents(); ++e) Change(e);
}

std::string RawVolume::Fresh() {
    std::string out(static_cast<size_t>(extent_), '\0');
    // Takes 8 bytes from each draw, low byte first. When the extent size is not a multiple of 8,
    // its tail stays zero.
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
        unsigned long long v = rng_();
        for (int b = 0; b < 8; ++b) out[i + static_cast<size_t>(b)] = static_cast<char>(v >> (8 * b));
    }
    return out;
}

void RawVolume::Put(long long e, const std::string& bytes) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(e * extent_)) !=
        static_cast<ssize_t>(bytes.size()))
        std::abort();
    ::close(fd);
}

void RawVolume::Change(long long e) {
    std::string b = Fresh();
    Put(e, b);
    history_[static_cast<size_t>(e)].push_back(b);
}

void RawVolume::Revert(long long e, size_t generationsAgo) {
    auto& h = history_[static_cast<size_t>(e)];
    // Does nothing when the history is too short. The restored bytes are appended as a new
    // generation, so a later Revert counts back from them.
    if (generationsAgo >= h.size()) return;
    std::string b = h[h.size() - 1 - generationsAgo];
    Put(e, b);
    h.push_back(b);
}

std::vector<long long> RawVolume::ChangeSome(size_t n, size_t revertEvery) {
    std::vector<long long> changed;
    for (size_t i = 0; i < n; ++i) {
        // The same extent may be picked more than once, and every pick is listed. Picks at i =
        // revertEvery-1, 2*revertEvery-1, … revert by one or two generations; with revertEvery 3
        // those are picks 2, 5 and 8.
        long long e = static_cast<long long>(rng_() % static_cast<unsigned long long>(extents()));
        if (revertEvery && i % revertEvery == revertEvery - 1)
            Revert(e, 1 + rng_() % 2);
        else
            Change(e);
        changed.push_back(e);
    }
    return changed;
}

void RawVolume::Grow(long long moreBytes) {
    long long first = extents();
    bytes_ += moreBytes;
    history_.resize(static_cast<size_t>(bytes_ / extent_));
    // Only the extents added by the growth get new bytes; a leftover partial extent stays
    // untracked.
    for (long long e = first; e < extents(); ++e) Change(e);
}
