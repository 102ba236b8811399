/*
 * Stores one fixed-size record per extent in a file: a digest of csumLen_ bytes followed by a
 * 4-byte big-endian checkpoint, placed after a header of signature, extent size, checksum length
 * and check word. open or create validates or writes that header and allocates zeroCsum_; every
 * read, write and retire checks that zeroCsum_ exists before trusting the sizes. nextRecord_
 * tracks where the file position stands, so sequential lookups and writes skip the seek.
 * lastDigest_ names the only extent retireOnDisk may zero. An all-zero digest marks an extent with
 * no usable checksum.
 */
#include "revu/db/REVUCheckSumDB.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/PlatformInfo.h"

namespace {

// open rejects any file whose first bytes differ from these; create writes them first.
const unsigned char kSignature[8] = {0x52, 0x45, 0x56, 0x55, 0x44, 0x42, 0x0A, 0xEA};

// The header's check word, in wrapping 32-bit arithmetic.
uint32_t CheckWord(uint32_t extentSize, uint32_t csumLen) { return extentSize * 11u + csumLen; }

}  // namespace

REVUCheckSumDB::REVUCheckSumDB() {
    // Cannot fail: the window is only allocated here, and a failure leaves
    // the file unbuffered, which is slower but correct.
    (void)file_.EnableBuffering(kWindowBytes);
}

REVUCheckSumDB::~REVUCheckSumDB() {
    closeFile("REVUCheckSumDB::~REVUCheckSumDB");
    releaseZeroCsum();
}

// Without zeroCsum_, reads, writes and retires all refuse with EBADF. The retired range is cleared
// because it describes the records of the file just left.
void REVUCheckSumDB::releaseZeroCsum() {
    delete[] zeroCsum_;
    zeroCsum_ = nullptr;
    delete[] retireBuf_;
    retireBuf_ = nullptr;
    retiredLo_ = retiredHi_ = 0;
}

// zeroCsum_ is a csumLen_-byte buffer of zeros, used for comparing and writing digests. If
// retireBuf_ cannot be had, retireOnDisk computes a run of 0 and falls back to zeroing single
// records.
CTuError REVUCheckSumDB::allocZeroCsum() {
    releaseZeroCsum();
    // A negative length (possible through create) is an allocation that
    // cannot be made, not a reason to ask for 4 GiB.
    if (csumLen_ > 0) zeroCsum_ = new (std::nothrow) unsigned char[static_cast<size_t>(csumLen_)]();
    if (!zeroCsum_) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't allocate %d bytes", csumLen_);
    // Room for a run of records to retire (csumLen_ is at most kMaxCsumLen
    // here unless create was given more; then runs are single records).
    if (csumLen_ <= kMaxCsumLen)
        retireBuf_ = new (std::nothrow) unsigned char[static_cast<size_t>(kRetireRun) * (csumLen_ + 4)]();
    return CTuError();
}

CTuError REVUCheckSumDB::open(const std::string& path) {
    log_.DebugLvl("REVUCheckSumDB::open", 1, jobId_, "Opening REVU DB %s", path.c_str());
    // Until this open succeeds the sizes are not to be trusted; without the
    // zero checksum no record is read or written with them.
    releaseZeroCsum();
    // Reset before anything can fail, so a failed open leaves no stale position or retire
    // candidate behind.
    nextRecord_ = -1;
    lastDigest_ = -1;
    // Without O_CREAT the file must already exist; create is the path that makes one.
    CTuError err = file_.Open(path, O_RDWR, 0666);
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't open REVU check sum DB %s", path.c_str());
        return err;
    }

    unsigned char sig[sizeof kSignature];
    unsigned int got = 0;
    err = file_.Read(sig, sizeof sig, &got);
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't read signature from REVU DB %s", path.c_str());
        return err;
    }
    // A short read means the file is shorter than the signature; it gets the same error as a
    // mismatch.
    if (got < sizeof sig || std::memcmp(sig, kSignature, sizeof sig) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Incorrect signature in REVU DB %s", path.c_str());

    uint32_t fields[3];  // extent size, checksum length, check word
    // The three fields follow the signature directly and are read in the order extent size,
    // checksum length, check word.
    for (uint32_t& field : fields) {
        err = file_.Read(&field, sizeof field, &got);
        if (err.IsError()) {
            err.Push(FX_HERE, "Couldn't read header from REVU DB %s", path.c_str());
            return err;
        }
        // A file that ends inside the header has no header worth checking.
        if (got < sizeof field)
            return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "Corrupt REVU DB header %s", path.c_str());
    }
    uint32_t extentSize = ntohl(fields[0]);
    uint32_t csumLen = ntohl(fields[1]);
    uint32_t check = ntohl(fields[2]);
    // The sizes are stored even if the checks below fail. zeroCsum_ has already been released, so
    // nothing uses them after such a failure.
    extentSize_ = static_cast<int>(extentSize);
    csumLen_ = static_cast<int>(csumLen);
    // Example: extent size 65536 and checksum length 16 give 65536 * 11 + 16 = 720912 in the third
    // field.
    if (CheckWord(extentSize, csumLen) != check)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "Corrupt REVU DB header %s", path.c_str());
    // The check word is easy to forge: the sizes themselves decide how many
    // bytes a read puts into the caller's digest buffer.
    if (extentSize_ <= 0 || csumLen_ < 1 || csumLen_ > kMaxCsumLen)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "Corrupt REVU DB header %s", path.c_str());

    log_.DebugLvl("REVUCheckSumDB::open", 1, jobId_, "   extent_size: %d, csum_len: %d", extentSize_, csumLen_);
    err = allocZeroCsum();
    if (err.IsError()) return err;
    // Record 0 is treated as next without a seek, relying on the header reads having left the file
    // position at the start of record 0.
    nextRecord_ = 0;
    return CTuError();
}

// Only zero sizes are rejected here. A negative checksum length fails later in allocZeroCsum with
// ENOMEM. A length above kMaxCsumLen is accepted but gets no retire buffer.
CTuError REVUCheckSumDB::create(const std::string& path, int extentSize, int csumLen) {
    log_.DebugLvl("REVUCheckSumDB::create", 1, jobId_, "Creating new REVU DB %s", path.c_str());
    log_.DebugLvl("REVUCheckSumDB::create", 1, jobId_, "   extent_size: %d, csum_len: %d", extentSize, csumLen);
    releaseZeroCsum();
    nextRecord_ = -1;
    lastDigest_ = -1;
    extentSize_ = extentSize;
    csumLen_ = csumLen;
    if (extentSize == 0 || csumLen == 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid extent size %d or checksum length %d", extentSize,
                                       csumLen);

    // O_TRUNC discards any records an existing file held.
    CTuError err = file_.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't open REVU check sum DB %s", path.c_str());
        return err;
    }

    uint32_t es = static_cast<uint32_t>(extentSize);
    uint32_t cl = static_cast<uint32_t>(csumLen);
    uint32_t fields[3] = {htonl(es), htonl(cl), htonl(CheckWord(es, cl))};
    err = file_.Write(kSignature, sizeof kSignature);
    // The loop stops at the first failed write, and that error is the one reported.
    for (size_t i = 0; i < 3 && err.IsSuccess(); ++i) err = file_.Write(&fields[i], sizeof fields[i]);
    // The header goes to the file now, so a file that cannot take it fails
    // here and not at some later record.
    if (err.IsSuccess()) err = file_.Flush();
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't populate header in REVU DB %s", path.c_str());
        return err;
    }

    err = allocZeroCsum();
    if (err.IsError()) return err;
    nextRecord_ = 0;
    return CTuError();
}

// Positions and the retired range are reset even when no file is open. A close failure is kept in
// lastCloseError_ and logged under the caller's label, not returned.
void REVUCheckSumDB::closeFile(const char* label) {
    nextRecord_ = -1;
    lastDigest_ = -1;
    retiredLo_ = retiredHi_ = 0;
    if (!file_.IsOpen()) return;
    lastCloseError_ = file_.Close();
    if (lastCloseError_.IsError())
        log_.DebugLvl(label, -1, jobId_, "Couldn't close REVU DB %s: %s", file_.GetPath().c_str(),
                      lastCloseError_.AsString().c_str());
}

// Clears the previous error first, so lastCloseError_ reflects only this close; the destructor
// keeps whatever an earlier close left.
void REVUCheckSumDB::close() {
    lastCloseError_ = CTuError();
    closeFile("REVUCheckSumDB::close");
}

// Offset is kHeaderSize + extent * (csumLen_ + 4) + extra. With a checksum length of 16, extent 3
// lies at kHeaderSize + 60 + extra. Negative extents, and extents whose offset plus up to
// kMaxCsumLen of extra would pass LLONG_MAX, give -1.
long long REVUCheckSumDB::recordOffset(long long extent, int extra) const {
    unsigned long long recordSize = static_cast<uint32_t>(csumLen_ + 4);
    if (extent < 0) return -1;
    unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX) - kHeaderSize - kMaxCsumLen;
    if (static_cast<unsigned long long>(extent) > limit / recordSize) return -1;
    return static_cast<long long>(kHeaderSize + static_cast<unsigned long long>(extent) * recordSize) + extra;
}

// Turns recordOffset's -1 into EINVAL instead of seeking to a negative offset.
CTuError REVUCheckSumDB::seekTo(long long extent, int extra) {
    long long offset = recordOffset(extent, extra);
    if (offset < 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The record of extent %lld is beyond any file offset",
                                       extent);
    return file_.Seek(offset, SEEK_SET, nullptr);
}

// The caller's csum buffer must hold csumLen_ bytes. nextRecord_ is cleared before reading, so any
// failure forces the next call to seek, and it becomes extent + 1 only after a full record. Short
// reads mean the file ends before the record. A zero digest still fills checkpoint but does not
// make the extent retirable.
REVUCheckSumDB::Lookup REVUCheckSumDB::lookup(long long extent, void* csum, int* checkpoint, CTuError* ioError) {
    lastDigest_ = -1;
    if (nextRecord_ < 0 || extent != nextRecord_) {
        *ioError = seekTo(extent, 0);
        if (ioError->IsError()) {
            nextRecord_ = -1;
            return Lookup::kSeekFailed;
        }
    }
    nextRecord_ = -1;

    unsigned int len = static_cast<unsigned int>(csumLen_);
    unsigned int got = 0;
    *ioError = file_.Read(csum, len, &got);
    if (ioError->IsError()) return Lookup::kCsumReadFailed;
    if (got < len) return Lookup::kNoCsum;
    uint32_t cp = 0;
    *ioError = file_.Read(&cp, sizeof cp, &got);
    if (ioError->IsError()) return Lookup::kCheckpointReadFailed;
    if (got < sizeof cp) return Lookup::kNoCheckpoint;
    if (checkpoint) *checkpoint = static_cast<int>(ntohl(cp));
    nextRecord_ = extent + 1;
    if (std::memcmp(csum, zeroCsum_, len) == 0) return Lookup::kZeroCsum;
    lastDigest_ = extent;
    return Lookup::kDigest;
}

// Maps each lookup outcome to an error. Seek and read failures keep their own error number; a
// missing record gives ESRCH; a zero digest gives error 9999.
CTuError REVUCheckSumDB::readCheckSum(long long extent, void* csum, int* checkpoint) {
    // Not after a failed open or create: the sizes are not to be trusted.
    if (!zeroCsum_)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "REVU DB %s is not open", file_.GetPath().c_str());
    CTuError err;
    switch (lookup(extent, csum, checkpoint, &err)) {
    case Lookup::kDigest:
        return CTuError();
    case Lookup::kSeekFailed:
        err.Push(FX_HERE, "Couldn't seek to checksum for extent %lld", extent);
        return err;
    case Lookup::kCsumReadFailed:
        err.Push(FX_HERE, "Couldn't read checksum for extent %lld", extent);
        return err;
    case Lookup::kNoCsum:
        return FXErrorUtil::ErrorErrNo(FX_HERE, ESRCH, "1. ESRCH Checksum for extent %lld is not in the REVU DB",
                                       extent);
    case Lookup::kCheckpointReadFailed:
        err.Push(FX_HERE, "Couldn't read checkpoint for extent %lld", extent);
        return err;
    case Lookup::kNoCheckpoint:
        return FXErrorUtil::ErrorErrNo(FX_HERE, ESRCH, "2. ESRCH checkpoint for extent %lld is not in the REVU DB",
                                       extent);
    case Lookup::kZeroCsum:
        break;
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, 9999, "3. 9999 Checksum for extent %lld is zero_csum in the REVU DB",
                                   extent);
}

// Returns the same outcomes as plain numbers: 0, ESRCH, 9999 or EBADF when not open. An I/O
// failure returns that error's number, or -1 if it carries none.
int REVUCheckSumDB::lookupCheckSum(long long extent, void* csum, int* checkpoint) {
    if (!zeroCsum_) return EBADF;
    CTuError err;
    switch (lookup(extent, csum, checkpoint, &err)) {
    case Lookup::kDigest:
        return 0;
    case Lookup::kNoCsum:
    case Lookup::kNoCheckpoint:
        return ESRCH;
    case Lookup::kZeroCsum:
        return 9999;
    case Lookup::kSeekFailed:
    case Lookup::kCsumReadFailed:
    case Lookup::kCheckpointReadFailed:
        break;
    }
    // readCheckSum pushes onto this error, which keeps its number.
    return err.ErrNo() != 0 ? err.ErrNo() : -1;
}

// Acts only on the extent whose non-zero digest the last lookup returned; any other call succeeds
// without writing. Clearing lastDigest_ makes a second retire of the same extent a no-op.
CTuError REVUCheckSumDB::retireOnDisk(long long extent) {
    if (!zeroCsum_)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "REVU DB %s is not open", file_.GetPath().c_str());
    if (extent != lastDigest_ || extent < 0) return CTuError();
    lastDigest_ = -1;
    // Retired with an earlier run, and nothing was written back since.
    if (extent >= retiredLo_ && extent < retiredHi_ && file_.GetStats().writeSyscalls == retiredStamp_)
        return CTuError();
    long long offset = recordOffset(extent, 0);
    if (offset < 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The record of extent %lld is beyond any file offset",
                                       extent);
    const size_t recordSize = static_cast<size_t>(csumLen_) + 4;
    // The run is the number of whole records the window holds from this offset, capped at
    // kRetireRun. Example: 4096 window bytes with 20-byte records give 204, which is then cut to
    // the cap.
    size_t run = retireBuf_ ? file_.WindowBytesFrom(offset) / recordSize : 0;
    if (run > static_cast<size_t>(kRetireRun)) run = kRetireRun;
    CTuError err;
    if (run <= 1) {
        // Only this record: its digest alone is zeroed.
        err = file_.WriteAt(offset, zeroCsum_, static_cast<unsigned int>(csumLen_));
        // A run of 1 is recorded, so only this extent counts as retired.
        run = 1;
    } else {
        // The run as the window holds it goes back into the window as
        // modified bytes, so that it is written back whatever the caller
        // writes later; the file gets zeros until then.
        unsigned int bytes = static_cast<unsigned int>(run * recordSize);
        unsigned int got = 0;
        err = file_.Seek(offset, SEEK_SET, nullptr);
        if (err.IsSuccess()) err = file_.Read(retireBuf_, bytes, &got);
        if (err.IsSuccess() && got != bytes)
            err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "The window of %s lost records", file_.GetPath().c_str());
        if (err.IsSuccess()) err = file_.Seek(offset, SEEK_SET, nullptr);
        if (err.IsSuccess()) err = file_.Write(retireBuf_, bytes);
        if (err.IsSuccess()) {
            std::memset(retireBuf_, 0, bytes);
            err = file_.WriteAt(offset, retireBuf_, bytes);
        }
        // The reads and writes moved the file position past the run, so the next record access
        // must seek.
        nextRecord_ = -1;
    }
    if (err.IsError()) {
        retiredLo_ = retiredHi_ = 0;
        err.Push(FX_HERE, "Couldn't retire the checksum of extent %lld in the checksum DB", extent);
        return err;
    }
    // The range [retiredLo_, retiredHi_) is what lets later retires of neighbouring extents return
    // at once.
    retiredLo_ = extent;
    retiredHi_ = extent + static_cast<long long>(run);
    retiredStamp_ = file_.GetStats().writeSyscalls;
    return CTuError();
}

// A checkpoint-only write always seeks to the checkpoint field, csumLen_ bytes into the record. A
// full write seeks only when it is not the next sequential record. nextRecord_ is cleared before
// writing, so a failed write forces the next access to seek.
CTuError REVUCheckSumDB::writeCheckSum(long long extent, const void* csum, int checkpoint, bool checkpointOnly) {
    if (!zeroCsum_)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "REVU DB %s is not open", file_.GetPath().c_str());
    CTuError err;
    if (checkpointOnly)
        err = seekTo(extent, csumLen_);
    else if (nextRecord_ < 0 || extent != nextRecord_)
        err = seekTo(extent, 0);
    if (err.IsError()) {
        nextRecord_ = -1;
        err.Push(FX_HERE, "Couldn't seek to checksum for extent %lld", extent);
        return err;
    }
    nextRecord_ = -1;

    uint32_t cp = htonl(static_cast<uint32_t>(checkpoint));
    // A null digest writes the zero digest, so later lookups of this extent report it as zero
    // rather than as missing.
    if (!checkpointOnly) err = file_.Write(csum ? csum : zeroCsum_, static_cast<unsigned int>(csumLen_));
    if (err.IsSuccess()) err = file_.Write(&cp, sizeof cp);
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't store checksum for extent %lld in the checksum DB", extent);
        return err;
    }
    // Set only when both fields are written, since the position is then at the next record's
    // start.
    nextRecord_ = extent + 1;
    return CTuError();
}

// The base copy lives in the base home directory under the same file name. An empty path means the
// open file's own path, and a path without a '/' is rejected. An unknown op returns success
// without touching anything. Every op flushes first, so buffered records reach the file before it
// is copied, replaced or its copy removed.
CTuError REVUCheckSumDB::FileOp(int op, std::string path) {
    static const char* const kLabel = "REVUCheckSumDB::Copy";
    if (path.empty()) path = file_.GetPath();
    std::string baseHome = YMPI_PlatformBase().getBaseHomeDirectory();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Couldn't find PATH_CHAR in file name REVU check sum DB %s",
                                       path.c_str());
    std::string baseCopy = baseHome + "/" + path.substr(slash + 1);
    if (op != REVUDB_COPY_FROM_BASE && op != REVUDB_COPY_TO_BASE && op != REVUDB_REMOVE_FROM_BASE)
        return CTuError();

    CTuError err;
    if (op == REVUDB_COPY_TO_BASE) {
        log_.DebugLvl(kLabel, 1, jobId_, "Copying REVU DB %s to base folder", path.c_str());
        // Records still in memory belong in the copy.
        err = file_.Flush();
        if (err.IsSuccess()) err = FXFile::CopyFile(path, baseCopy);
        if (err.IsError()) {
            err.Push(FX_HERE, "Couldn't copy REVU check sum DB from %s to %s", path.c_str(), baseCopy.c_str());
            return err;
        }
        log_.DebugLvl(kLabel, 1, jobId_, "Copied db from %s to %s", path.c_str(), baseCopy.c_str());
    } else if (op == REVUDB_COPY_FROM_BASE) {
        log_.DebugLvl(kLabel, 1, jobId_, "Copying REVU DB %s from base folder", path.c_str());
        // Whatever is still in memory goes out before the copy replaces the
        // file, not into the replaced file afterwards.
        err = file_.Flush();
        if (err.IsSuccess()) err = FXFile::CopyFile(baseCopy, path);
        if (err.IsError()) {
            err.Push(FX_HERE, "Couldn't copy REVU check sum DB from %s to %s", baseCopy.c_str(), path.c_str());
            return err;
        }
    } else {
        log_.DebugLvl(kLabel, 1, jobId_, "Removing REVU DB %s from base folder", path.c_str());
        err = file_.Flush();
        if (err.IsSuccess()) err = FXFile::RemoveFile(baseCopy);
        if (err.IsError()) {
            err.Push(FX_HERE, "Couldn't remove REVU check sum DB from %s ", baseCopy.c_str());
            return err;
        }
    }
    return CTuError();
}
