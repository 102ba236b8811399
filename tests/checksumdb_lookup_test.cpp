// REVUCheckSumDB::lookupCheckSum, the error-free lookup the transfers use,
// must give exactly what readCheckSum gives: the same number for each
// outcome, the same digest and checkpoint, and the same position for the
// next sequential read. Both run side by side over a database file built
// by hand from the documented layout, with the SHA-1 test vector of "abc"
// (FIPS 180) as one of its digests.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "revu/db/REVUCheckSumDB.h"
#include "support/FaultSys.h"
#include "support/TestHome.h"

namespace {

const std::string kAbc = "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d";

// Header for 65,536-byte extents and 20-byte checksums; check word 720,916.
std::string Header() {
    return std::string("\x52\x45\x56\x55\x44\x42\x0A\xEA", 8) + std::string("\x00\x01\x00\x00", 4) +
           std::string("\x00\x00\x00\x14", 4) + std::string("\x00\x0B\x00\x14", 4);
}

std::string Record(const std::string& digest, const std::string& checkpointBigEndian) {
    return digest + checkpointBigEndian;
}

// Records: 0 "abc" digest, checkpoint 7; 1 zero_csum, checkpoint 5;
// 2 digest of 0x11 bytes, checkpoint -3; then the tail.
std::string DbBytes(const std::string& tail) {
    return Header() + Record(kAbc, std::string("\x00\x00\x00\x07", 4)) +
           Record(std::string(20, '\0'), std::string("\x00\x00\x00\x05", 4)) +
           Record(std::string(20, '\x11'), std::string("\xFF\xFF\xFF\xFD", 4)) + tail;
}

struct Outcome {
    int number = 0;
    std::string digest;
    int checkpoint = 0;
};

Outcome ByRead(REVUCheckSumDB& db, long long e) {
    Outcome o;
    unsigned char d[20] = {0};
    o.checkpoint = -99;
    CTuError err = db.readCheckSum(e, d, &o.checkpoint);
    o.number = err.IsSuccess() ? 0 : err.ErrNo();
    o.digest.assign(reinterpret_cast<char*>(d), 20);
    return o;
}

Outcome ByLookup(REVUCheckSumDB& db, long long e) {
    Outcome o;
    unsigned char d[20] = {0};
    o.checkpoint = -99;
    o.number = db.lookupCheckSum(e, d, &o.checkpoint);
    o.digest.assign(reinterpret_cast<char*>(d), 20);
    return o;
}

void ExpectSame(const Outcome& read, const Outcome& lookup) {
    EXPECT_EQ(read.number, lookup.number);
    EXPECT_EQ(read.checkpoint, lookup.checkpoint);
    EXPECT_EQ(read.digest, lookup.digest);
}

struct Case {
    const char* name;
    std::string tail;     // bytes after record 2
    long long extent;     // looked up
    int number;           // expected outcome
    int checkpoint;       // expected checkpoint (-99: not filled)
    std::string digest;   // expected first bytes of the digest ("" : not checked)
};

TEST(ChecksumDbLookup, EveryOutcomeMatchesReadCheckSum) {
    TempHome home;
    TempDir dir;
    const Case cases[] = {
        {"digest", "", 0, 0, 7, kAbc},
        {"zero_csum", "", 1, 9999, 5, std::string(20, '\0')},
        {"negative checkpoint", "", 2, 0, -3, std::string(20, '\x11')},
        {"past the end", "", 3, ESRCH, -99, ""},
        {"digest cut short", std::string(10, '\x22'), 3, ESRCH, -99, ""},
        {"checkpoint cut short", std::string(20, '\x22') + std::string("\x00\x01", 2), 3, ESRCH, -99, ""},
        {"far past the end", "", 1000000, ESRCH, -99, ""},
        {"beyond any file offset", "", 1LL << 62, EINVAL, -99, ""},
        {"negative extent", "", -1, EINVAL, -99, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string("db-") + std::to_string(&c - cases));
        WriteFileBytes(path, DbBytes(c.tail));
        REVUCheckSumDB a, b;
        ASSERT_TRUE(a.open(path).IsSuccess());
        ASSERT_TRUE(b.open(path).IsSuccess());
        Outcome read = ByRead(a, c.extent);
        Outcome lookup = ByLookup(b, c.extent);
        ExpectSame(read, lookup);
        EXPECT_EQ(lookup.number, c.number);
        EXPECT_EQ(lookup.checkpoint, c.checkpoint);
        if (!c.digest.empty()) {
            EXPECT_EQ(lookup.digest, c.digest);
        }
    }
}

// The next record read in sequence (no seek needed after a whole record)
// and a record read again out of order come out the same after either.
TEST(ChecksumDbLookup, LeavesTheSamePositionForTheNextRead) {
    TempHome home;
    TempDir dir;
    std::string path = dir / "vol.db";
    WriteFileBytes(path, DbBytes(""));
    REVUCheckSumDB a, b;
    ASSERT_TRUE(a.open(path).IsSuccess());
    ASSERT_TRUE(b.open(path).IsSuccess());
    const long long order[] = {0, 1, 2, 3, 1, 0, 2, 2, 3, 0};
    for (size_t k = 0; k < sizeof order / sizeof order[0]; ++k) {
        SCOPED_TRACE("step " + std::to_string(k) + ", extent " + std::to_string(order[k]));
        // Alternate which object uses which call, so each call follows each.
        if (k % 2) {
            ExpectSame(ByRead(a, order[k]), ByLookup(b, order[k]));
        } else {
            ExpectSame(ByRead(b, order[k]), ByLookup(a, order[k]));
        }
    }
    // Writes after lookups land where readCheckSum's would.
    unsigned char d[20];
    for (int i = 0; i < 20; ++i) d[i] = static_cast<unsigned char>(0x40 + i);
    ASSERT_EQ(a.lookupCheckSum(0, d, nullptr), 0);
    ASSERT_TRUE(a.writeCheckSum(1, d, 9, false).IsSuccess());
    a.close();
    REVUCheckSumDB c;
    ASSERT_TRUE(c.open(path).IsSuccess());
    Outcome o = ByLookup(c, 1);
    EXPECT_EQ(o.number, 0);
    EXPECT_EQ(o.checkpoint, 9);
    EXPECT_EQ(o.digest, std::string(reinterpret_cast<char*>(d), 20));
}

TEST(ChecksumDbLookup, NotOpenIsEbadf) {
    TempHome home;
    TempDir dir;
    REVUCheckSumDB never;
    EXPECT_EQ(ByLookup(never, 0).number, EBADF);
    EXPECT_EQ(ByRead(never, 0).number, EBADF);
    // A failed open leaves nothing to read with either.
    std::string path = dir / "bad.db";
    WriteFileBytes(path, "REVUDB\n\xEA garbage");
    REVUCheckSumDB bad;
    EXPECT_TRUE(bad.open(path).IsError());
    EXPECT_EQ(ByLookup(bad, 0).number, EBADF);
    EXPECT_EQ(ByRead(bad, 0).number, EBADF);
}

// A failed read reports the system's error number through both calls. The
// record lies beyond the database's in-memory window (1 MiB), so looking
// it up reads the file.
TEST(ChecksumDbLookup, ReadFailureCarriesItsErrorNumber) {
    TempHome home;
    TempDir dir;
    std::string path = dir / "vol.db";
    std::string many;
    for (int i = 0; i < 60000; ++i) many += Record(std::string(20, '\x33'), std::string("\x00\x00\x00\x01", 4));
    WriteFileBytes(path, DbBytes(many));
    const long long far = 3 + 59000;  // byte 20 + 24 * 59003, past the first window
    for (int useLookup = 0; useLookup < 2; ++useLookup) {
        SCOPED_TRACE(useLookup ? "lookupCheckSum" : "readCheckSum");
        REVUCheckSumDB db;
        ASSERT_TRUE(db.open(path).IsSuccess());
        FaultSys faults;
        FaultRule rule;
        rule.ops = kFaultRead;
        rule.path = "vol.db";
        rule.times = -1;
        rule.err = EIO;
        faults.Fail(rule);
        Outcome o = useLookup ? ByLookup(db, far) : ByRead(db, far);
        EXPECT_EQ(o.number, EIO);
        EXPECT_GT(faults.Failed(0), 0);
    }
}

}  // namespace
