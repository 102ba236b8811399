// Shared by the file-system parser fuzz targets: turns a fuzz input into a
// device (a memfd) and runs one parser's probe, open and bitmap on it.
//
// An input is either a raw image, or a sparse one so that small seeds can
// stand for volumes of several MiB (most of a fresh volume is zeros):
//   "SPRS", u64 device size, then records of u64 offset, u32 length and
//   that many bytes, all little-endian; a length with its top bit set is a
//   fill: (length & 0x7FFFFFFF) copies of the one byte that follows.
//   Records reaching past the device are cut off. The device is capped at
//   64 MiB.
//
// Whatever the bytes, the parser must answer with an error (never ENOSYS
// once its signature matched: that number means "no file system") or with
// a bitmap that covers exactly the device; never crash or read out of
// bounds.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/fs/FsParser.h"

namespace fsfuzz {

inline void Check(bool ok) {
    if (!ok) std::abort();
}

inline uint64_t Le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Fills fd from the input; returns the device size.
inline unsigned long long MakeDevice(int fd, const uint8_t* data, size_t size) {
    constexpr unsigned long long kMaxDevice = 64ull << 20;
    if (size >= 12 && std::memcmp(data, "SPRS", 4) == 0) {
        unsigned long long dev = Le(data + 4, 8);
        if (dev > kMaxDevice) dev = kMaxDevice;
        if (::ftruncate(fd, static_cast<off_t>(dev)) != 0) return 0;
        size_t at = 12;
        while (size - at >= 12) {
            const unsigned long long off = Le(data + at, 8);
            const uint32_t word = static_cast<uint32_t>(Le(data + at + 8, 4));
            at += 12;
            if (word & 0x80000000u) {
                if (at >= size) break;
                unsigned long long len = word & 0x7FFFFFFFu;
                if (off < dev) {
                    if (len > dev - off) len = dev - off;
                    std::vector<uint8_t> fill(static_cast<size_t>(len), data[at]);
                    if (::pwrite(fd, fill.data(), fill.size(), static_cast<off_t>(off)) !=
                        static_cast<ssize_t>(fill.size()))
                        return 0;
                }
                at += 1;
                continue;
            }
            size_t len = word;
            if (len > size - at) len = size - at;
            if (off < dev) {
                const size_t n = static_cast<size_t>(dev - off < len ? dev - off : len);
                if (::pwrite(fd, data + at, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) return 0;
            }
            at += len;
        }
        return dev;
    }
    size_t done = 0;
    while (data && done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

inline int Run(const char* probeName, const uint8_t* data, size_t size) {
    static bool quiet = [] {
        EvDebug::SetLevel(-2);
        return true;
    }();
    (void)quiet;
    const FsProbe* probe = FsParserProbes();
    while (probe->name && std::strcmp(probe->name, probeName) != 0) ++probe;
    Check(probe->name != nullptr);

    int fd = memfd_create("fsparser-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    const unsigned long long deviceSize = MakeDevice(fd, data, size);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    // What FsParser::init hands a probe: the device's first bytes.
    std::vector<unsigned char> head(kFsProbeWindow);
    ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 0) got = 0;
    FsDevice dev{path, deviceSize, head.data(), static_cast<size_t>(got)};
    if (probe->matches(dev)) {
        CTuError err;
        FsParser* parser = probe->open(dev, &err);
        if (!parser) {
            Check(err.IsError());
            Check(err.ErrNo() != 38);
        } else {
            Check(!err.IsError());
            for (unsigned extentSize : {512u, 65536u}) {
                void* bitmap = nullptr;
                long long count = -1;
                CTuError e = parser->getExtentBitmap(extentSize, &bitmap, &count);
                if (e.IsError()) {
                    Check(bitmap == nullptr && count == 0);
                    continue;
                }
                Check(bitmap != nullptr);
                Check(count == static_cast<long long>((deviceSize + extentSize - 1) / extentSize));
                // Touch the last byte, so a short allocation shows.
                volatile unsigned char last = static_cast<unsigned char*>(bitmap)[(count - 1) >> 3];
                (void)last;
                std::free(bitmap);
            }
            delete parser;
        }
    }
    ::close(fd);
    return 0;
}

}  // namespace fsfuzz
