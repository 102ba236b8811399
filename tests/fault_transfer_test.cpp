// Faults during a backup, injected where they happen: through the platform's
// syscall seam (a read of the snapshot, a write of the LUN or of the
// checksum database, the job store failing at the Nth call, once or for
// good) and, where the kernel offers a way, for real (a LUN or database on
// a size-limited tmpfs that runs full, a registry on a read-only mount).
//
// After every fault the same three things must hold: the job ends with a
// clear error (exit status 1 and the failing operation named), the
// checksum database vouches only for data the LUN holds (every record with
// a digest matches the LUN's extent, by OpenSSL's SHA-1), and the next job,
// without the fault, brings the LUN back to equal the source (revu verify).
//
// The jobs are `revu backup` run in a forked child of the test (the host's
// sources compiled in), so that the faults reach the host's LUN writes too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "support/DbCheck.h"
#include "support/FaultSys.h"
#include "support/InProcessHost.h"
#include "support/RawVolume.h"
#include "support/ScratchMount.h"
#include "support/TestHome.h"

namespace {

class FaultJobs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, ::access(RevuBinary().c_str(), X_OK)) << "build the revu_host target first: " << RevuBinary();
    }

    std::string Dest() const { return dest_; }
    std::string Lun() const { return dest_ + "/lun"; }

    // A job; faults (if any) are set up inside the child before it runs.
    // The number of calls each rule failed and matched lands in failed_
    // and matched_.
    RunResult Job(const std::string& jobId, const std::vector<FaultRule>& rules = {},
                  const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--source", vol_->path(), "--dest", Dest(), "--quiet", "--extent-size",
                                         std::to_string(vol_->extentSize()), "--job-id", jobId};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string counts = dir_ / "failed";
        ::unlink(counts.c_str());
        RunResult r = RunInChild(
            [&]() {
                FaultSys sys;
                for (const auto& rule : rules) sys.Fail(rule);
                int rc = RevuBackupInProcess(args);
                std::string text;
                for (size_t i = 0; i < rules.size(); ++i)
                    text += std::to_string(sys.Failed(i)) + " " + std::to_string(sys.Matched(i)) + "\n";
                WriteFileBytes(counts, text);
                return rc;
            },
            dir_ / "out");
        failed_.clear();
        matched_.clear();
        std::string text = ReadFileBytes(counts);
        for (size_t pos = 0; pos < text.size();) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl - pos);
            size_t sp = line.find(' ');
            failed_.push_back(std::stoll(line.substr(0, sp)));
            matched_.push_back(std::stoll(line.substr(sp + 1)));
            pos = nl + 1;
        }
        return r;
    }

    std::string Db() {
        const char* home = std::getenv("REVU_HOME");
        std::vector<std::string> dbs = DbFilesIn(!dbHome_.empty() ? dbHome_ : home ? home : "");
        EXPECT_EQ(1u, dbs.size());
        return dbs.empty() ? std::string() : dbs[0];
    }

    // No record vouches for data the LUN lacks.
    void ExpectConsistent(const std::string& when) {
        SCOPED_TRACE(when);
        std::string db = Db();
        if (db.empty()) return;
        DbFile f = ReadDbFile(db);
        ASSERT_TRUE(f.ok) << f.why;
        std::vector<long long> bad = RecordsNotMatchingLun(db, Lun());
        EXPECT_TRUE(bad.empty()) << bad.size() << " records vouch for data the LUN does not hold, first: extent "
                                 << bad[0];
    }

    // The next job, without the fault, repairs the destination.
    void ExpectNextJobRepairs(const std::string& jobId) {
        RunResult r = Job(jobId);
        ASSERT_EQ(0, r.exitCode) << r.output;
        RunResult v = VerifyLun(vol_->path(), Lun(), vol_->extentSize());
        EXPECT_EQ(0, v.exitCode) << v.output;
        ExpectConsistent("after the repairing job");
    }

    void FullFirst() {
        RunResult r = Job("1");
        ASSERT_EQ(0, r.exitCode) << r.output;
    }

    TempHome home_;
    TempDir dir_;
    std::string dest_ = dir_ / "dest";
    std::string dbHome_;  // a home whose revudb holds the database, when not home_
    std::unique_ptr<RawVolume> vol_;
    std::vector<long long> failed_;   // per rule of the last job: calls failed
    std::vector<long long> matched_;  // and calls matched
};

FaultRule ReadOf(const std::string& path, long long lo, long long hi, long long times) {
    FaultRule r;
    r.ops = kFaultRead;
    r.path = path;
    r.offsetLo = lo;
    r.offsetHi = hi;
    r.times = times;
    r.err = EIO;
    return r;
}

FaultRule LunWriteAt(long long lo, long long hi, long long times) {
    FaultRule r;
    r.ops = kFaultWrite;
    r.path = "/lun";
    r.pathIsSuffix = true;
    r.offsetLo = lo;
    r.offsetHi = hi;
    r.times = times;
    r.err = EIO;
    r.halfWrite = true;  // half of the extent reaches the LUN first
    return r;
}

// A read of the snapshot fails at extent k, in a full or an incremental
// job, once or for good. Reads are not retried: the job ends there.
TEST_F(FaultJobs, SnapshotReadErrorAtExtentK) {
    struct Case {
        const char* name;
        bool incremental;
        long long k;
        long long times;
    };
    const Case cases[] = {
        {"full, first extent, for good", false, 0, -1},
        {"full, middle, once", false, 700, 1},
        {"incremental, middle, for good", true, 611, -1},
        {"incremental, last extent, for good", true, 1023, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome caseHome;
        dest_ = dir_ / ("dest" + std::to_string(n));
        vol_.reset(new RawVolume(dir_ / ("vol" + std::to_string(n) + ".img"), 4 << 20, 4096, 100 + n));
        ++n;
        if (c.incremental) {
            FullFirst();
            vol_->ChangeSome(60);
            vol_->Change(c.k);
        }
        long long at = c.k * 4096;
        RunResult r = Job("2", {ReadOf(vol_->path(), at, at + 4096, c.times)});
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Couldn't read extent " + std::to_string(c.k) + " from snap"))
            << r.output;
        EXPECT_GE(failed_.at(0), 1);
        ExpectConsistent("after the failed job");
        ExpectNextJobRepairs("3");
    }
}

// The LUN write of extent k fails once: the extent sender's second attempt
// writes it and the job succeeds.
TEST_F(FaultJobs, SenderFailingOnceIsRetried) {
    for (bool incremental : {false, true}) {
        SCOPED_TRACE(incremental ? "incremental" : "full");
        TempHome caseHome;
        dest_ = dir_ / (incremental ? "dest-inc" : "dest-full");
        vol_.reset(new RawVolume(dir_ / (incremental ? "inc.img" : "full.img"), 4 << 20, 4096, 7));
        const long long k = 300;
        if (incremental) {
            FullFirst();
            vol_->ChangeSome(40);
            vol_->Change(k);
        }
        RunResult r = Job("2", {LunWriteAt(k * 4096, k * 4096 + 4096, 1)});
        ASSERT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ(1, failed_.at(0));
        RunResult v = VerifyLun(vol_->path(), Lun(), 4096);
        EXPECT_EQ(0, v.exitCode) << v.output;
        ExpectConsistent("after the retried send");
    }
}

// The LUN write of extent k fails for good, after half of the first
// attempt reached the LUN. The old record of k must not survive: the LUN
// no longer holds what it describes.
TEST_F(FaultJobs, SenderFailingForGood) {
    for (bool incremental : {true, false}) {
        SCOPED_TRACE(incremental ? "incremental" : "full");
        TempHome caseHome;
        dest_ = dir_ / (incremental ? "dest-inc" : "dest-full");
        vol_.reset(new RawVolume(dir_ / (incremental ? "inc.img" : "full.img"), 4 << 20, 4096, 9));
        const long long k = 515;
        if (incremental) {
            FullFirst();
            vol_->ChangeSome(40);
            vol_->Change(k);
        }
        // The second rule never fails; it counts the attempts (writes that
        // start at the extent).
        FaultRule attempts = LunWriteAt(k * 4096, k * 4096 + 1, 0);
        RunResult r = Job("2", {LunWriteAt(k * 4096, k * 4096 + 4096, -1), attempts});
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Couldn't send extent " + std::to_string(k))) << r.output;
        EXPECT_EQ(2, matched_.at(1)) << "the extent sender makes exactly two attempts";
        EXPECT_EQ(3, failed_.at(0)) << "half a write, its rest, the second attempt";
        ExpectConsistent("after the failed send");
        ExpectNextJobRepairs("3");
    }
}

// The checksum database cannot be written back (a full disk) in the middle
// of an incremental transfer: the first write-back of its in-memory window
// writes half and fails with ENOSPC, and so does every later one. Extents
// sent before the failure whose new records never reached the file must not
// keep their old ones.
TEST_F(FaultJobs, DatabaseDiskFullMidTransfer) {
    // 1 KiB extents: the 65,536 records (1.5 MiB) outgrow the database's
    // 1 MiB window, so a write-back happens while the job runs.
    vol_.reset(new RawVolume(dir_ / "vol.img", 64 << 20, 1024, 3));
    FullFirst();
    std::vector<long long> changed = vol_->ChangeSome(3000);
    FaultRule full;
    full.ops = kFaultWrite;
    full.path = "/revudb/";
    full.minCount = 4096;  // the window's write-backs, not single records
    full.times = -1;
    full.err = ENOSPC;
    full.halfWrite = true;
    RunResult r = Job("2", {full});
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("No space left on device")) << r.output;
    EXPECT_GE(failed_.at(0), 1);
    ExpectConsistent("after the failed write-back");
    ExpectNextJobRepairs("3");
}

// The same with the kernel's ENOSPC: the database folder (sREVU_DB_DIR) is
// a 2 MiB tmpfs, and the volume grows so that its database no longer fits.
TEST_F(FaultJobs, DatabaseOnFullTmpfs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    ScratchMount mounts;
    std::string dbDir = dir_ / "dbfs";
    if (!mounts.MountTmpfs(dbDir, 2 << 20)) GTEST_SKIP() << mounts.error();
    ASSERT_FALSE(RegistrySet(kRevuSection, "sREVU_DB_DIR", dbDir + "/revudb").IsError());
    dbHome_ = dbDir;
    vol_.reset(new RawVolume(dir_ / "vol.img", 48 << 20, 1024, 5));  // 1.2 MB of records
    FullFirst();
    vol_->ChangeSome(500);
    vol_->Grow(48 << 20);  // 2.4 MB of records: more than the tmpfs holds
    RunResult r = Job("2");
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("No space left on device")) << r.output;
    ExpectConsistent("after the database ran out of space");
    ASSERT_TRUE(mounts.ResizeTmpfs(dbDir, 16 << 20)) << mounts.error();
    ExpectNextJobRepairs("3");
}

// The LUN's file system runs full in the middle of a full transfer.
TEST_F(FaultJobs, LunOnFullTmpfs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    ScratchMount mounts;
    std::string fs = dir_ / "lunfs";
    if (!mounts.MountTmpfs(fs, 3 << 20)) GTEST_SKIP() << mounts.error();
    dest_ = fs + "/dest";
    vol_.reset(new RawVolume(dir_ / "vol.img", 4 << 20, 4096, 11));
    RunResult r = Job("1");
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("No space left on device")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Couldn't send extent")) << r.output;
    ExpectConsistent("after the LUN ran out of space");
    ASSERT_TRUE(mounts.ResizeTmpfs(fs, 16 << 20)) << mounts.error();
    ExpectNextJobRepairs("2");
}

// The registry cannot be written (a read-only mount): the job is refused
// before anything is sent, and the destination is as the last job left it.
TEST_F(FaultJobs, RegistryUnwritable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a read-only bind mount";
    vol_.reset(new RawVolume(dir_ / "vol.img", 4 << 20, 4096, 13));
    FullFirst();
    std::string lunBefore = ReadFileBytes(Lun());
    vol_->ChangeSome(30);
    ScratchMount mounts;
    if (!mounts.BindReadOnly(home_ / "registry")) GTEST_SKIP() << mounts.error();
    RunResult r = Job("2");
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("registry")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Read-only file system")) << r.output;
    EXPECT_TRUE(ReadFileBytes(Lun()) == lunBefore) << "the LUN changed although the job never started";
    ExpectConsistent("after the refused job");
    ASSERT_TRUE(mounts.Unmount(home_ / "registry")) << mounts.error();
    ExpectNextJobRepairs("3");
}

// The job store fails under the transfer: the list of databases to upload
// cannot be written (the library's step before any extent), or the job's
// state cannot be read back when the transfer polls it.
TEST_F(FaultJobs, JobStoreFailing) {
    struct Case {
        const char* name;
        const char* path;
        long long from;
        int err;
        const char* message;
    };
    const Case cases[] = {
        {"database list unwritable", "/jobs/2.dbfiles.tmp", 1, EROFS, "into registry to upload it later"},
        // Opened by the data step's check, the poll at extent 0, then the
        // poll at extent 25,000.
        {"job state unreadable at a later poll", "/jobs/2.state", 3, EIO,
         "Job [2] is not running , stopping the data transfer"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome caseHome;
        dest_ = dir_ / ("dest" + std::to_string(n));
        // 1 KiB extents: 65,536 of them, so the job state is polled at
        // extents 0, 25,000 and 50,000.
        vol_.reset(new RawVolume(dir_ / ("vol" + std::to_string(n) + ".img"), 64 << 20, 1024, 20 + n));
        ++n;
        FullFirst();
        vol_->ChangeSome(2000);
        FaultRule rule;
        rule.ops = kFaultOpen;
        rule.path = c.path;
        rule.pathIsSuffix = true;
        rule.from = c.from;
        rule.times = -1;
        rule.err = c.err;
        RunResult r = Job("2", {rule});
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.message)) << r.output;
        EXPECT_GE(failed_.at(0), 1);
        ExpectConsistent("after the job store failed");
        ExpectNextJobRepairs("3");
    }
}

}  // namespace
