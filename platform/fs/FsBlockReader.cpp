/*
 * Provides bounded device reads plus the CRC-32C and run-marking helpers that the parsers share.
 * ReadAt checks every request against the size given to Open before seeking, then loops until
 * exactly len bytes have arrived. The CRC uses eight 256-entry tables, built once on first use, to
 * take in eight bytes per step, and FsCrc32cSkipping counts an embedded checksum field as zeros.
 * FsUsedRunMarker keeps a single open run across Feed calls and writes it to the FsExtentMap only
 * when a free bit or Finish closes it.
 */
#include "platform/fs/FsBlockReader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

// The size comes from the caller rather than the file, and ReadAt limits every read by it.
CTuError FsBlockReader::Open(const std::string& path, unsigned long long size) {
    path_ = path;
    size_ = size;
    CTuError err = file_.Open(path, O_RDONLY | O_CLOEXEC, 0);
    if (err.IsError()) return err.Push(FX_HERE, "Couldn't open %s for reading", path.c_str());
    return CTuError();
}

CTuError FsBlockReader::ReadAt(unsigned long long offset, void* buffer, size_t len) {
    // Contains compares len with size - offset, so the check itself cannot overflow even for an
    // offset near 2^64.
    if (!Contains(offset, len))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EUCLEAN,
                                       "Metadata of %s point past the end of the device (%zu bytes at %llu of %llu)",
                                       path_.c_str(), len, offset, size_);
    // Seek takes a signed 64-bit offset, so larger values are refused before the cast.
    if (offset > static_cast<unsigned long long>(INT64_MAX))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EOVERFLOW, "Offset %llu of %s is too large", offset, path_.c_str());
    CTuError err = file_.Seek(static_cast<long long>(offset), SEEK_SET, nullptr);
    if (err.IsError()) return err;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (len > 0) {
        // CTuFile reads at most UINT_MAX bytes at a time.
        unsigned int want = len > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(len);
        unsigned int got = 0;
        err = file_.Read(out, want, &got);
        if (err.IsError()) return err.Push(FX_HERE, "Couldn't read %s at %llu", path_.c_str(), offset);
        // A zero-byte read before len is met means end of file; without this test the loop would
        // never end.
        if (got == 0)
            return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Short read on %s at %llu (device shrank?)", path_.c_str(),
                                           offset);
        out += got;
        len -= got;
        offset += got;
    }
    return CTuError();
}

namespace {

struct Crc32cTables {
    uint32_t t[8][256];
    Crc32cTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Table 0 advances the CRC over one byte, built with eight shift-and-xor steps per
            // index.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

const Crc32cTables& Tables() {
    // A function-local static is built once, on first use, and C++11 makes that initialisation
    // thread-safe.
    static const Crc32cTables tables;
    return tables;
}

// Raw update: no initial or final inversion.
uint32_t Update(uint32_t crc, const unsigned char* p, size_t len) {
    const Crc32cTables& tb = Tables();
    while (len >= 8) {
        // The first four bytes are XORed into the CRC, and each of the eight bytes is looked up in
        // the table for its distance from the end of the group.
        uint32_t lo = crc ^ FsLe32(p);
        uint32_t hi = FsLe32(p + 4);
        crc = tb.t[7][lo & 0xFF] ^ tb.t[6][(lo >> 8) & 0xFF] ^ tb.t[5][(lo >> 16) & 0xFF] ^ tb.t[4][lo >> 24] ^
              tb.t[3][hi & 0xFF] ^ tb.t[2][(hi >> 8) & 0xFF] ^ tb.t[1][(hi >> 16) & 0xFF] ^ tb.t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--) crc = (crc >> 8) ^ tb.t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

}  // namespace

uint32_t FsCrc32c(const void* data, size_t len) {
    // Standard framing: the CRC starts from all ones and the result is inverted.
    return ~Update(~0u, static_cast<const unsigned char*>(data), len);
}

uint32_t FsCrc32cSkipping(const void* data, size_t len, size_t skipOffset) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // When the four skipped bytes do not lie wholly inside the data, the plain CRC is returned;
    // for example, len 10 with skipOffset 8 leaves only two bytes.
    if (skipOffset > len || len - skipOffset < 4) return FsCrc32c(data, len);
    static const unsigned char kZero[4] = {0, 0, 0, 0};
    uint32_t crc = Update(~0u, p, skipOffset);
    crc = Update(crc, kZero, 4);
    crc = Update(crc, p + skipOffset + 4, len - skipOffset - 4);
    return ~crc;
}

#include "platform/fs/FsParser.h"

// Marks units runStart_ up to end as used bytes and ends the run; it does nothing when no run is
// open, so it can be called at every free bit.
void FsUsedRunMarker::Close(unsigned long long end) {
    if (!open_) return;
    map_.MarkBytes(base_ + runStart_ * unit_, base_ + end * unit_);
    open_ = false;
}

void FsUsedRunMarker::Feed(const unsigned char* bits, unsigned long long nbits) {
    unsigned long long i = 0;
    while (i < nbits) {
        // Whole bytes of one kind go at once (most of a bitmap).
        if ((i & 7) == 0 && nbits - i >= 8) {
            const unsigned char b = bits[i >> 3];
            if (b == 0x00) {
                // A free byte closes any open run at the current unit before skipping eight units.
                Close(next_);
                next_ += 8;
                i += 8;
                continue;
            }
            if (b == 0xFF) {
                // A full byte starts a run only if none is open, so a run spanning several bytes
                // or Feed calls ends up as one MarkBytes call.
                if (!open_) {
                    open_ = true;
                    runStart_ = next_;
                }
                next_ += 8;
                i += 8;
                continue;
            }
        }
        const bool used = (bits[i >> 3] >> (i & 7)) & 1;
        if (used && !open_) {
            open_ = true;
            runStart_ = next_;
        } else if (!used) {
            Close(next_);
        }
        ++next_;
        ++i;
    }
}

unsigned long long FsUsedRunMarker::Finish() {
    Close(next_);
    return next_;
}
