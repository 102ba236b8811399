// The checksum database: file format to the byte, the outcomes callers act
// on (and their error numbers), FileOp, and that nothing written is lost.
// Expected bytes are written out by hand here, never produced by the class.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/TuSys.h"
#include "revu/db/REVUCheckSumDB.h"
#include "support/TestHome.h"

namespace {

// "52 45 0a" -> the bytes.
std::string Hex(const std::string& text) {
    // Turns text such as "0A EA" into bytes by pairing hex digits; any other character, spaces
    // included, is skipped, so groups can be spaced freely. A digit left over at the end, as in
    // "0A E", is dropped because the count never reaches two.
    std::string out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        // Two digits make one byte, high digit first: for "EA", value goes 14, then 14 × 16 + 10 =
        // 234, which is pushed, and the count and value start over.
        value = value * 16 + static_cast<unsigned>(v);
        if (++nibbles == 2) {
            out.push_back(static_cast<char>(value));
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

// Eight signature bytes, then three big-endian 32-bit words: extent size 0x00010000 (65,536),
// checksum length 0x14 (20) and the check word. Every accepted header in these tests has a check
// word of eleven times the extent size plus the checksum length, wrapping at 32 bits: 65,536 × 11
// + 20 = 720,916 = 0x000B0014.
const char kHeader64K[] = "52 45 56 55 44 42 0A EA  00 01 00 00  00 00 00 14  00 0B 00 14";
// Same layout for 4,096-byte extents: 4,096 × 11 + 20 = 45,076 = 0x0000B014.
const char kHeader4K[] = "52 45 56 55 44 42 0A EA  00 00 10 00  00 00 00 14  00 00 B0 14";

// Twenty bytes counting up from the seed, so 'A' gives 'A' through 'T'; different seeds give
// records that can be told apart in the file.
std::string Digest(char seed) {
    std::string d(20, '\0');
    for (int i = 0; i < 20; ++i) d[static_cast<size_t>(i)] = static_cast<char>(seed + i);
    return d;
}

// The error number and message are checked separately, and the full error text is printed when
// either differs.
void ExpectError(const CTuError& err, int errNo, const std::string& message) {
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), errNo) << err.AsString();
    EXPECT_EQ(err.Message(), message) << err.AsString();
}

// The base folder of the copy operations is home_: base copies appear as home_ joined with the
// database's file name.
class CheckSumDBTest : public ::testing::Test {
protected:
    TempHome home_;
    TempDir dir_;
    // Built from dir_, which is declared above it and so constructed first; moving this member
    // above dir_ would read an unconstructed directory.
    std::string path_ = dir_ / "REVU_1_2_3_vol_abc.db";
};

}  // namespace

// The file must hold exactly the 20 header bytes and no records, and create logs two level-1 lines
// carrying the job id set beforehand.
TEST_F(CheckSumDBTest, CreateWritesTheGoldenHeaders) {
    struct Case {
        int extentSize;
        const char* hex;
    };
    for (const Case& c : {Case{65536, kHeader64K}, Case{4096, kHeader4K}}) {
        SCOPED_TRACE(c.extentSize);
        LogCapture logs;
        {
            REVUCheckSumDB db;
            db.setJobId(4242);
            ASSERT_TRUE(db.create(path_, c.extentSize, 20).IsSuccess());
            // Closed inside the inner scope so everything is on disk before the bytes are read
            // back.
            db.close();
        }
        EXPECT_EQ(ReadFileBytes(path_), Hex(c.hex));
        // Guards the two indexed reads below.
        ASSERT_GE(logs.lines().size(), 2u);
        EXPECT_EQ(logs.lines()[0].text, "Creating new REVU DB " + path_);
        EXPECT_EQ(logs.lines()[1].text, "   extent_size: " + std::to_string(c.extentSize) + ", csum_len: 20");
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(logs.lines()[i].label, "REVUCheckSumDB::create");
            EXPECT_EQ(logs.lines()[i].level, 1);
            EXPECT_EQ(logs.lines()[i].jobId, 4242u);
        }
    }
}

// The sizes reported after open come from the hand-written 4K header, not from any default.
TEST_F(CheckSumDBTest, OpenReadsAHandBuiltHeader) {
    WriteFileBytes(path_, Hex(kHeader4K));
    LogCapture logs;
    REVUCheckSumDB db;
    db.setJobId(9);
    CTuError err = db.open(path_);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(db.extentSize(), 4096);
    EXPECT_EQ(db.csumLen(), 20);
    // Exactly two lines: open logs nothing more.
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.lines()[0].text, "Opening REVU DB " + path_);
    EXPECT_EQ(logs.lines()[1].text, "   extent_size: 4096, csum_len: 20");
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.label, "REVUCheckSumDB::open");
        EXPECT_EQ(l.level, 1);
        EXPECT_EQ(l.jobId, 9u);
    }
}

TEST_F(CheckSumDBTest, MissingFileIsENOENTWithThePushedMessage) {
    REVUCheckSumDB db;
    CTuError err = db.open(path_);
    ExpectError(err, ENOENT, "Couldn't open REVU check sum DB " + path_);
    // At least two frames because the message is pushed on top of the failed system open, which
    // keeps ENOENT as the error number.
    EXPECT_GE(err.Frames().size(), 2u);  // pushed onto the open(2) failure
}

TEST_F(CheckSumDBTest, BadHeadersAreRefused) {
    const std::string good = Hex(kHeader64K);
    // Copies the good 64K header and XORs one byte, so each case differs from an accepted header
    // in that byte only.
    auto flip = [&](size_t at, unsigned char mask) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ mask);
        return s;
    };
    const std::string sig = Hex("52 45 56 55 44 42 0A EA");
    const std::string badSig = "Incorrect signature in REVU DB " + path_;
    const std::string corrupt = "Corrupt REVU DB header " + path_;
    struct Case {
        std::string name;
        std::string bytes;
        int errNo;  // 0: accepted
        std::string message;
    };
    // Signature faults, including a file too short to hold one, give EINVAL; anything wrong after
    // a whole signature gives EBADF. The size cases keep the check word consistent so the sizes
    // themselves are what is refused: 2 × 11 + 0xFFFFFFEC wraps to 2, yet length 0xFFFFFFEC fails.
    // Lengths 1 and 64 are the accepted bounds. In the wrapping case 0x20000000 × 11 overflows to
    // 0x60000000, and acceptance shows the check is done modulo 2^32.
    std::vector<Case> cases = {
        {"zero-length file", "", EINVAL, badSig},
        {"eighth byte 0x00", Hex("52 45 56 55 44 42 0A 00  00 01 00 00  00 00 00 14  00 0B 00 14"), EINVAL, badSig},
        {"seven bytes of signature", sig.substr(0, 7), EINVAL, badSig},
        {"signature only", sig, EBADF, corrupt},
        {"ends inside the checksum length", sig + Hex("00 01 00 00 00 00"), EBADF, corrupt},
        {"ends inside the check word", good.substr(0, 19), EBADF, corrupt},
        {"check word off by one", sig + Hex("00 01 00 00  00 00 00 14  00 0B 00 15"), EBADF, corrupt},
        {"bit flip in the extent size", flip(10, 0x04), EBADF, corrupt},
        {"bit flip in the checksum length", flip(15, 0x01), EBADF, corrupt},
        {"bit flip in the check word", flip(18, 0x80), EBADF, corrupt},
        // Consistent check words with sizes no reader can live with.
        {"checksum length 0", sig + Hex("00 01 00 00  00 00 00 00  00 0B 00 00"), EBADF, corrupt},
        {"checksum length 65", sig + Hex("00 01 00 00  00 00 00 41  00 0B 00 41"), EBADF, corrupt},
        {"checksum length 0xFFFFFFEC", sig + Hex("00 00 00 02  FF FF FF EC  00 00 00 02"), EBADF, corrupt},
        {"extent size 0", sig + Hex("00 00 00 00  00 00 00 14  00 00 00 14"), EBADF, corrupt},
        {"extent size 2^31", sig + Hex("80 00 00 00  00 00 00 14  80 00 00 14"), EBADF, corrupt},
        // The largest and smallest checksum lengths that are accepted.
        {"checksum length 64", sig + Hex("00 01 00 00  00 00 00 40  00 0B 00 40"), 0, ""},
        {"checksum length 1", sig + Hex("00 00 00 01  00 00 00 01  00 00 00 0C"), 0, ""},
        {"check word that wraps", sig + Hex("20 00 00 00  00 00 00 14  60 00 00 14"), 0, ""},
    };
    // Flipping bit 0x10 of each of the eight signature bytes in turn; each must be refused as a
    // bad signature.
    for (size_t i = 0; i < 8; ++i)
        cases.push_back({"signature byte " + std::to_string(i) + " flipped", flip(i, 0x10), EINVAL, badSig});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path_, c.bytes);
        REVUCheckSumDB db;
        CTuError err = db.open(path_);
        // An error number of 0 marks a header that must open; nothing more is checked for it.
        if (c.errNo == 0) {
            EXPECT_TRUE(err.IsSuccess()) << err.AsString();
            continue;
        }
        ExpectError(err, c.errNo, c.message);
        // One frame: header refusals are raised fresh, unlike the pushed failure of a missing
        // file.
        EXPECT_EQ(err.Frames().size(), 1u);  // a new error, not a pushed one
        // A refused database gives no records, whatever its sizes said.
        unsigned char csum[20];
        int cp = 0;
        // After a refused open neither reading nor writing reaches the file, whatever sizes the
        // header claimed.
        EXPECT_TRUE(db.readCheckSum(0, csum, &cp).IsError());
        EXPECT_TRUE(db.writeCheckSum(0, csum, 1, false).IsError());
    }
}

TEST_F(CheckSumDBTest, FailedOpenAfterAGoodOneGivesNoRecords) {
    // A 64-byte checksum length would overrun a 20-byte buffer if the
    // object kept reading with the sizes of the failed attempt.
    std::string other = dir_ / "other.db";
    // A good database with four records of filler bytes, opened first so the object holds its
    // 20-byte sizes.
    WriteFileBytes(path_, Hex(kHeader64K) + std::string(24 * 4, 'x'));
    // Checksum length 0x100 (256) with a consistent check word, 65,536 × 11 + 256 = 0x000B0100, so
    // only the length over 64 gets it refused.
    WriteFileBytes(other, Hex("52 45 56 55 44 42 0A EA  00 01 00 00  00 00 01 00  00 0B 01 00"));
    REVUCheckSumDB db;
    ASSERT_TRUE(db.open(path_).IsSuccess());
    ExpectError(db.open(other), EBADF, "Corrupt REVU DB header " + other);
    unsigned char csum[20];
    int cp = 0;
    // EBADF shows the failed second open left the object closed rather than still reading the
    // first file.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(db.readCheckSum(0, csum, &cp), EBADF));
}

TEST_F(CheckSumDBTest, ReadOutcomesAtTheEndOfTheFile) {
    // Record 0 whole (digest A, checkpoint 7); then the file ends inside
    // record 1 at the given length.
    const std::string rec0 = Digest('A') + Hex("00 00 00 07");
    struct Case {
        const char* name;
        std::string tail;  // bytes of record 1 present
        long long extent;
        int errNo;
        std::string message;
    };
    // Record 0 is always whole here, so extent 0 reads back. A message starting "1." means the
    // digest of the record is missing or cut short; "2." means the digest is whole but the four
    // checkpoint bytes are not.
    const std::vector<Case> cases = {
        {"header only: extent 0", "", 0, 0, ""},
        {"inside the checksum of record 1", std::string(10, 'B'), 1, ESRCH,
         "1. ESRCH Checksum for extent 1 is not in the REVU DB"},
        {"at the checkpoint of record 1", Digest('B'), 1, ESRCH,
         "2. ESRCH checkpoint for extent 1 is not in the REVU DB"},
        {"inside the checkpoint of record 1", Digest('B') + Hex("00 00"), 1, ESRCH,
         "2. ESRCH checkpoint for extent 1 is not in the REVU DB"},
        {"record 2 beyond that end", Digest('B') + Hex("00 00"), 2, ESRCH,
         "1. ESRCH Checksum for extent 2 is not in the REVU DB"},
        {"far beyond the end", "", 1000000, ESRCH, "1. ESRCH Checksum for extent 1000000 is not in the REVU DB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path_, Hex(kHeader64K) + rec0 + c.tail);
        REVUCheckSumDB db;
        ASSERT_TRUE(db.open(path_).IsSuccess());
        unsigned char csum[20];
        // Starts at -5 so a success visibly overwrites it with 7.
        int cp = -5;
        CTuError err = db.readCheckSum(c.extent, csum, &cp);
        if (c.errNo == 0) {
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            EXPECT_EQ(std::string(reinterpret_cast<char*>(csum), 20), Digest('A'));
            EXPECT_EQ(cp, 7);
        } else {
            ExpectError(err, c.errNo, c.message);
        }
    }
    // Header only: "1. ESRCH" for extent 0.
    WriteFileBytes(path_, Hex(kHeader64K));
    REVUCheckSumDB db;
    ASSERT_TRUE(db.open(path_).IsSuccess());
    unsigned char csum[20];
    int cp = 0;
    ExpectError(db.readCheckSum(0, csum, &cp), ESRCH, "1. ESRCH Checksum for extent 0 is not in the REVU DB");
}

// Checkpoints are stored big-endian and read as signed 32-bit values: 7F FF FF FF is INT_MAX and
// FF FF FF FE is -2.
TEST_F(CheckSumDBTest, ReadsHandBuiltRecordsWithSignedCheckpoints) {
    WriteFileBytes(path_, Hex(kHeader4K) + Digest('a') + Hex("7F FF FF FF") + Digest('b') + Hex("FF FF FF FE") +
                              Digest('c') + Hex("00 01 02 03"));
    REVUCheckSumDB db;
    ASSERT_TRUE(db.open(path_).IsSuccess());
    struct Row {
        long long extent;
        char seed;
        int cp;
    };
    // Out of order on purpose: every record is one seek away.
    for (const Row& r : {Row{2, 'c', 0x00010203}, Row{0, 'a', INT_MAX}, Row{1, 'b', -2}}) {
        SCOPED_TRACE(r.extent);
        unsigned char csum[20];
        int cp = 0;
        // Reading extent 2 first, then 0, then 1 makes every read leave the position where the
        // next one does not start.
        ASSERT_TRUE(db.readCheckSum(r.extent, csum, &cp).IsSuccess());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(csum), 20), Digest(r.seed));
        EXPECT_EQ(cp, r.cp);
    }
}

// A null digest writes twenty zero bytes. Reading such a record gives error number 9999 with a
// "3." message, yet still fills in the checkpoint and zeroes the caller's digest.
TEST_F(CheckSumDBTest, ZeroCsumComesBackWithItsCheckpoint) {
    {
        REVUCheckSumDB db;
        ASSERT_TRUE(db.create(path_, 65536, 20).IsSuccess());
        ASSERT_TRUE(db.writeCheckSum(3, nullptr, 42, false).IsSuccess());
        unsigned char csum[20];
        // Preset to 0xFF so the zeroed digest below proves the read wrote the buffer.
        std::memset(csum, 0xFF, sizeof csum);
        int cp = 0;
        ExpectError(db.readCheckSum(3, csum, &cp), 9999, "3. 9999 Checksum for extent 3 is zero_csum in the REVU DB");
        EXPECT_EQ(cp, 42);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(csum), 20), std::string(20, '\0'));
        // The gap the write left reads back as zero_csum with checkpoint 0.
        for (long long e = 0; e < 3; ++e) {
            SCOPED_TRACE(e);
            // Preset to -1 so a gap record must set the checkpoint to 0 itself.
            cp = -1;
            EXPECT_TRUE(FXErrorUtil::IsErrNo(db.readCheckSum(e, csum, &cp), 9999));
            EXPECT_EQ(cp, 0);
        }
        db.close();
        EXPECT_TRUE(db.lastCloseError().IsSuccess());
    }
    // 72 zero bytes are the three gap records (3 × 24) for extents 0 to 2, then record 3: a zero
    // digest and 0x2A, the checkpoint 42.
    EXPECT_EQ(ReadFileBytes(path_), Hex(kHeader64K) + std::string(72, '\0') + std::string(20, '\0') + Hex("00 00 00 2A"));
}

TEST_F(CheckSumDBTest, CheckpointOnlyKeepsTheDigest) {
    REVUCheckSumDB db;
    ASSERT_TRUE(db.create(path_, 65536, 20).IsSuccess());
    const std::string a = Digest('A'), b = Digest('q');
    ASSERT_TRUE(db.writeCheckSum(5, a.data(), 3, false).IsSuccess());
    // The true flag writes only the checkpoint: digest b is ignored, digest a stays and the
    // checkpoint becomes 11.
    ASSERT_TRUE(db.writeCheckSum(5, b.data(), 11, true).IsSuccess());
    unsigned char csum[20];
    int cp = 0;
    ASSERT_TRUE(db.readCheckSum(5, csum, &cp).IsSuccess());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(csum), 20), a);
    EXPECT_EQ(cp, 11);
    // A checkpoint-only write leaves the next record where it was: a full
    // write of extent 6 after it lands at record 6.
    ASSERT_TRUE(db.writeCheckSum(6, b.data(), 12, false).IsSuccess());
    db.close();
    // Records 0 to 4 are zero gaps (5 × 24 bytes), record 5 is a with 0x0B (11), record 6 is b
    // with 0x0C (12).
    std::string expected = Hex(kHeader64K) + std::string(24 * 5, '\0') + a + Hex("00 00 00 0B") + b + Hex("00 00 00 0C");
    EXPECT_EQ(ReadFileBytes(path_), expected);
}

TEST_F(CheckSumDBTest, SequentialAccessDoesNotSeek) {
    std::string bytes = Hex(kHeader64K);
    for (int i = 0; i < 8; ++i) bytes += Digest(static_cast<char>('a' + i)) + Hex("00 00 00 01");
    WriteFileBytes(path_, bytes);
    REVUCheckSumDB db;
    ASSERT_TRUE(db.open(path_).IsSuccess());
    unsigned char csum[20];
    int cp = 0;
    // Counts seeks made through the database's file object, read from its statistics.
    auto seeks = [&] { return db.file().GetStats().seekCalls; };
    unsigned long long before = seeks();
    for (long long e = 0; e < 3; ++e) ASSERT_TRUE(db.readCheckSum(e, csum, &cp).IsSuccess());
    // Right after open the position is at record 0, so extents 0, 1 and 2 read in order need no
    // seek.
    EXPECT_EQ(seeks(), before);
    ASSERT_TRUE(db.readCheckSum(5, csum, &cp).IsSuccess());
    ASSERT_TRUE(db.readCheckSum(5, csum, &cp).IsSuccess());
    // Two seeks: extent 5 after extent 2 skips records, and reading 5 again must go back to the
    // start of the record just read.
    EXPECT_EQ(seeks(), before + 2);
    // A sync's pattern: read, then checkpoint-only; the checkpoint write
    // seeks, the next read does not.
    before = seeks();
    // Extent 6 follows the read of 5 with no seek; the checkpoint-only write of 6 seeks back once,
    // and leaves the position after record 6, so reading 7 needs none; the write of 7 seeks once
    // more, for two in all.
    for (long long e = 6; e < 8; ++e) {
        ASSERT_TRUE(db.readCheckSum(e, csum, &cp).IsSuccess());
        ASSERT_TRUE(db.writeCheckSum(e, nullptr, 9, true).IsSuccess());
    }
    EXPECT_EQ(seeks(), before + 2);
    // Sequential full writes after create do not seek either.
    REVUCheckSumDB fresh;
    ASSERT_TRUE(fresh.create(dir_ / "fresh.db", 4096, 20).IsSuccess());
    before = fresh.file().GetStats().seekCalls;
    for (long long e = 0; e < 3; ++e) ASSERT_TRUE(fresh.writeCheckSum(e, csum, 1, false).IsSuccess());
    // Both counters: the object's seek calls and the lseek system calls seen by the file
    // statistics stay at their starting values, 0 for the latter, for writes of extents 0, 1 and 2
    // in order.
    EXPECT_EQ(fresh.file().GetStats().seekCalls, before);
    // And no system call at all per record.
    EXPECT_EQ(fresh.file().GetStats().lseekSyscalls, 0u);
}

// The old 4K header and ten records are replaced by the new 64K header alone.
TEST_F(CheckSumDBTest, CreateTruncatesAnExistingDatabase) {
    WriteFileBytes(path_, Hex(kHeader4K) + std::string(24 * 10, 'z'));
    REVUCheckSumDB db;
    ASSERT_TRUE(db.create(path_, 65536, 20).IsSuccess());
    db.close();
    EXPECT_EQ(ReadFileBytes(path_), Hex(kHeader64K));
}

// Zero in either size is refused with EINVAL before any file is opened, so an existing database
// keeps its bytes.
TEST_F(CheckSumDBTest, CreateRefusesZeroSizesWithoutTouchingTheFile) {
    const std::string existing = Hex(kHeader4K) + Digest('x') + Hex("00 00 00 05");
    struct Case {
        int extentSize, csumLen;
    };
    for (const Case& c : {Case{0, 20}, Case{65536, 0}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.extentSize) + "/" + std::to_string(c.csumLen));
        WriteFileBytes(path_, existing);
        REVUCheckSumDB db;
        CTuError err = db.create(path_, c.extentSize, c.csumLen);
        ExpectError(err, EINVAL,
                    "Invalid extent size " + std::to_string(c.extentSize) + " or checksum length " +
                        std::to_string(c.csumLen));
        EXPECT_FALSE(db.file().IsOpen());
        EXPECT_EQ(ReadFileBytes(path_), existing);
    }
}

// Only zero is refused at create. An extent size of -4096 goes to disk as FF FF F0 00, with check
// word -4096 × 11 + 20, which wraps to FF FF 50 14; open then refuses the header.
TEST_F(CheckSumDBTest, NegativeSizesPassTheZeroCheckButNeverServeRecords) {
    // A negative extent size is written as it comes; opening such a file
    // later refuses it.
    {
        REVUCheckSumDB db;
        ASSERT_TRUE(db.create(path_, -4096, 20).IsSuccess());
        db.close();
    }
    EXPECT_EQ(ReadFileBytes(path_), Hex("52 45 56 55 44 42 0A EA  FF FF F0 00  00 00 00 14  FF FF 50 14"));
    REVUCheckSumDB reopened;
    ExpectError(reopened.open(path_), EBADF, "Corrupt REVU DB header " + path_);
    // A negative checksum length cannot be allocated.
    REVUCheckSumDB db;
    // A checksum length of -1 fails at allocation with ENOMEM, and the object then serves no
    // reads.
    ExpectError(db.create(path_, 4096, -1), ENOMEM, "Couldn't allocate -1 bytes");
    unsigned char csum[20];
    int cp = 0;
    EXPECT_TRUE(db.readCheckSum(0, csum, &cp).IsError());
}

// Records sit at byte 20 + 24 × extent. For LLONG_MAX / 24 that is 9,223,372,036,854,775,800 + 20,
// past LLONG_MAX; the other values are negative or overflow at once. Reads, full writes and
// checkpoint-only writes must all fail with the seek message.
TEST_F(CheckSumDBTest, HostileExtentNumbersFailCleanly) {
    REVUCheckSumDB db;
    ASSERT_TRUE(db.create(path_, 65536, 20).IsSuccess());
    unsigned char csum[20] = {1};
    int cp = 0;
    for (long long e : {-1LL, LLONG_MIN, LLONG_MAX, LLONG_MAX / 24}) {
        SCOPED_TRACE(e);
        CTuError err = db.readCheckSum(e, csum, &cp);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(err.Message(), "Couldn't seek to checksum for extent " + std::to_string(e));
        err = db.writeCheckSum(e, csum, 1, false);
        EXPECT_EQ(err.Message(), "Couldn't seek to checksum for extent " + std::to_string(e));
        err = db.writeCheckSum(e, csum, 1, true);
        EXPECT_EQ(err.Message(), "Couldn't seek to checksum for extent " + std::to_string(e));
    }
    // Nothing of that reached the file.
    db.close();
    // Only the header: none of the refused writes put anything in the file.
    EXPECT_EQ(ReadFileBytes(path_), Hex(kHeader64K));
}

// 100,000 records of 24 bytes, 2,400,000 bytes past the header; letting the object go out of scope
// without close must still put every record on disk.
TEST_F(CheckSumDBTest, DestroyedWithoutCloseLosesNothing) {
    const int kRecords = 100000;  // 2.4 MB: several windows
    {
        REVUCheckSumDB db;
        ASSERT_TRUE(db.create(path_, 4096, 20).IsSuccess());
        std::string d = Digest('0');
        for (int i = 0; i < kRecords; ++i) {
            // The low two bytes of the record number go into the first two digest bytes, so
            // sampled records can be matched to their number.
            d[0] = static_cast<char>(i);
            d[1] = static_cast<char>(i >> 8);
            ASSERT_TRUE(db.writeCheckSum(i, d.data(), i, false).IsSuccess());
        }
        ASSERT_TRUE(db.writeCheckSum(7, nullptr, 77, true).IsSuccess());
    }
    std::string data = ReadFileBytes(path_);
    // 20 header bytes plus 24 per record: 2,400,020.
    ASSERT_EQ(data.size(), 20u + 24u * kRecords);
    EXPECT_EQ(data.substr(0, 20), Hex(kHeader4K));
    // 43690 is 0xAAAA, so its two marker bytes are both 0xAA; record 7 has checkpoint 77 from the
    // checkpoint-only write after the loop.
    for (int i : {0, 1, 7, 43690, kRecords - 1}) {
        SCOPED_TRACE(i);
        std::string rec = data.substr(20 + 24 * static_cast<size_t>(i), 24);
        EXPECT_EQ(static_cast<unsigned char>(rec[0]), static_cast<unsigned char>(i & 0xFF));
        EXPECT_EQ(static_cast<unsigned char>(rec[1]), static_cast<unsigned char>((i >> 8) & 0xFF));
        int cp = i == 7 ? 77 : i;
        // The checkpoint as four big-endian bytes, built by shifting, matching the on-disk form.
        std::string be = {static_cast<char>(cp >> 24), static_cast<char>(cp >> 16), static_cast<char>(cp >> 8),
                          static_cast<char>(cp)};
        EXPECT_EQ(rec.substr(20), be);
    }
}

namespace {
// Only positive values count down, so -1 lets every write through and 0 fails every write until
// reset.
int g_noSpaceAfter = -1;  // write(2) calls that succeed before ENOSPC; -1 never fail
// Fails with ENOSPC without touching the file when the counter is 0; otherwise it spends one
// allowed call and forwards to the real write.
ssize_t CountingWrite(int fd, const void* buf, size_t n) {
    if (g_noSpaceAfter == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (g_noSpaceAfter > 0) --g_noSpaceAfter;
    return ::write(fd, buf, n);
}
}  // namespace

TEST_F(CheckSumDBTest, FailedWriteBackAtCloseIsLoggedAndKept) {
    LogCapture logs;
    REVUCheckSumDB db;
    db.setJobId(31);
    ASSERT_TRUE(db.create(path_, 65536, 20).IsSuccess());
    // Ten records written through the object, so close has data to write back.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(db.writeCheckSum(i, nullptr, i, false).IsSuccess());
    {
        // The replacement write lasts only until the guard goes out of scope; the counter is reset
        // inside the scope so no later write fails.
        TuSysOverride guard;
        TuSys().write = CountingWrite;
        g_noSpaceAfter = 0;
        db.close();  // reports nothing...
        g_noSpaceAfter = -1;
    }
    // ...but the failure is neither silent nor lost.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(db.lastCloseError(), ENOSPC)) << db.lastCloseError().AsString();
    // The failure must also be logged at level -1 under the close label with the job id and a
    // message starting with the path.
    bool logged = false;
    for (const auto& l : logs.lines())
        if (l.level == -1 && l.label == "REVUCheckSumDB::close" && l.jobId == 31 &&
            l.text.rfind("Couldn't close REVU DB " + path_ + ": ", 0) == 0)
            logged = true;
    EXPECT_TRUE(logged);
    // A later clean close clears it.
    ASSERT_TRUE(db.open(path_).IsSuccess());
    db.close();
    EXPECT_TRUE(db.lastCloseError().IsSuccess());
}

// Extent 200,000 lies at byte 20 + 24 × 200,000 = 4,800,020, outside the window holding record 0;
// reaching it needs record 0 written back first, and that write fails.
TEST_F(CheckSumDBTest, FailedWriteBackWhileMovingTheWindowIsReported) {
    REVUCheckSumDB db;
    ASSERT_TRUE(db.create(path_, 65536, 20).IsSuccess());
    const std::string a = Digest('A');
    ASSERT_TRUE(db.writeCheckSum(0, a.data(), 1, false).IsSuccess());
    const long long far = 200000;  // 4.8 MB on: outside the window
    {
        TuSysOverride guard;
        TuSys().write = CountingWrite;
        g_noSpaceAfter = 0;
        CTuError err = db.writeCheckSum(far, a.data(), 2, false);
        // The failed write-back is reported under the seek message with the ENOSPC number of the
        // write.
        ExpectError(err, ENOSPC, "Couldn't seek to checksum for extent 200000");
        unsigned char csum[20];
        int cp = 0;
        err = db.readCheckSum(far, csum, &cp);
        // A read of the far extent fails the same way, since record 0 is still waiting to be
        // written back.
        ExpectError(err, ENOSPC, "Couldn't seek to checksum for extent 200000");
        g_noSpaceAfter = -1;
    }
    // The record that could not be written back is still in memory and
    // reaches the file once there is room.
    db.close();
    EXPECT_TRUE(db.lastCloseError().IsSuccess()) << db.lastCloseError().AsString();
    // Only record 0 reaches the file; the far record was never written.
    EXPECT_EQ(ReadFileBytes(path_), Hex(kHeader64K) + a + Hex("00 00 00 01"));
}

TEST_F(CheckSumDBTest, CreateReportsAHeaderThatCannotBeWritten) {
    TuSysOverride guard;
    TuSys().write = CountingWrite;
    g_noSpaceAfter = 0;
    REVUCheckSumDB db;
    CTuError err = db.create(path_, 65536, 20);
    g_noSpaceAfter = -1;
    // With every write failing, create cannot write its header and reports ENOSPC with the
    // populate message.
    ExpectError(err, ENOSPC, "Couldn't populate header in REVU DB " + path_);
}

TEST_F(CheckSumDBTest, ReadFailuresArePushedWithTheirErrno) {
    WriteFileBytes(path_, Hex(kHeader64K) + Digest('A') + Hex("00 00 00 01"));
    TuSysOverride guard;
    // Every read fails with EIO, so open fails at the signature, the first thing it reads.
    TuSys().read = [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    REVUCheckSumDB db;
    ExpectError(db.open(path_), EIO, "Couldn't read signature from REVU DB " + path_);
}

// The base copy is made under home_ with the database's file name, and operations with an empty
// path use the path the object last opened.
TEST_F(CheckSumDBTest, FileOpCopiesToAndFromTheBaseFolder) {
    const std::string baseCopy = home_ / "REVU_1_2_3_vol_abc.db";
    const std::string a = Digest('A');
    LogCapture logs;
    REVUCheckSumDB db;
    db.setJobId(5);
    ASSERT_TRUE(db.create(path_, 65536, 20).IsSuccess());
    ASSERT_TRUE(db.writeCheckSum(0, a.data(), 1, false).IsSuccess());
    const std::string withRecord = Hex(kHeader64K) + a + Hex("00 00 00 01");

    // To the base folder while still open: the copy holds the record.
    CTuError err = db.FileOp(REVUDB_COPY_TO_BASE, path_);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    // Copied while the database is still open, the base copy already holds record 0, so the
    // written record is on disk before the copy.
    EXPECT_EQ(ReadFileBytes(baseCopy), withRecord);
    EXPECT_EQ(logs.LevelOf("Copying REVU DB " + path_ + " to base folder"), 1);
    EXPECT_EQ(logs.LevelOf("Copied db from " + path_ + " to " + baseCopy), 1);
    db.close();

    // From the base folder with an empty path, after close: onto the
    // database's own path.
    WriteFileBytes(path_, "damaged");
    // After close, an empty path still names the database's own file, which the base copy
    // overwrites.
    err = db.FileOp(REVUDB_COPY_FROM_BASE, "");
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(ReadFileBytes(path_), withRecord);
    EXPECT_TRUE(logs.Contains("Copying REVU DB " + path_ + " from base folder"));

    // To the base folder with an empty path.
    WriteFileBytes(path_, withRecord + a + Hex("00 00 00 02"));
    // The copy takes the file's current bytes, including a record written to the file from outside
    // the object.
    ASSERT_TRUE(db.FileOp(REVUDB_COPY_TO_BASE, "").IsSuccess());
    EXPECT_EQ(ReadFileBytes(baseCopy), withRecord + a + Hex("00 00 00 02"));

    // Remove, then remove again: the second fails with ENOENT.
    ASSERT_TRUE(db.FileOp(REVUDB_REMOVE_FROM_BASE, "").IsSuccess());
    EXPECT_FALSE(CTuPath::Exists(baseCopy));
    EXPECT_TRUE(logs.Contains("Removing REVU DB " + path_ + " from base folder"));
    // A second remove finds no base copy; the message ends with a space.
    ExpectError(db.FileOp(REVUDB_REMOVE_FROM_BASE, path_), ENOENT,
                "Couldn't remove REVU check sum DB from " + baseCopy + " ");
    // Copy from a base folder that has no copy: ENOENT, the file untouched.
    ExpectError(db.FileOp(REVUDB_COPY_FROM_BASE, path_), ENOENT,
                "Couldn't copy REVU check sum DB from " + baseCopy + " to " + path_);
    // The failed copy from the base folder left the database file as it was.
    EXPECT_EQ(ReadFileBytes(path_), withRecord + a + Hex("00 00 00 02"));

    // Apart from create's lines, every log line of the class here carries the Copy label, level 1
    // and job id 5.
    for (const auto& l : logs.lines()) {
        if (l.label.rfind("REVUCheckSumDB::", 0) != 0 || l.label == "REVUCheckSumDB::create") continue;
        SCOPED_TRACE(l.text);
        EXPECT_EQ(l.label, "REVUCheckSumDB::Copy");
        EXPECT_EQ(l.level, 1);
        EXPECT_EQ(l.jobId, 5u);
    }
}

// An explicit path needs no open database; the copy lands under home_ with the file name of that
// path.
TEST_F(CheckSumDBTest, FileOpWithAnExplicitPathNeedsNoOpenFile) {
    const std::string other = dir_ / "other.db";
    WriteFileBytes(other, "payload");
    REVUCheckSumDB db;
    ASSERT_TRUE(db.FileOp(REVUDB_COPY_TO_BASE, other).IsSuccess());
    EXPECT_EQ(ReadFileBytes(home_ / "other.db"), "payload");
    // A failed copy to the base folder names both ends.
    ExpectError(db.FileOp(REVUDB_COPY_TO_BASE, dir_ / "missing.db"), ENOENT,
                "Couldn't copy REVU check sum DB from " + (dir_ / "missing.db") + " to " + (home_ / "missing.db"));
}

// A path without a separator fails with error number -1 for every code, known or not, so the
// separator check comes before the code is looked at.
TEST_F(CheckSumDBTest, FileOpWithoutASlashFailsForEveryOpCode) {
    REVUCheckSumDB db;
    for (int op : {REVUDB_COPY_FROM_BASE, REVUDB_COPY_TO_BASE, REVUDB_REMOVE_FROM_BASE, 0, 7, -1}) {
        SCOPED_TRACE(op);
        ExpectError(db.FileOp(op, "REVU_x.db"), -1, "Couldn't find PATH_CHAR in file name REVU check sum DB REVU_x.db");
    }
    // An object that never opened a file has no path either.
    ExpectError(db.FileOp(REVUDB_COPY_TO_BASE, ""), -1, "Couldn't find PATH_CHAR in file name REVU check sum DB ");
}

// Unknown codes with a usable path return success, log nothing and create no base copy.
TEST_F(CheckSumDBTest, FileOpWithAnUnknownCodeDoesNothing) {
    LogCapture logs;
    REVUCheckSumDB db;
    WriteFileBytes(path_, "x");
    for (int op : {0, 4, 7, -3}) {
        SCOPED_TRACE(op);
        EXPECT_TRUE(db.FileOp(op, path_).IsSuccess());
    }
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_FALSE(CTuPath::Exists(home_ / "REVU_1_2_3_vol_abc.db"));
}
