// The job manager's store: one file per job holding its state number,
// replaced atomically so that other processes can suspend, resume or stop
// a job while a transfer polls it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "platform/PlatformInfo.h"
#include "platform/Registry.h"
#include "platform/YMJobQuery.h"
#include "support/TestHome.h"

namespace {

// Names in dir other than "." and ".."; a directory that cannot be opened gives an empty set.
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    ::closedir(d);
    return out;
}

// -100 marks a failed init, apart from any status GetJobStatus can return.
int StatusOf(unsigned long long id) {
    YMJobQuery q;
    q.setPlatformType(4);
    if (!q.init("localhost")) return -100;
    return q.GetJobStatus(id);
}

TEST(JobStore, OneFilePerJobHoldingItsStateNumber) {
    TempHome home;
    ASSERT_FALSE(JobStoreSetState(12, 5).IsError());
    ASSERT_FALSE(JobStoreSetState(3, 1).IsError());
    // Each job's file holds its state as decimal text with a newline.
    EXPECT_EQ(ReadFileBytes(home / "jobs/12.state"), "5\n");
    EXPECT_EQ(ReadFileBytes(home / "jobs/3.state"), "1\n");
    // Nothing but the two state files: no temporary file is left behind.
    EXPECT_EQ(Entries(home / "jobs"), (std::set<std::string>{"12.state", "3.state"}));
    std::vector<std::pair<unsigned long long, int>> jobs;
    ASSERT_FALSE(JobStoreList(jobs).IsError());
    // The list comes back in job id order, not in the order the jobs were written.
    EXPECT_EQ(jobs, (std::vector<std::pair<unsigned long long, int>>{{3, 1}, {12, 5}}));
    ASSERT_FALSE(JobStoreSetState(12, 7).IsError());
    // A later write replaces the state; after removal the query answers 0.
    EXPECT_EQ(StatusOf(12), 7);
    ASSERT_FALSE(JobStoreRemove(12).IsError());
    EXPECT_EQ(StatusOf(12), 0);
    EXPECT_FALSE(JobStoreRemove(12).IsError()) << "removing an absent job is not an error";
}

TEST(JobStore, RefusesJobZeroAndStatesItCannotReadBack) {
    TempHome home;
    // States -1 and 1001 are refused with EINVAL, as is job id 0.
    for (int state : {-1, 1001}) {
        SCOPED_TRACE(state);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(JobStoreSetState(8, state), EINVAL));
    }
    EXPECT_TRUE(FXErrorUtil::IsErrNo(JobStoreSetState(0, 1), EINVAL));
}

TEST(JobStore, HandWrittenFilesAreRead) {
    TempHome home;
    ASSERT_TRUE(PlatformMakeDirs(home / "jobs"));
    struct Row {
        const char* bytes;
        int status;  // what GetJobStatus returns
        bool corrupt;
    } rows[] = {
        {"1\n", 1, false},  {"10", 10, false},   {"5\n", 5, false}, {"", 0, true},
        {"x\n", 0, true},   {"1 2\n", 0, true},  {"-3\n", 0, true}, {"99999999999999999999\n", 0, true},
        {"7\nrest", 7, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bytes);
        WriteFileBytes(home / "jobs/40.state", r.bytes);
        YMJobQuery q;
        ASSERT_TRUE(q.init("localhost"));
        EXPECT_EQ(q.GetJobStatus(40), r.status);
        if (r.corrupt) {
            EXPECT_NE(std::string(q.getLastError()).find("is corrupt"), std::string::npos);
        }
    }
}

TEST(JobStore, ANonRegularFileNeitherHangsNorCounts) {
    TempHome home;
    ASSERT_TRUE(PlatformMakeDirs(home / "jobs"));
    std::string fifo = home / "jobs/41.state";
    // A FIFO in place of the state file: the query must answer 0 with "not a regular file" instead
    // of waiting on it; a directory also answers 0.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    YMJobQuery q;
    ASSERT_TRUE(q.init("localhost"));
    EXPECT_EQ(q.GetJobStatus(41), 0);
    EXPECT_NE(std::string(q.getLastError()).find("not a regular file"), std::string::npos) << q.getLastError();
    ASSERT_EQ(::mkdir((home / "jobs/42.state").c_str(), 0700), 0);
    EXPECT_EQ(q.GetJobStatus(42), 0);
}

TEST(JobStore, UnknownJobIsStateZeroWithAReason) {
    TempHome home;
    YMJobQuery q;
    ASSERT_TRUE(q.init("localhost"));
    EXPECT_EQ(q.GetJobStatus(555), 0);
    EXPECT_EQ(std::string(q.getLastError()), "job 555 is not in the job store");
}

TEST(JobStore, InitFailsWhenTheStoreCannotBeUsed) {
    TempHome home;
    // A plain file where the jobs directory belongs makes init fail; afterwards queries answer 0
    // and writes fail.
    WriteFileBytes(home / "jobs", "a file where the store should be");
    YMJobQuery q;
    q.setPlatformType(4);
    EXPECT_FALSE(q.init("localhost"));
    EXPECT_NE(std::string(q.getLastError()).find("cannot be created"), std::string::npos) << q.getLastError();
    EXPECT_EQ(q.GetJobStatus(1), 0);
    EXPECT_TRUE(JobStoreSetState(1, 1).IsError());
}

TEST(JobStore, QueryBeforeInitAnswersNothing) {
    TempHome home;
    ASSERT_FALSE(JobStoreSetState(9, 1).IsError());
    YMJobQuery q;
    // Without init the query answers 0 even though the job's file exists.
    EXPECT_EQ(q.GetJobStatus(9), 0);
    EXPECT_EQ(std::string(q.getLastError()), "job query not initialised");
}

TEST(JobStore, NewJobIdsAreNeverZeroAndNeverTaken) {
    TempHome home;
    unsigned long long a = JobStoreNewJobId();
    EXPECT_NE(a, 0u);
    ASSERT_FALSE(JobStoreSetState(a, 1).IsError());
    unsigned long long b = JobStoreNewJobId();
    EXPECT_NE(b, a);
    EXPECT_NE(b, 0u);
}

TEST(JobStore, StateNames) {
    struct Row {
        int state;
        const char* name;
    } rows[] = {{1, "RUNNING"},   {2, "PENDING"},     {3, "WAITING"},       {4, "COMPLETED"}, {5, "SUSPENDED"},
                {6, "KILLPENDING"}, {7, "STOPPED"}, {10, "COMPLETEDFAIL"}, {8, "UNKNOWN"},   {0, "UNKNOWN"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.state);
        EXPECT_STREQ(JobStateName(r.state), r.name);
    }
}

TEST(JobStore, HubHostName) {
    TempHome home;
    YMPlatformInfo info;
    char buf[1024];
    std::memset(buf, 0, sizeof buf);
    // 1023 leaves the buffer's last byte zero, so the name stays terminated; with nothing
    // configured the name is localhost.
    EXPECT_NE(info.getHubClientHSHostName(buf, 1023), 0);
    EXPECT_STREQ(buf, "localhost");
    ASSERT_FALSE(RegistrySet(kRevuSection, "sHUB_HOSTNAME", "hub-7.example").IsError());
    std::memset(buf, 0, sizeof buf);
    EXPECT_NE(info.getHubClientHSHostName(buf, 1023), 0);
    EXPECT_STREQ(buf, "hub-7.example");
    // A buffer too small is refused rather than cut or overrun.
    char small[8];
    std::memset(small, 'z', sizeof small);
    // The 8-byte buffer is left untouched and a null buffer is refused.
    EXPECT_EQ(info.getHubClientHSHostName(small, sizeof small), 0);
    EXPECT_EQ(small[0], 'z');
    EXPECT_EQ(info.getHubClientHSHostName(nullptr, 100), 0);
}

// Writers in other processes replace the state while this one polls: every
// read sees one whole state that some writer wrote, never a torn or
// missing file.
TEST(JobStore, ConcurrentWritersNeverTearAState) {
    TempHome home;
    const unsigned long long id = 777;
    ASSERT_FALSE(JobStoreSetState(id, 1).IsError());
    const int kWriters = 3;
    const int kRounds = 300;
    pid_t pids[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        pids[w] = ::fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            int bad = 0;
            // Each child writes 300 times, alternating 5 and 10 in a phase that depends on w, then
            // leaves with _exit so it runs none of the parent's exit handlers.
            for (int i = 0; i < kRounds; ++i)
                if (JobStoreSetState(id, (i + w) % 2 ? 5 : 10).IsError()) ++bad;
            ::_exit(bad ? 1 : 0);
        }
    }
    int reads = 0;
    int badReads = 0;
    for (;;) {
        int state = 0;
        bool found = false;
        CTuError err = JobStoreGetState(id, &state, &found);
        ++reads;
        // Any error, a missing file or a value no writer wrote counts as a torn read.
        if (err.IsError() || !found || (state != 1 && state != 5 && state != 10)) ++badReads;
        int done = 0;
        for (int w = 0; w < kWriters; ++w) {
            int status = 0;
            // A slot set to 0 has been reaped already; it is counted as done and never waited on
            // twice.
            if (pids[w] == 0 || ::waitpid(pids[w], &status, WNOHANG) == pids[w]) {
                if (pids[w] != 0) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                }
                pids[w] = 0;
                ++done;
            }
        }
        if (done == kWriters) break;
    }
    EXPECT_EQ(badReads, 0) << "of " << reads << " reads";
    // After all writers finish, only the state file remains: no temporary file is left behind.
    EXPECT_EQ(Entries(home / "jobs"), (std::set<std::string>{"777.state"}));
}

}  // namespace
