// The file-system parser ("libfsbmp"): which extents of a device hold
// file-system data.
//
// FsParser::init looks at the first bytes of a device and asks each known
// file system in turn (FsParserProbes) whether they carry its signature;
// the first that does opens the device read-only and returns its parser.
// The parser's getExtentBitmap folds the file system's used-block map into
// one bit per extent of the requested size.
//
// Safety rule for every parser: a block that is used is never reported
// unused. When a parser is unsure (damaged metadata, a journal it cannot
// read, checksum errors), it fails, and the caller sends the whole device.
// Every length, count and offset read from the device is treated as
// hostile; a parser never reads or writes outside its buffers.
//
// Threads: a parser object belongs to one thread; init may run on several
// threads at once.
#pragma once

#include <cstddef>
#include <string>

#include "platform/CTuError.h"

class FsParser {
public:
    virtual ~FsParser();

    // The used-extent bitmap of the whole device for extents of extentSize
    // bytes (a power of two greater than 1): bit e is bit (e AND 7) of byte
    // (e >> 3), set when any byte of extent e may hold file-system data.
    // *extentCount is ceil(device size / extentSize), so a device tail
    // beyond the file system is covered (and counted as used). The bitmap
    // is allocated with malloc and belongs to the caller (release it with
    // free); it outlives the parser. On failure *bitmap is null and
    // *extentCount is 0.
    virtual CTuError getExtentBitmap(unsigned int extentSize, void** bitmap, long long* extentCount) = 0;

    // Short name of the file system found ("ext4", ...), for log lines.
    virtual const char* name() const = 0;

    // A parser for the file system on device, or null with *err (when err
    // is not null) saying why. The error number ENOSYS (38) means that no
    // known file system was found; any other number means the device could
    // not be read or a known file system was found but cannot be trusted.
    static FsParser* init(const std::string& device, CTuError* err);

    // Whether bit `bit` of a bitmap in the format above is set. The caller
    // guarantees that the bit lies inside the bitmap.
    static inline bool test_bmp_bit(long long bit, const void* bitmap) {
        const unsigned char* bytes = static_cast<const unsigned char*>(bitmap);
        return (bytes[bit >> 3] >> (bit & 7)) & 1;
    }
};

// What FsParser::init learnt about a device before asking the probes.
struct FsDevice {
    std::string path;
    unsigned long long size;     // bytes
    const unsigned char* head;   // the first headLength bytes of the device
    size_t headLength;           // less than kFsProbeWindow for a small device
};

// How many leading bytes of the device the probes get to look at: enough
// for every superblock that sits near the start of a volume.
constexpr size_t kFsProbeWindow = 68 * 1024;

// One known file system.
struct FsProbe {
    const char* name;
    // Whether the device's first bytes carry this file system's signature.
    // Cheap, reads nothing more.
    bool (*matches)(const FsDevice& device);
    // A parser for the device (opened read-only), or null with *err set to
    // the reason. Only called after matches() said yes, so a failure here
    // is a damaged or unsupported instance, never ENOSYS.
    FsParser* (*open)(const FsDevice& device, CTuError* err);
};

// The probes FsParser::init tries, in order; terminated by an entry whose
// name is null. A new file system is one more entry.
const FsProbe* FsParserProbes();

// The size in bytes of a block device (BLKGETSIZE64) or of a regular file,
// learnt through an open descriptor.
CTuError FsDeviceSizeOfFd(int fd, const std::string& path, unsigned long long* size);

// Builds an extent bitmap in the format of getExtentBitmap. Parsers mark
// byte ranges as used; every extent that a marked range touches is set.
class FsExtentMap {
public:
    FsExtentMap() = default;
    ~FsExtentMap();
    FsExtentMap(const FsExtentMap&) = delete;
    FsExtentMap& operator=(const FsExtentMap&) = delete;

    // An all-unused bitmap for a device of deviceBytes bytes. EINVAL when
    // extentSize is not a power of two greater than 1, ENOMEM when the
    // bitmap cannot be allocated.
    CTuError Create(unsigned long long deviceBytes, unsigned int extentSize);
    // Marks the extents that bytes [first, end) touch; the range is clipped
    // to the device.
    void MarkBytes(unsigned long long first, unsigned long long end);
    // Marks extents [first, last], clipped to the device.
    void MarkExtents(unsigned long long first, unsigned long long last);

    long long Count() const { return count_; }
    const unsigned char* Bits() const { return bits_; }
    // Hands the bitmap over (malloc'd; the caller frees it).
    void* Release(long long* extentCount);

private:
    unsigned char* bits_ = nullptr;
    long long count_ = 0;
    unsigned long long deviceBytes_ = 0;
    unsigned int shift_ = 0;
};
