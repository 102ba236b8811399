// The extent sender's restart-point flag and retry, and the job-state
// probe, with the processor clock and the job store under the test's
// control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/Registry.h"
#include "platform/TuSys.h"
#include "platform/YMJobQuery.h"
#include "revu/REVUVolumeReader.h"
#include "support/FakeHost.h"
#include "support/TestHome.h"

namespace {

// The smallest concrete reader: only the extent sender is exercised.
class BareReader : public REVUVolumeReader {
public:
    // These overrides only satisfy the abstract base; the tests drive sendExtent and
    // lastCheckpointClock, so an empty bitmap is enough.
    void* getBitmap(long long& count, CTuError&) override {
        count = 0;
        return nullptr;
    }
    bool testBitmap(long long, void*, CTuError&) override { return true; }
    bool DumpBitmap(void*, char*, CTuError&) override { return false; }
};

// The processor clock, as the test sets it.
clock_t g_clock = 0;
clock_t FakeClock() { return g_clock; }

struct SendOutcome {
    CTuError err;
    std::string out;  // what went to standard output
};

// Sends the 16-byte zero buffer at offset 65536 with the caller's checkpoint pointer, capturing
// standard output so the "creating a checkpoint" line can be compared exactly.
SendOutcome SendOne(REVUVolumeReader& reader, int* checkpoint) {
    static const char data[16] = {0};
    testing::internal::CaptureStdout();
    SendOutcome o;
    o.err = reader.sendExtent(sizeof data, 65536, data, checkpoint);
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

// The fixture's LunFileSender records each call (flag, length, offset, checkpoint); failCalls
// lists 1-based call numbers that fail, and failAll fails every call.
class ExtentSenderTest : public ::testing::Test {
protected:
    TuSysOverride sys;
    BareReader reader;
    LunFileSender* sender = new LunFileSender("");  // owned by the reader
    // The value 7 must reach the sender unchanged, as the first test checks on calls[0].
    int checkpoint = 7;
    void SetUp() override {
        // Installing the fake clock before any send makes every timing decision in sendExtent read
        // g_clock; 5000000 ticks is what the first send reports as "time diff:- 5".
        TuSys().clock = FakeClock;
        g_clock = 5000000;
        reader.sender = sender;
    }
};

// The first send is flagged although 5000000 ticks is below the 121000000 threshold found in the
// next test, so a restart point does not wait for the interval at the start.
TEST_F(ExtentSenderTest, FirstSendIsARestartPointAndTheNextIsNot) {
    SendOutcome first = SendOne(reader, &checkpoint);
    ASSERT_FALSE(first.err.IsError()) << first.err.AsString();
    EXPECT_EQ(first.out, "time diff:- 5 , creating a checkpoint\n");
    // 1000 ticks is far below the threshold, so the second send carries no flag and prints
    // nothing.
    g_clock += 1000;
    SendOutcome second = SendOne(reader, &checkpoint);
    ASSERT_FALSE(second.err.IsError());
    EXPECT_EQ(second.out, "");
    ASSERT_EQ(sender->calls.size(), 2u);
    EXPECT_TRUE(sender->calls[0].flag);
    EXPECT_FALSE(sender->calls[1].flag);
    EXPECT_EQ(sender->calls[0].length, 16);
    EXPECT_EQ(sender->calls[0].offset, 65536);
    EXPECT_EQ(sender->calls[0].checkpoint, 7);
}

// The printed figure is the tick difference over one million: 121000000 prints 121 and 300000000
// prints 300.
TEST_F(ExtentSenderTest, RestartPointAfterMoreThan120999999Ticks) {
    // The first send sets the restart point at 5000000, so every row below is measured from it.
    ASSERT_TRUE(SendOne(reader, &checkpoint).out.size() > 0);
    const clock_t base = g_clock;
    struct Row {
        clock_t sinceLast;  // ticks since the last restart point
        bool flagged;
        const char* out;
    } rows[] = {
        {120999999, false, ""},
        {121000000, true, "time diff:- 121 , creating a checkpoint\n"},
    };
    clock_t last = base;
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<long long>(r.sinceLast));
        // The first row is not flagged, so last stays at base and the second row lands at base +
        // 121000000.
        g_clock = last + r.sinceLast;
        SendOutcome o = SendOne(reader, &checkpoint);
        ASSERT_FALSE(o.err.IsError());
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(sender->calls.back().flag, r.flagged);
        if (r.flagged) last = g_clock;
    }
    // The interval restarts from the last restart point, not the last send.
    g_clock = last + 1000;
    EXPECT_EQ(SendOne(reader, &checkpoint).out, "");
    EXPECT_FALSE(sender->calls.back().flag);
    // The unflagged send at last + 1000 did not move the reference, so 300000000 ticks after the
    // last restart point flags again.
    g_clock = last + 300000000;
    EXPECT_EQ(SendOne(reader, &checkpoint).out, "time diff:- 300 , creating a checkpoint\n");
    EXPECT_TRUE(sender->calls.back().flag);
}

TEST_F(ExtentSenderTest, OneFailureIsRetriedWithTheSameFlag) {
    struct Row {
        const char* name;
        clock_t advance;  // before the failing send
        bool flag;
    } rows[] = {{"restart point", 0, true}, {"plain extent", 1000, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        g_clock += r.advance;
        size_t before = sender->calls.size();
        // calls.size() before the send plus one is the 1-based number of the first call this send
        // makes, so only that call fails and the retry succeeds.
        sender->failCalls = {static_cast<int>(before) + 1};
        SendOutcome o = SendOne(reader, &checkpoint);
        EXPECT_FALSE(o.err.IsError()) << o.err.AsString();
        ASSERT_EQ(sender->calls.size(), before + 2);
        EXPECT_EQ(sender->calls[before].flag, r.flag);
        EXPECT_EQ(sender->calls[before + 1].flag, r.flag);
        // One restart point only, whatever the retries.
        EXPECT_EQ(o.out, r.flag ? "time diff:- 5 , creating a checkpoint\n" : "");
    }
}

// With every call failing, the reader stops after one retry and returns the second call's error,
// not the first, with both calls carrying the restart-point flag.
TEST_F(ExtentSenderTest, AlwaysFailingSenderGetsExactlyTwoCallsAndTheSecondError) {
    sender->failAll = true;
    SendOutcome o = SendOne(reader, &checkpoint);
    ASSERT_TRUE(o.err.IsError());
    EXPECT_EQ(sender->calls.size(), 2u);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(o.err, EIO));
    EXPECT_EQ(o.err.Message(), "sender call 2 failed");
    EXPECT_TRUE(sender->calls[0].flag);
    EXPECT_TRUE(sender->calls[1].flag);
}

// The transfers pass the address of a field of a one-byte-packed object:
// the sender must get an aligned int, and what it writes must come back.
class AlignmentCheckingSender : public REVUSenderInterface {
public:
    int calls = 0;
    bool misaligned = false;
    std::vector<int> seen;
    bool failFirst = false;
    // Each call records the checkpoint it sees and adds 10, so the retry and the caller can both
    // observe what an earlier call wrote.
    CTuError SendExtent(long long, long long, const void*, int* cp, bool) override {
        ++calls;
        if (reinterpret_cast<std::uintptr_t>(cp) % alignof(int) != 0) misaligned = true;
        seen.push_back(*cp);
        *cp += 10;
        if (failFirst && calls == 1) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "first call fails");
        return CTuError();
    }
};

// Trace: 40 sits at an odd address; the first call sees 40 and leaves 50 before failing, the retry
// sees 50 and leaves 60, and 60 must reach the unaligned storage.
TEST_F(ExtentSenderTest, SenderWritesThroughAnAlignedCheckpointThatIsCopiedBack) {
    auto* s = new AlignmentCheckingSender;
    s->failFirst = true;
    reader.sender = s;  // the reader deletes the sender it holds
    // The reader no longer holds the fixture's LunFileSender, so it is deleted here and nulled to
    // avoid a second delete.
    delete sender;
    sender = nullptr;
    alignas(8) unsigned char storage[16] = {0};
    int start = 40;
    // memcpy keeps the test itself from reading or writing an int through the unaligned address.
    std::memcpy(storage + 1, &start, sizeof start);
    int* unaligned = reinterpret_cast<int*>(storage + 1);
    SendOutcome o = SendOne(reader, unaligned);
    ASSERT_FALSE(o.err.IsError());
    EXPECT_FALSE(s->misaligned);
    // The retry sees what the failed call left behind.
    EXPECT_EQ(s->seen, (std::vector<int>{40, 50}));
    int after = 0;
    std::memcpy(&after, storage + 1, sizeof after);
    EXPECT_EQ(after, 60);
}

// The missing-sender check must come before any restart-point bookkeeping: nothing is printed and
// lastCheckpointClock stays 0.
TEST_F(ExtentSenderTest, NoSenderIsAnErrorThatUsesNoRestartPoint) {
    reader.sender = nullptr;
    delete sender;
    sender = nullptr;
    SendOutcome o = SendOne(reader, &checkpoint);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(o.err, EINVAL));
    EXPECT_EQ(o.err.Message(), "Sender interface hasn't been initialized yet.");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(reader.lastCheckpointClock, 0);
}

// ---- CheckJObStatus ----

const char* const kNotRunning =
    "Job [%llu] is NOT running ( %s ), will fail the REVU data transfer.This request could have been triggered by "
    "any old data set in dsm or user has suspended\\killed it.";

// The %llu takes the job id and the %s the state name; snprintf truncates anything past 512 bytes.
std::string NotRunningLine(unsigned long long id, const std::string& name) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kNotRunning, id, name.c_str());
    return buf;
}

// Result 1 (level 4) for states 1 and 2, 2 (level 2) for 5 and 7, and 0 (level -1) for the rest; a
// state without a name is shown as "Job state id=[n]". Each probe logs exactly two lines, the hub
// host first, both labelled with the function name and job id.
TEST(CheckJObStatus, StateTable) {
    TempHome home;
    const unsigned long long id = 4242;
    struct Row {
        int state;
        int result;
        int level;
        std::string line;
    } rows[] = {
        {1, 1, 4, "Job [4242] is [RUNNING]"},
        {2, 1, 4, "Job [4242] is [PENDING]"},
        {3, 0, -1, NotRunningLine(id, "WAITING")},
        {4, 0, -1, NotRunningLine(id, "COMPLETED")},
        {5, 2, 2, "Job [4242] is [SUSPENDED\\STOPPED] , need to pause the data transfer"},
        {6, 0, -1, NotRunningLine(id, "KILLPENDING")},
        {7, 2, 2, "Job [4242] is [SUSPENDED\\STOPPED] , need to pause the data transfer"},
        {8, 0, -1, NotRunningLine(id, "Job state id=[8]")},
        {10, 0, -1, NotRunningLine(id, "COMPLETEDFAIL")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.state);
        ASSERT_FALSE(JobStoreSetState(id, r.state).IsError());
        // A fresh capture for each row keeps only that probe's two lines.
        LogCapture log;
        EvDebug ev;
        EXPECT_EQ(CheckJObStatus(id, ev), r.result);
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[0].text, "HubServer Hostname=[localhost]");
        EXPECT_EQ(log.lines()[0].level, 0);
        EXPECT_EQ(log.lines()[1].text, r.line);
        EXPECT_EQ(log.lines()[1].level, r.level);
        for (const auto& l : log.lines()) {
            EXPECT_EQ(l.label, "CheckJObStatus");
            EXPECT_EQ(l.jobId, id);
        }
    }
}

// A job absent from the store reads as state 0 and is treated as not running.
TEST(CheckJObStatus, UnknownJobIsNotRunning) {
    TempHome home;
    LogCapture log;
    EvDebug ev;
    EXPECT_EQ(CheckJObStatus(99, ev), 0);
    EXPECT_EQ(log.LevelOf(NotRunningLine(99, "Job state id=[0]")), -1);
}

// sHUB_HOSTNAME in kRevuSection replaces the localhost default seen in the state table.
TEST(CheckJObStatus, HubHostNameFromTheRegistry) {
    TempHome home;
    ASSERT_FALSE(RegistrySet(kRevuSection, "sHUB_HOSTNAME", "hub.example").IsError());
    ASSERT_FALSE(JobStoreSetState(5, 1).IsError());
    LogCapture log;
    EvDebug ev;
    EXPECT_EQ(CheckJObStatus(5, ev), 1);
    EXPECT_EQ(log.LevelOf("HubServer Hostname=[hub.example]"), 0);
}

// Job id 0 returns 0 before logging or opening the store, so the jobs path under the home must not
// exist afterwards.
TEST(CheckJObStatus, JobIdZeroMakesNoQuery) {
    TempHome home;
    LogCapture log;
    EvDebug ev;
    EXPECT_EQ(CheckJObStatus(0, ev), 0);
    EXPECT_TRUE(log.lines().empty());
    struct stat st;
    EXPECT_NE(::stat((home / "jobs").c_str(), &st), 0) << "the job store was touched";
}

TEST(CheckJObStatus, UnusableStoreStopsTheJob) {
    TempHome home;
    // A plain file where the store's directory belongs makes the query object fail to initialize,
    // which counts as not running.
    WriteFileBytes(home / "jobs", "not a directory\n");
    LogCapture log;
    EvDebug ev;
    EXPECT_EQ(CheckJObStatus(17, ev), 0);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].text, "Error in initializing the jobQry object");
    EXPECT_EQ(log.lines()[1].level, -1);
}

// The same EvDebug is reused across probes, so each result must come from a fresh read of the
// store and not from an earlier answer.
TEST(CheckJObStatus, SeesAStateChangedByAnotherProcess) {
    TempHome home;
    const unsigned long long id = 31337;
    ASSERT_FALSE(JobStoreSetState(id, 1).IsError());
    EvDebug ev;
    EXPECT_EQ(CheckJObStatus(id, ev), 1);
    struct Row {
        int state;
        int result;
    } rows[] = {{5, 2}, {1, 1}, {7, 2}, {4, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.state);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit ends the child without running the test framework's exit handlers; its status
        // reports whether the store write worked.
        if (pid == 0) ::_exit(JobStoreSetState(id, r.state).IsError() ? 1 : 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(CheckJObStatus(id, ev), r.result);
    }
}

// ---- isPerfTestNeeded ----

TEST(IsPerfTestNeeded, FollowsTheMarkerFile) {
    const char* marker = "/tmp/REVUTestPerf.debug";
    struct stat st;
    // The marker path is fixed and shared, so an existing file is left alone rather than removed
    // by this test.
    if (::stat(marker, &st) == 0) GTEST_SKIP() << "the marker file exists already; not touching it";
    unsigned long long job = 12;
    {
        // Without the marker the check is off and logs nothing.
        LogCapture log;
        EXPECT_FALSE(isPerfTestNeeded(job));
        EXPECT_TRUE(log.lines().empty());
    }
    // Other suites may run at the same time: the marker exists only for
    // the one call.
    int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL fails if another process created the marker in the meantime; the test then skips
    // instead of taking over that file.
    if (fd < 0) GTEST_SKIP() << "cannot create the marker file";
    ::close(fd);
    LogCapture log;
    // The marker is unlinked straight after the call and before any expectation, so a failing
    // assertion cannot leave it behind for other suites.
    bool on = isPerfTestNeeded(job);
    ::unlink(marker);
    EXPECT_TRUE(on);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text,
              "Starting perf logging since file:[/tmp/REVUTestPerf.debug] is present, remove this file to stop "
              "perf logging");
    EXPECT_EQ(log.lines()[0].level, -1);
    // The perf line is tagged with the job id passed in.
    EXPECT_EQ(log.lines()[0].jobId, 12u);
}

}  // namespace
