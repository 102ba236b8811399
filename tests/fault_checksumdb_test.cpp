// Retiring checksum records before their extents are resent
// (REVUCheckSumDB::retireOnDisk): the file must stop vouching for an
// extent's old data before the destination's copy changes, whether the
// process then dies, its write-back fails, or it ends cleanly (when
// nothing at all may be lost). The file is read back by hand (DbCheck),
// not through the database object.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "revu/db/REVUCheckSumDB.h"
#include "support/DbCheck.h"
#include "support/FaultSys.h"
#include "support/TestHome.h"

namespace {

const std::string kZero(20, '\0');

std::string Digest(long long e, int generation) {
    std::string d(20, '\0');
    for (int i = 0; i < 20; ++i) d[static_cast<size_t>(i)] = static_cast<char>(1 + (e * 7 + i + generation * 31) % 250);
    return d;
}

class RetireTest : public ::testing::Test {
protected:
    // A database of n records, generation 0, checkpoint 1000.
    void Make(long long n) {
        REVUCheckSumDB db;
        ASSERT_TRUE(db.create(path_, 4096, 20).IsSuccess());
        for (long long e = 0; e < n; ++e) ASSERT_TRUE(db.writeCheckSum(e, Digest(e, 0).data(), 1000, false).IsSuccess());
        db.close();
        ASSERT_TRUE(db.lastCloseError().IsSuccess());
    }
    std::string OnDisk(long long e) {
        DbFile f = ReadDbFile(path_);
        EXPECT_TRUE(f.ok) << f.why;
        return e < static_cast<long long>(f.digests.size()) ? f.digests[static_cast<size_t>(e)] : "missing";
    }
    std::string Read(REVUCheckSumDB& db, long long e) {
        unsigned char d[20];
        int cp = 0;
        CTuError err = db.readCheckSum(e, d, &cp);
        if (err.IsError() && err.ErrNo() != 9999) return "error";
        return std::string(reinterpret_cast<char*>(d), 20);
    }

    TempHome home_;
    TempDir dir_;
    std::string path_ = dir_ / "vol.db";
};

// A run of records goes to zero in the file at once; the object still
// reads and keeps the old ones; a clean close writes everything back.
TEST_F(RetireTest, RetiredRunIsZeroInTheFileUntilWrittenBack) {
    Make(1000);
    REVUCheckSumDB db;
    ASSERT_TRUE(db.open(path_).IsSuccess());
    for (long long e = 0; e < 10; ++e) ASSERT_EQ(Digest(e, 0), Read(db, e));
    ASSERT_EQ(Digest(10, 0), Read(db, 10));
    ASSERT_TRUE(db.retireOnDisk(10).IsSuccess());
    for (long long e : {10LL, 11LL, 10LL + REVUCheckSumDB::kRetireRun - 1}) {
        SCOPED_TRACE(e);
        EXPECT_EQ(kZero, OnDisk(e));
    }
    EXPECT_EQ(Digest(9, 0), OnDisk(9));
    EXPECT_EQ(Digest(10 + REVUCheckSumDB::kRetireRun, 0), OnDisk(10 + REVUCheckSumDB::kRetireRun))
        << "the run is longer than it says";
    ASSERT_TRUE(db.writeCheckSum(10, Digest(10, 1).data(), 1001, false).IsSuccess());
    EXPECT_EQ(Digest(11, 0), Read(db, 11)) << "the object lost a retired record";
    ASSERT_TRUE(db.retireOnDisk(11).IsSuccess());  // in the run already: nothing to do
    ASSERT_TRUE(db.writeCheckSum(11, nullptr, 1001, true).IsSuccess());
    db.close();
    ASSERT_TRUE(db.lastCloseError().IsSuccess());
    EXPECT_EQ(Digest(10, 1), OnDisk(10));
    for (long long e : {11LL, 12LL, 100LL, 179LL, 180LL, 999LL}) {
        SCOPED_TRACE(e);
        EXPECT_EQ(Digest(e, 0), OnDisk(e)) << "a clean close lost a record";
    }
}

// Only a digest the last read found is retired: nothing for a zero_csum
// record, a record past the end, or an extent that was not just read.
TEST_F(RetireTest, NothingToRetire) {
    Make(50);
    {
        REVUCheckSumDB db;
        ASSERT_TRUE(db.open(path_).IsSuccess());
        ASSERT_TRUE(db.writeCheckSum(5, nullptr, 7, false).IsSuccess());  // zero_csum
        db.close();
    }
    REVUCheckSumDB db;
    ASSERT_TRUE(db.open(path_).IsSuccess());
    struct Row {
        const char* what;
        long long read;
        long long retire;
    } rows[] = {{"zero_csum", 5, 5}, {"past the end", 60, 60}, {"another extent", 7, 8}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        (void)Read(db, r.read);
        ASSERT_TRUE(db.retireOnDisk(r.retire).IsSuccess());
    }
    EXPECT_EQ(Digest(8, 0), OnDisk(8));
    EXPECT_EQ(Digest(6, 0), OnDisk(6));
    ASSERT_EQ(50u, ReadDbFile(path_).digests.size()) << "the file grew";
}

// The process dies after the retirement and the new record: the file says
// nothing about the extent (neither old nor new), and the rest of the run
// reads as "send again".
TEST_F(RetireTest, ProcessDeathLeavesNoOldRecord) {
    Make(500);
    pid_t pid = ::fork();
    if (pid == 0) {
        REVUCheckSumDB db;
        if (db.open(path_).IsError()) ::_exit(2);
        for (long long e = 0; e <= 40; ++e) (void)Read(db, e);
        if (db.retireOnDisk(40).IsError()) ::_exit(3);
        (void)db.writeCheckSum(40, Digest(40, 1).data(), 1001, false);
        ::_exit(0);  // no close: the window dies with the process
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(kZero, OnDisk(40));
    EXPECT_EQ(kZero, OnDisk(41));
    EXPECT_EQ(Digest(39, 0), OnDisk(39));
}

// The write-back fails for good (a full disk): the retired records stay
// zero rather than old.
TEST_F(RetireTest, FailedWriteBackLeavesNoOldRecord) {
    Make(300);
    REVUCheckSumDB db;
    ASSERT_TRUE(db.open(path_).IsSuccess());
    (void)Read(db, 0);
    ASSERT_EQ(Digest(3, 0), Read(db, 3));
    ASSERT_TRUE(db.retireOnDisk(3).IsSuccess());
    ASSERT_TRUE(db.writeCheckSum(3, Digest(3, 1).data(), 1001, false).IsSuccess());
    {
        FaultSys sys;
        FaultRule full;
        full.ops = kFaultWrite;
        full.path = "/vol.db";
        full.times = -1;
        full.err = ENOSPC;
        sys.Fail(full);
        db.close();
        EXPECT_TRUE(db.lastCloseError().IsError());
        EXPECT_EQ(ENOSPC, db.lastCloseError().ErrNo());
    }
    EXPECT_EQ(kZero, OnDisk(3));
    EXPECT_EQ(kZero, OnDisk(4));
    EXPECT_EQ(Digest(2, 0), OnDisk(2));
}

// A write-back between two sends in the same run puts the real records
// back in the file; the second send must retire again.
TEST_F(RetireTest, WriteBackInBetweenRetiresAgain) {
    Make(400);
    REVUCheckSumDB db;
    ASSERT_TRUE(db.open(path_).IsSuccess());
    for (long long e = 0; e <= 20; ++e) (void)Read(db, e);
    ASSERT_TRUE(db.retireOnDisk(20).IsSuccess());
    ASSERT_TRUE(db.writeCheckSum(20, Digest(20, 1).data(), 1001, false).IsSuccess());
    // Copying the database writes its window back first.
    ASSERT_TRUE(db.FileOp(REVUDB_COPY_TO_BASE, "").IsSuccess());
    EXPECT_EQ(Digest(21, 0), OnDisk(21));
    ASSERT_EQ(Digest(21, 0), Read(db, 21));
    ASSERT_TRUE(db.retireOnDisk(21).IsSuccess());
    EXPECT_EQ(kZero, OnDisk(21)) << "a record written back was taken as still retired";
    db.close();
    EXPECT_EQ(Digest(21, 0), OnDisk(21));
    EXPECT_EQ(Digest(20, 1), OnDisk(20));
}

// The run never reaches past the part of the file the window holds: the
// records there were never read into memory and must keep their bytes.
TEST_F(RetireTest, RunStopsAtTheWindowsEnd) {
    const long long perWindow = static_cast<long long>(REVUCheckSumDB::kWindowBytes) / 24;
    Make(perWindow + 400);
    REVUCheckSumDB db;
    ASSERT_TRUE(db.open(path_).IsSuccess());
    long long last = perWindow - 3;  // the window starts at 0 and holds 1 MiB
    for (long long e = 0; e <= last; ++e) (void)Read(db, e);
    ASSERT_TRUE(db.retireOnDisk(last).IsSuccess());
    EXPECT_EQ(kZero, OnDisk(last));
    EXPECT_EQ(kZero, OnDisk(last + 1));
    // Record last + 2 ends past the window's first mebibyte.
    EXPECT_EQ(Digest(last + 2, 0), OnDisk(last + 2));
    EXPECT_EQ(Digest(perWindow + 1, 0), OnDisk(perWindow + 1));
    db.close();
    for (long long e = last; e < last + 10; ++e) EXPECT_EQ(Digest(e, 0), OnDisk(e)) << e;
}

}  // namespace
