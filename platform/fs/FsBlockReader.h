// Byte-level reading for the hand-written file-system parsers (XFS, NTFS,
// FAT, exFAT): exact reads at an offset of the device, refused when they
// would reach past the device's end, plus the little/big-endian loads and
// the CRC-32C that their on-disk formats need.
//
// Every offset a parser computes from on-disk fields goes through ReadAt,
// so a hostile length or pointer turns into an EUCLEAN error here instead
// of a read past the device (or a huge allocation by the caller: callers
// size their buffers from validated geometry only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/CTuError.h"
#include "platform/CTuFile.h"

class FsBlockReader {
public:
    // Opens path read-only; size is the device size the probe learnt.
    CTuError Open(const std::string& path, unsigned long long size);
    // Reads exactly len bytes at offset. EUCLEAN when [offset, offset+len)
    // does not lie inside the device, EIO on a short read.
    CTuError ReadAt(unsigned long long offset, void* buffer, size_t len);
    bool Contains(unsigned long long offset, unsigned long long len) const {
        return offset <= size_ && len <= size_ - offset;
    }
    unsigned long long Size() const { return size_; }
    const std::string& Path() const { return path_; }

private:
    CTuFile file_;
    std::string path_;
    unsigned long long size_ = 0;
};

inline uint16_t FsLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t FsLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t FsLe64(const unsigned char* p) {
    return static_cast<uint64_t>(FsLe32(p)) | (static_cast<uint64_t>(FsLe32(p + 4)) << 32);
}
inline uint16_t FsBe16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t FsBe32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t FsBe64(const unsigned char* p) {
    return (static_cast<uint64_t>(FsBe32(p)) << 32) | static_cast<uint64_t>(FsBe32(p + 4));
}

// CRC-32C (Castagnoli, reflected, as in iSCSI and XFS): the standard
// value of data, i.e. initial ~0 and final inversion included.
uint32_t FsCrc32c(const void* data, size_t len);
// The same CRC with the four bytes at skipOffset counted as zeros (the
// place where a structure stores its own checksum).
uint32_t FsCrc32cSkipping(const void* data, size_t len, size_t skipOffset);

inline bool FsIsPow2(unsigned long long v) { return v != 0 && (v & (v - 1)) == 0; }

class FsExtentMap;

// Turns a stream of allocation bits (bit i of byte i/8, least significant
// first; set = allocated) into used byte ranges of an FsExtentMap: unit u
// covers bytes [base + u * unitBytes, base + (u + 1) * unitBytes). Feed the
// bits in order, possibly in pieces, then Finish.
class FsUsedRunMarker {
public:
    FsUsedRunMarker(FsExtentMap& map, unsigned long long baseByte, unsigned long long unitBytes)
        : map_(map), base_(baseByte), unit_(unitBytes) {}
    // Takes the first nbits bits of bits.
    void Feed(const unsigned char* bits, unsigned long long nbits);
    // Marks a run still open. Returns the number of units fed.
    unsigned long long Finish();

private:
    void Close(unsigned long long end);
    FsExtentMap& map_;
    unsigned long long base_;
    unsigned long long unit_;
    unsigned long long next_ = 0;       // next unit number
    unsigned long long runStart_ = 0;   // first unit of the open used run
    bool open_ = false;
};
