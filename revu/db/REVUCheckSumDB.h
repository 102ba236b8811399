// The per-volume checksum database: one file of fixed-size records, one per
// extent, each holding the digest of the extent's data as last sent and the
// checkpoint number under which it was written.
//
// File layout (all integers big-endian):
//   0   8  signature 52 45 56 55 44 42 0A EA ("REVUDB\n\xEA")
//   8   4  extent size in bytes (unsigned)
//   12  4  checksum length in bytes (unsigned)
//   16  4  check word: extent size * 11 + checksum length, modulo 2^32
//   20  .. record n at 20 + n * (checksum length + 4): the digest, then the
//          signed 32-bit checkpoint
// There is no record count: a record that does not fit wholly inside the
// file is not in the database. A digest of all zero bytes (zero_csum) marks
// an extent recorded as holding no data.
//
// Calling order: setJobId, open or create, any mix of readCheckSum and
// writeCheckSum, close, then optionally FileOp. Records are read and written
// in place through a buffered window of the file, so a sync that walks the
// records in ascending order costs a few system calls per megabyte, not one
// per record. Nothing written is lost: the window is written back when it
// moves, before FileOp, at close and at destruction.
//
// One thread at a time. Every failure is a returned CTuError; callers test
// its error number (ESRCH: record missing, 9999: zero_csum, ENOENT from open:
// no database yet).
#pragma once

#include <string>

#include "platform/CTuError.h"
#include "platform/CTuFile.h"
#include "platform/EvDebug.h"
#include "platform/RevuExport.h"

// FileOp codes.
constexpr int REVUDB_COPY_FROM_BASE = 1;    // base-folder copy -> path
constexpr int REVUDB_COPY_TO_BASE = 2;      // path -> base-folder copy
constexpr int REVUDB_REMOVE_FROM_BASE = 3;  // delete the base-folder copy

class REVU_EXPORT REVUCheckSumDB {
public:
    // Size of the header; record 0 starts here.
    static constexpr int kHeaderSize = 20;
    // Largest checksum length accepted from a file (the largest common
    // digest, SHA-512): anything else is a corrupt header.
    static constexpr int kMaxCsumLen = 64;
    // Bytes of the file held in memory between system calls.
    static constexpr size_t kWindowBytes = 1 << 20;

    REVUCheckSumDB();
    // Writes back and closes a file still open (a failure is logged at
    // level -1), then releases the zero checksum.
    ~REVUCheckSumDB();
    REVUCheckSumDB(const REVUCheckSumDB&) = delete;
    REVUCheckSumDB& operator=(const REVUCheckSumDB&) = delete;

    void setJobId(unsigned long long jobId) { jobId_ = jobId; }

    // Opens an existing database read-write and checks its header.
    CTuError open(const std::string& path);
    // Creates (or truncates) a database and writes its header. Zero sizes
    // are refused before the file is touched.
    CTuError create(const std::string& path, int extentSize, int csumLen);
    // Closes the file; reports nothing. A write-back that fails here is
    // logged at level -1 and kept for lastCloseError().
    void close();

    // Reads extent's record: csum receives checksum-length bytes. ESRCH when
    // the record is not (wholly) in the file; 9999 for zero_csum, with csum
    // and *checkpoint filled. Records are refused (EBADF) unless the last
    // open or create succeeded.
    CTuError readCheckSum(long long extent, void* csum, int* checkpoint);
    // readCheckSum for loops that only act on the outcome's error number:
    // the same reads, results and state, but no error is built (formatting
    // one costs more than the lookup, and every unused extent of an
    // incremental ends in zero_csum). Returns 0 when the record holds a
    // digest, otherwise the error number readCheckSum's error would carry
    // (ESRCH, 9999, EBADF, or a failed read's number).
    int lookupCheckSum(long long extent, void* csum, int* checkpoint);
    // Writes extent's record (a null csum writes zero_csum), or with
    // checkpointOnly just its checkpoint, keeping the stored digest.
    CTuError writeCheckSum(long long extent, const void* csum, int checkpoint, bool checkpointOnly);
    // Called before the destination's copy of an extent is overwritten:
    // when the last readCheckSum found a digest for this extent, zeroes its
    // record in the file itself (not in the buffered window), so that until
    // the window is written back the file vouches for nothing there (a zero
    // record reads as zero_csum, which the next job sends again). A process
    // that dies before the write-back, or a write-back that fails (a full
    // disk), then leaves no record claiming data the destination may no
    // longer hold. For any other extent nothing needs doing. The following
    // records the window holds (up to kRetireRun) are retired with it, in
    // the same write: they stay as they were in the window, which writes
    // them back, so retiring a run of sent extents costs one system call.
    CTuError retireOnDisk(long long extent);
    // Records retired at most by one retireOnDisk (a page's worth): what a
    // killed job may cost the next one in extents sent again.
    static constexpr int kRetireRun = 170;
    // Copies the database to or from the agent's base folder, or removes
    // the base-folder copy (REVUDB_* codes; other codes do nothing). An
    // empty path means the file last opened or created.
    CTuError FileOp(int op, std::string path);

    int extentSize() const { return extentSize_; }
    int csumLen() const { return csumLen_; }
    // The result of the write-back and close done by the last close() (or
    // success); close() itself reports nothing.
    const CTuError& lastCloseError() const { return lastCloseError_; }
    // The file object, for its counters (tests, diagnostics).
    const CTuFile& file() const { return file_; }

private:
    CTuError allocZeroCsum();
    void releaseZeroCsum();
    // Byte offset of extent's record plus extra, or -1 when it does not
    // fit in a file offset.
    long long recordOffset(long long extent, int extra) const;
    CTuError seekTo(long long extent, int extra);
    // How a record lookup ended; readCheckSum turns each end but the first
    // into its error.
    enum class Lookup {
        kDigest,
        kSeekFailed,
        kCsumReadFailed,
        kNoCsum,
        kCheckpointReadFailed,
        kNoCheckpoint,
        kZeroCsum
    };
    Lookup lookup(long long extent, void* csum, int* checkpoint, CTuError* ioError);
    void closeFile(const char* label);

    int extentSize_ = 0;
    int csumLen_ = 0;
    long long nextRecord_ = -1;
    long long lastDigest_ = -1;  // extent whose digest the last readCheckSum found
    // Records [retiredLo_, retiredHi_) are zero in the file and held (as
    // they should be) in the window, as long as no write-back happened
    // since: the file object's write count is still retiredStamp_.
    long long retiredLo_ = 0;
    long long retiredHi_ = 0;
    unsigned long long retiredStamp_ = 0;
    unsigned char* retireBuf_ = nullptr;  // kRetireRun records
    CTuFile file_;
    EvDebug log_;
    unsigned char* zeroCsum_ = nullptr;
    unsigned long long jobId_ = 0;
    CTuError lastCloseError_;
};
