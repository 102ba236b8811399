// Crashes in the middle of backups, at exact points: each job runs in a
// forked child of the test (the host's sources compiled in) that kills
// itself with SIGKILL at its Nth call through the syscall seam, N chosen at
// random over the whole job (start-up, marker and state files, metadata,
// database open, extent sends, restart points, write-backs, the end).
//
// Process kills: the page cache keeps everything written, so right after
// the kill the checksum database must already vouch only for data the LUN
// holds, and the next job (resumed under the same id, or a new one) must
// leave the LUN equal to the source. The source changes between rounds,
// and some extents go back to bytes they held two jobs before: a record
// lost with the killed process's memory would then look current.
//
// Machine crashes: the child also journals every write to the LUN and the
// database, so that after the kill the writes no later fsync/fdatasync made
// durable can be undone, as a power cut may do. Either everything unsynced
// is lost, or (worse) the database's writes survive and the LUN's do not.
// The job marker is then made to look as if written in another boot, and
// the next job must notice, run a full transfer and verify equal.
//
// The default run crashes a few times; REVU_SLOW_TESTS=1 runs 24 process
// kills and 20 machine crashes (scripts/test.sh does).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/DbCheck.h"
#include "support/FaultSys.h"
#include "support/InProcessHost.h"
#include "support/RawVolume.h"
#include "support/TestHome.h"

namespace {

bool SlowTests() {
    const char* slow = std::getenv("REVU_SLOW_TESTS");
    return slow && std::string(slow) == "1";
}

class CrashJobs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, ::access(RevuBinary().c_str(), X_OK)) << "build the revu_host target first: " << RevuBinary();
        // 1 KiB extents over 48 MiB: the database (1.2 MB of records)
        // outgrows its 1 MiB window, so records are written back mid-job.
        vol_.reset(new RawVolume(dir_ / "vol.img", 48 << 20, 1024, 4711));
    }

    std::string Dest() const { return dir_ / "dest"; }
    std::string Lun() const { return Dest() + "/lun"; }
    std::string Marker() const { return Dest() + "/.revu/job"; }

    // One job. killAt > 0: SIGKILL at that call. journal: keep an undo
    // journal of the LUN's and the database's writes. *calls: the calls
    // the job made (when it was not killed).
    RunResult Job(const std::string& jobId, long long killAt, const std::string& journal,
                  const std::vector<std::string>& extra, long long* calls = nullptr) {
        std::vector<std::string> args = {"--source", vol_->path(), "--dest", Dest(), "--quiet",
                                         "--extent-size", "1024", "--job-id", jobId, "--test-restart-every", "700"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string count = dir_ / "calls";
        ::unlink(count.c_str());
        std::string lun = Lun();
        RunResult r = RunInChild(
            [&]() {
                FaultSys sys;
                if (!journal.empty()) sys.JournalTo(journal, {lun, "/revudb/"});
                sys.KillAtCall(killAt);
                int rc = RevuBackupInProcess(args);
                WriteFileBytes(count, std::to_string(sys.Calls()));
                return rc;
            },
            dir_ / "out");
        if (calls && r.signal == 0) *calls = std::atoll(ReadFileBytes(count).c_str());
        return r;
    }

    std::string Db() {
        std::vector<std::string> dbs = DbFilesIn(home_.path());
        EXPECT_EQ(1u, dbs.size());
        return dbs.empty() ? std::string() : dbs[0];
    }

    std::vector<long long> StaleRecords() {
        std::string db = Db();
        return db.empty() ? std::vector<long long>() : RecordsNotMatchingLun(db, Lun());
    }

    void ExpectConsistent(const std::string& when) {
        SCOPED_TRACE(when);
        std::vector<long long> bad = StaleRecords();
        EXPECT_TRUE(bad.empty()) << bad.size() << " records vouch for data the LUN does not hold, first: extent "
                                 << bad[0];
    }

    void ExpectEqual() {
        RunResult v = VerifyLun(vol_->path(), Lun(), 1024);
        EXPECT_EQ(0, v.exitCode) << v.output;
    }

    // A kill point for a job of about `calls` calls: anywhere, or often
    // among the first or the last 300 calls, where the job's files are set
    // up and closed (few calls, many different steps).
    static long long KillPoint(std::mt19937_64& rng, long long calls) {
        unsigned long long n = static_cast<unsigned long long>(calls > 0 ? calls : 1);
        switch (rng() % 4) {
            case 0: return 1 + static_cast<long long>(rng() % std::min(n, 300ULL));
            case 1: return static_cast<long long>(n) - static_cast<long long>(rng() % std::min(n, 300ULL));
            default: return 1 + static_cast<long long>(rng() % n);
        }
    }

    TempHome home_;
    TempDir dir_;
    std::unique_ptr<RawVolume> vol_;
};

// Full, incremental, driver dirty-list and resumed jobs, each killed at a
// random call; the database is checked right after every kill, and the
// next job must verify equal.
TEST_F(CrashJobs, KillsAtRandomCalls) {
    const int wantKills = SlowTests() ? 24 : 4;
    std::mt19937_64 rng(20250611);
    std::map<std::string, long long> callsOf;  // calls a whole job of each kind made
    RunResult first = Job("1", 0, "", {}, &callsOf["full"]);
    ASSERT_EQ(0, first.exitCode) << first.output;
    ExpectConsistent("after the first full job");
    std::set<long long> pending;  // changed since the last completed job
    int kills = 0;
    for (int round = 1; kills < wantKills && round <= 2 * wantKills; ++round) {
        for (long long e : vol_->ChangeSome(400, 3)) pending.insert(e);
        std::string job = std::to_string(100 + round);
        std::vector<std::string> extra;
        std::string kind = "incremental";
        if (round % 4 == 1) {
            kind = "full";
            extra = {"--full"};
        } else if (round % 4 == 2) {
            kind = "dirty list";
            std::string list;
            for (long long e : pending) list += std::to_string(e) + "\n";
            WriteFileBytes(dir_ / "dirty", list);
            extra = {"--dirty-list", dir_ / "dirty", "--dirty-extent-size", "1024"};
        }
        long long calls = callsOf.count(kind) ? callsOf[kind] : callsOf["full"];
        long long killAt = KillPoint(rng, calls);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + kind + " job killed at call " +
                     std::to_string(killAt) + " of about " + std::to_string(calls));
        long long made = 0;
        RunResult killed = Job(job, killAt, "", extra, &made);
        if (killed.signal == SIGKILL) {
            ++kills;
            ExpectConsistent("right after the kill");
        } else {
            ASSERT_EQ(0, killed.exitCode) << killed.output;
            callsOf[kind] = made;
            pending.clear();
        }
        // Every other round resumes the job under its id.
        bool resume = rng() % 2 == 0;
        RunResult next = Job(resume ? job : job + "0", 0, "", {});
        ASSERT_EQ(0, next.exitCode) << next.output;
        pending.clear();
        ExpectEqual();
        ExpectConsistent("after the next job");
    }
    EXPECT_GE(kills, wantKills);
}

// Power cuts: the writes no sync made durable are undone, and the marker
// looks as if written before a restart. The next job must transfer in full
// and verify equal.
TEST_F(CrashJobs, MachineCrashDropsUnsyncedWrites) {
    const int wantCrashes = SlowTests() ? 20 : 3;
    std::mt19937_64 rng(777);
    long long calls = 0;
    RunResult first = Job("1", 0, "", {}, &calls);
    ASSERT_EQ(0, first.exitCode) << first.output;
    int crashes = 0, markers = 0, dbAhead = 0;
    for (int round = 1; crashes < wantCrashes && round <= 2 * wantCrashes; ++round) {
        vol_->ChangeSome(400, 3);
        std::string job = std::to_string(200 + round);
        bool lunOnly = round % 2 == 0;  // the database's writes survive, the LUN's do not
        long long killAt = KillPoint(rng, calls);
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + (lunOnly ? ", LUN writes lost" : ", all lost") +
                     ", crash at call " + std::to_string(killAt) + " of about " + std::to_string(calls));
        std::string journal = dir_ / ("journal" + std::to_string(round));
        RunResult crashed = Job(job, killAt, journal, round % 3 == 0 ? std::vector<std::string>{"--full"}
                                                                   : std::vector<std::string>{});
        if (crashed.signal != SIGKILL) {
            ASSERT_EQ(0, crashed.exitCode) << crashed.output;
            continue;
        }
        ++crashes;
        ASSERT_GE(RevertUnsynced(journal, lunOnly ? std::vector<std::string>{Lun()} : std::vector<std::string>{}), 0);
        if (!StaleRecords().empty()) ++dbAhead;
        // Another boot: the marker's boot id is no longer this one's.
        std::string marker = ReadFileBytes(Marker());
        bool unsynced = !marker.empty() && marker.find("synced=0") != std::string::npos;
        if (!marker.empty()) {
            ++markers;
            size_t at = marker.find("boot_id=");
            ASSERT_NE(std::string::npos, at);
            marker.replace(at, marker.find('\n', at) - at, "boot_id=00000000-0000-4000-8000-000000000001");
            WriteFileBytes(Marker(), marker);
        }
        long long c = 0;
        RunResult next = Job(job + "0", 0, "", {}, &c);
        ASSERT_EQ(0, next.exitCode) << next.output;
        if (c > calls) calls = c;
        if (unsynced) {
            EXPECT_NE(std::string::npos, next.output.find("the machine restarted while job " + job)) << next.output;
            EXPECT_NE(std::string::npos, next.output.find("transfer        full")) << next.output;
        }
        ExpectEqual();
        ExpectConsistent("after the job that followed the crash");
    }
    EXPECT_GE(crashes, wantCrashes);
    EXPECT_GE(markers, crashes - 1);
    // A record ahead of the LUN must actually have happened at some crash
    // for the full transfer to have been put to the test (slow run only:
    // a few crashes may all land where it cannot).
    if (SlowTests()) {
        EXPECT_GT(dbAhead, 0);
    }
}

// The plainest form of the fault the retired records prevent, through the
// built program: a job killed right after it sent a changed extent, then a
// source whose extent went back to the bytes of the job before. The
// killed job's new record never left its memory; the old one must not make
// the next job skip the extent.
TEST_F(CrashJobs, KilledJobLeavesNoRecordForDataTheLunLost) {
    TempDir d;
    RawVolume v(d / "small.img", 4 << 20, 4096, 99);
    std::string dest = d / "dest";
    auto backup = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"backup", "--source", v.path(), "--dest", dest, "--quiet", "--extent-size",
                                         "4096"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(RevuBinary(), args);
    };
    RunResult full = backup({"--job-id", "1"});
    ASSERT_EQ(0, full.exitCode) << full.output;
    v.Change(5);
    RunResult killed = backup({"--job-id", "2", "--test-kill-after", "1"});
    ASSERT_EQ(SIGKILL, killed.signal) << killed.output;
    v.Revert(5, 1);
    RunResult next = backup({"--job-id", "3"});
    ASSERT_EQ(0, next.exitCode) << next.output;
    RunResult verify = VerifyLun(v.path(), dest + "/lun", 4096);
    EXPECT_EQ(0, verify.exitCode) << verify.output;
}

}  // namespace
