// Jobs killed with SIGKILL at random points and run again: the destination
// must end up equal to the source every time (revu verify, e2fsck, every
// file read back with debugfs).
//
// The image is filled past the first megabyte of checksum records that the
// database keeps in memory (1 KiB extents, 64 MiB), so that a killed run's
// records reach the disk and a run under the same job id resumes with the
// library's resume rule actually skipping comparisons; restart points are
// made often (a hidden test option) so that kills land between them.
//
// The default run kills a few times. REVU_SLOW_TESTS=1 adds a 20-kill
// variant with kills from outside at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/HostFixture.h"

namespace {

class HostKill : public HostE2E {
protected:
    void SetUp() override {
        HostE2E::SetUp();
        if (IsSkipped()) return;
        extent_ = 1024;
        MakeImage(64 << 20);
        // About 46 MB of data: records past extent 45,000 are written back
        // while a job still runs.
        for (int i = 0; i < 6; ++i) AddFile("base" + std::to_string(i) + ".bin", 7700000, 100 + i);
    }

    // Changes the source a little: a new file, and an old one gone.
    void Change(std::mt19937& rng, int round) {
        std::string old = "r" + std::to_string(round - 2) + ".bin";
        if (files_.count(old)) RemoveFile(old);
        size_t bytes = 500000 + rng() % 3000000;
        AddFile("r" + std::to_string(round) + ".bin", bytes, 1000 + static_cast<unsigned>(round));
    }

    std::string LogPath() const { return home_ / "log/revu.log"; }
};

const char* const kSkipLine = "skipping csum compare as job is resumed job";

TEST_F(HostKill, KilledJobsRunAgainLeaveAnEqualDestination) {
    std::mt19937 rng(20240611);
    int kills = 0;
    int resumed = 0;
    for (int round = 0; round < 4; ++round) {
        if (round > 0) Change(rng, round);
        std::string job = std::to_string(5000 + round);
        long long killAfter = 1 + static_cast<long long>(rng() % (round == 0 ? 20000 : 1500));
        long long restartEvery = 1 + static_cast<long long>(rng() % 300);
        SCOPED_TRACE("round " + std::to_string(round) + " kill after " + std::to_string(killAfter) +
                     " restart every " + std::to_string(restartEvery));
        RunResult killed = Backup({"--job-id", job, "--test-kill-after", std::to_string(killAfter),
                                   "--test-restart-every", std::to_string(restartEvery)});
        if (killed.signal == SIGKILL) {
            ++kills;
            EXPECT_EQ(0, ::access((Dest() + "/.revu/job").c_str(), F_OK)) << "no job marker after a kill";
        } else {
            ASSERT_EQ(0, killed.exitCode) << killed.output;
        }
        // Round 2 gives the job up and runs a new one instead of resuming.
        bool sameJob = round != 2;
        RunResult again =
            Backup({"--job-id", sameJob ? job : job + "9", "--log-level", "5"});
        ASSERT_EQ(0, again.exitCode) << again.output;
        if (killed.signal == SIGKILL && sameJob) {
            EXPECT_NE(std::string::npos, again.output.find("resuming job " + job)) << again.output;
            ++resumed;
        }
        EXPECT_NE(0, ::access((Dest() + "/.revu/job").c_str(), F_OK)) << "job marker left after success";
        ExpectDestinationMatches(Lun());
    }
    EXPECT_GE(kills, 3);
    EXPECT_GE(resumed, 2);
    // The resume rule did skip comparisons, and the destinations still
    // verified: the checkpoint numbers vouched only for durable data.
    EXPECT_GT(CountLines(LogPath(), kSkipLine), 0);
}

TEST_F(HostKill, TwentyKillsFromOutsideAtRandomMoments) {
    const char* slow = std::getenv("REVU_SLOW_TESTS");
    if (!slow || std::string(slow) != "1") GTEST_SKIP() << "set REVU_SLOW_TESTS=1 to run the 20-kill variant";
    std::mt19937 rng(777);
    int kills = 0;
    std::string out = dir_ / "out";
    for (int round = 0; kills < 20 && round < 80; ++round) {
        Change(rng, round + 1);
        std::string job = std::to_string(7000 + round);
        pid_t pid = StartProgram(RevuBinary(),
                                 {"backup", "--source", Img(), "--dest", Dest(), "--quiet", "--extent-size", "1024",
                                  "--job-id", job, "--test-send-delay-us", "300", "--test-restart-every",
                                  std::to_string(1 + rng() % 200)},
                                 out);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 400));
        ::kill(pid, SIGKILL);
        RunResult r = WaitProgram(pid, out);
        if (r.signal == SIGKILL)
            ++kills;
        else
            ASSERT_EQ(0, r.exitCode) << r.output;
        // Every other round the job is run again under its id (resumed);
        // otherwise the next round's new job finds it interrupted.
        if (rng() % 2) {
            RunResult done = Backup({"--job-id", job});
            ASSERT_EQ(0, done.exitCode) << done.output;
            ExpectDestinationMatches(Lun());
        }
    }
    EXPECT_GE(kills, 20);
    RunResult done = Backup();
    ASSERT_EQ(0, done.exitCode) << done.output;
    ExpectDestinationMatches(Lun());
}

// A machine crash: the marker of the interrupted job carries another boot's
// id and was never marked synced, so the next job is a full one; and a
// forced full job killed before its first extent keeps forcing full.
TEST_F(HostKill, CrashMarkerAndAnUnstartedFullKeepForcingFull) {
    RunResult first = Backup();
    ASSERT_EQ(0, first.exitCode) << first.output;
    std::mt19937 rng(5);
    Change(rng, 1);
    RunResult killed = Backup({"--job-id", "61", "--test-kill-after", "3"});
    ASSERT_EQ(SIGKILL, killed.signal) << killed.output;
    std::string marker = ReadFileBytes(Dest() + "/.revu/job");
    size_t at = marker.find("boot_id=");
    ASSERT_NE(std::string::npos, at);
    size_t end = marker.find('\n', at);
    marker.replace(at, end - at, "boot_id=00000000-0000-0000-0000-000000000000");
    WriteFileBytes(Dest() + "/.revu/job", marker);

    // Held before its first extent, then killed: nothing vouches for the
    // database yet.
    std::string stall = dir_ / "stall", out = dir_ / "out";
    WriteFileBytes(stall, "");
    pid_t pid = StartProgram(RevuBinary(),
                             {"backup", "--source", Img(), "--dest", Dest(), "--quiet", "--extent-size", "1024",
                              "--job-id", "62", "--test-stall-file", stall},
                             out);
    ASSERT_TRUE(WaitFor([&] { return ::access((stall + ".waiting").c_str(), F_OK) == 0; }, 60)) << ReadFileBytes(out);
    ::kill(pid, SIGKILL);
    RunResult r = WaitProgram(pid, out);
    EXPECT_EQ(SIGKILL, r.signal);
    EXPECT_NE(std::string::npos, ReadFileBytes(Dest() + "/.revu/job").find("full=1"));

    RunResult full = Backup({"--job-id", "63"});
    ASSERT_EQ(0, full.exitCode) << full.output;
    EXPECT_EQ("full", SummaryValue(full.output, "transfer")) << full.output;
    EXPECT_NE(std::string::npos, full.output.find("never got under way")) << full.output;
    ExpectDestinationMatches(Lun());

    RunResult inc = Backup();
    ASSERT_EQ(0, inc.exitCode) << inc.output;
    EXPECT_EQ("incremental", SummaryValue(inc.output, "transfer"));
}

}  // namespace
