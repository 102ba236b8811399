/*
 * Finds which file system a device holds and opens the parser for it, and provides FsExtentMap,
 * the one-bit-per-extent used map that parsers fill in. FsParser::init opens the device read-only,
 * learns its size, reads the probe window and asks each FsProbe in table order. The first probe
 * whose matches accepts the head is the only one opened, and its failure is final. An FsExtentMap
 * is created for a device size and an extent size, marked with byte or extent ranges, then
 * released to the caller, who takes over the calloc'ed bitmap.
 */
#include "platform/fs/FsParser.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/CTuFile.h"
#include "platform/TuSys.h"
#include "platform/fs/ExfatParser.h"
#include "platform/fs/ExtParser.h"
#include "platform/fs/FatParser.h"
#include "platform/fs/NtfsParser.h"
#include "platform/fs/XfsParser.h"

FsParser::~FsParser() = default;

const FsProbe* FsParserProbes() {
    // Order matters because init stops at the first probe that accepts, and the nullptr row ends
    // the loop.
    static const FsProbe kProbes[] = {
        {"ext2/ext3/ext4", &ExtParserMatches, &ExtParserOpen},
        {"xfs", &XfsParserMatches, &XfsParserOpen},
        {"ntfs", &NtfsParserMatches, &NtfsParserOpen},
        {"exfat", &ExfatParserMatches, &ExfatParserOpen},
        // Last: its signature is the weakest (a BPB that adds up).
        {"fat", &FatParserMatches, &FatParserOpen},
        {nullptr, nullptr, nullptr},
    };
    return kProbes;
}

CTuError FsDeviceSizeOfFd(int fd, const std::string& path, unsigned long long* size) {
    *size = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "fstat(%s) failed", path.c_str());
    // Regular files report their length through stat and block devices need BLKGETSIZE64; anything
    // else is refused with ENOTBLK.
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<unsigned long long>(st.st_size);
        return CTuError();
    }
    if (!S_ISBLK(st.st_mode))
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTBLK, "%s is neither a block device nor a regular file",
                                       path.c_str());
    unsigned long long bytes = 0;
    if (TuSys().ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "ioctl BLKGETSIZE64 failed on %s", path.c_str());
    *size = bytes;
    return CTuError();
}

FsParser* FsParser::init(const std::string& device, CTuError* err) {
    CTuError local;
    CTuError& result = err ? *err : local;
    result = CTuError();

    CTuFile file;
    CTuError e = file.Open(device, O_RDONLY | O_CLOEXEC, 0);
    if (e.IsError()) {
        result = e.Push(FX_HERE, "Couldn't open %s to look for a file system", device.c_str());
        return nullptr;
    }
    FsDevice dev{device, 0, nullptr, 0};
    e = FsDeviceSizeOfFd(file.Fd(), device, &dev.size);
    if (e.IsError()) {
        result = e;
        return nullptr;
    }
    // The window is read from offset 0, and a device shorter than the window gives a smaller got,
    // which is kept in headLength.
    std::vector<unsigned char> head(kFsProbeWindow);
    unsigned int got = 0;
    e = file.Read(head.data(), static_cast<unsigned int>(head.size()), &got);
    // The file is closed before probing; a parser that needs more than the head opens the path
    // again, as the FAT parser does.
    file.Close();
    if (e.IsError()) {
        result = e.Push(FX_HERE, "Couldn't read the start of %s", device.c_str());
        return nullptr;
    }
    // A regular file may grow between fstat and read; never trust more
    // bytes than the device is said to have.
    if (got > dev.size) got = static_cast<unsigned int>(dev.size);
    dev.head = head.data();
    dev.headLength = got;

    for (const FsProbe* probe = FsParserProbes(); probe->name; ++probe) {
        if (!probe->matches(dev)) continue;
        CTuError openErr;
        // Open gets its own error so that a parser returning nullptr without setting one can be
        // detected below.
        FsParser* parser = probe->open(dev, &openErr);
        if (parser) return parser;
        // The signature matched, so no other file system is going to fit;
        // the number must not read as "no file system found".
        if (!openErr.IsError())
            openErr = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "%s parser gave no result for %s", probe->name,
                                              device.c_str());
        // The same rule covers a parser that failed with ENOSYS itself.
        if (openErr.ErrNo() == ENOSYS) openErr.SetErrNo(EIO);
        result = openErr;
        return nullptr;
    }
    // ENOSYS is left to mean that no probe matched, which sets it apart from every error of a
    // matched parser.
    result = FXErrorUtil::ErrorErrNo(FX_HERE, ENOSYS, "No known file system found on %s", device.c_str());
    return nullptr;
}

FsExtentMap::~FsExtentMap() { std::free(bits_); }

// Any earlier bitmap is freed first, so Create can be called again on the same map.
CTuError FsExtentMap::Create(unsigned long long deviceBytes, unsigned int extentSize) {
    std::free(bits_);
    bits_ = nullptr;
    count_ = 0;
    if (extentSize < 2 || (extentSize & (extentSize - 1)) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Extent size %u is not a power of two", extentSize);
    shift_ = 0;
    while ((1u << shift_) < extentSize) ++shift_;
    // A partial last extent still gets a bit; for example, 10000 bytes at 4096 gives 2 + 1 = 3
    // extents.
    unsigned long long count = (deviceBytes >> shift_) + ((deviceBytes & (extentSize - 1)) ? 1 : 0);
    if (count == 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Device of %llu bytes holds no extent", deviceBytes);
    // The count must fit the long long that Release reports.
    if (count > static_cast<unsigned long long>(LLONG_MAX))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOVERFLOW, "Too many extents (%llu)", count);
    size_t bytes = static_cast<size_t>((count + 7) / 8);
    bits_ = static_cast<unsigned char*>(std::calloc(bytes, 1));
    if (!bits_)
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't allocate a bitmap of %llu bytes",
                                       static_cast<unsigned long long>(bytes));
    count_ = static_cast<long long>(count);
    deviceBytes_ = deviceBytes;
    return CTuError();
}

void FsExtentMap::MarkBytes(unsigned long long first, unsigned long long end) {
    // Ranges are clipped to the device, so callers may pass an end beyond it.
    if (end > deviceBytes_) end = deviceBytes_;
    if (!bits_ || first >= end) return;
    // end is exclusive, so the last extent marked holds byte end - 1; for example, bytes 4000 up
    // to 4097 at 4096-byte extents mark extents 0 and 1.
    MarkExtents(first >> shift_, (end - 1) >> shift_);
}

void FsExtentMap::MarkExtents(unsigned long long first, unsigned long long last) {
    if (!bits_ || count_ <= 0) return;
    const unsigned long long maxExtent = static_cast<unsigned long long>(count_) - 1;
    if (last > maxExtent) last = maxExtent;
    if (first > last) return;
    unsigned long long firstByte = first >> 3;
    unsigned long long lastByte = last >> 3;
    // headMask keeps bits from first upward in the first byte and tailMask keeps bits up to last
    // in the last byte; for example, extents 3 to 12 give 0xF8 in byte 0 and 0x1F in byte 1.
    unsigned char headMask = static_cast<unsigned char>(0xFFu << (first & 7));
    unsigned char tailMask = static_cast<unsigned char>(0xFFu >> (7 - (last & 7)));
    if (firstByte == lastByte) {
        bits_[firstByte] |= static_cast<unsigned char>(headMask & tailMask);
        return;
    }
    bits_[firstByte] |= headMask;
    if (lastByte > firstByte + 1) std::memset(bits_ + firstByte + 1, 0xFF, static_cast<size_t>(lastByte - firstByte - 1));
    bits_[lastByte] |= tailMask;
}

void* FsExtentMap::Release(long long* extentCount) {
    void* out = bits_;
    // A map that was never created, or was already released, reports zero extents.
    if (extentCount) *extentCount = out ? count_ : 0;
    bits_ = nullptr;
    count_ = 0;
    return out;
}
