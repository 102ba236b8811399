// The upload of a job's checksum databases, and the directory-change sender
// under it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/CTuFile.h"
#include "platform/DirChange.h"
#include "platform/TuSys.h"
#include "revu/REVUReader.h"
#include "support/TestHome.h"

namespace {

// Builds deterministic filler of the given length. The seed sets the starting state, and each byte
// advances the state once and keeps bits 16 to 23 of it. So the same (bytes, seed) pair always
// gives the same string, and the tests can check a copy byte for byte against a fresh call.
std::string Pattern(size_t bytes, unsigned seed) {
    std::string s(bytes, '\0');
    unsigned x = seed * 2654435761u + 7;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Names in a folder, hidden ones included, sorted.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    // The error output is discarded, so a folder that does not exist yields an empty list, as does
    // a failed popen. The tests rely on this to assert that nothing was left behind. ls prints the
    // names already sorted.
    FILE* p = popen(("ls -A '" + dir + "' 2>/dev/null").c_str(), "r");
    if (!p) return names;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        // fgets keeps the newline that ls ends each name with, so it is stripped before storing.
        if (!s.empty() && s.back() == '\n') s.pop_back();
        names.push_back(s);
    }
    pclose(p);
    return names;
}

// Resolves a descriptor to its path through the /proc/self/fd link. readlink does not add a
// terminator, so the returned length n builds the string. A failed lookup gives an empty string,
// which never matches ".uploading", so that write passes through unchanged.
std::string FdPath(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::string(path, static_cast<size_t>(n));
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Write failures (no space left) on the sender's temporary copies, for
// writes that start at or after a file offset.
struct FullDisk {
    // A positive value counts down once per failed write, and at zero every write passes again.
    static int failuresLeft;  // -1: every such write fails
    static int writes;        // writes to a temporary copy so far
    // Only writes whose current offset is at or past this value are failed, so earlier parts of a
    // copy still land.
    static long long failFrom;
    // Stands in for the write entry of the TuSys table and forwards everything else to the real
    // call. A failed write does not move the offset, so a copy stalls at the first write past
    // failFrom.
    static ssize_t Write(int fd, const void* buf, size_t n) {
        if (EndsWith(FdPath(fd), ".uploading")) {
            ++writes;
            if (TuRealSys().lseek(fd, 0, SEEK_CUR) >= failFrom && failuresLeft != 0) {
                if (failuresLeft > 0) --failuresLeft;
                errno = ENOSPC;
                return -1;
            }
        }
        return TuRealSys().write(fd, buf, n);
    }
    // The fields are static and outlive each test, so every test that installs Write resets them
    // first.
    static void Reset(int failures, long long from) {
        failuresLeft = failures;
        writes = 0;
        failFrom = from;
    }
};
int FullDisk::failuresLeft = 0;
int FullDisk::writes = 0;
long long FullDisk::failFrom = 0;

// Calls the sender with the arguments the front end uses, some replaced.
struct Call {
    // With this token, files land in home/JobResults/uploads/job_5_0_0, the folder the tests below
    // list.
    const char* token = "job_5_0_0";
    const char* subFolder = nullptr;
    bool removeSources = false;
    bool skipMissing = false;
    bool replaceExisting = true;
    DirChangeQuitChecker quit = nullptr;
    bool dryRun = false;
    int timeoutSeconds = 240;
    int retries = 2;
    int changeKind = 1;
    unsigned long long maxFileBytes = 0;
    bool verify = false;
    std::vector<std::string>* stored = nullptr;

    // Passes fixed hub cell 12, app 7, host "host1" and separator '/'. The result is either the
    // number of files stored (the tests see 0, 1 and 2) or one of the kDirChange codes.
    int Run(const std::vector<std::string>* files) const {
        return sendDirChange(12, 7, changeKind, token, "host1", subFolder, '/', removeSources, skipMissing,
                             replaceExisting, true, quit, dryRun, timeoutSeconds, retries, files, stored,
                             maxFileBytes, verify);
    }
};

// Each test gets a fresh home, where uploads land, and a separate source folder. SetUp gives the
// reader job 1201, hub cell 12, app type 29, and a request with app_id 7; these values reappear in
// the job folder name and the log line.
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        reader.jobId = 1201;
        reader.hubCellId = 12;
        reader.appTypeId = 29;
        reader.SetBackUpRequest(
            "source_volume=/dev/vg0/data\nsnapshot=/dev/vg0/snap\nfiler=filer1\njob_id=1201\napp_id=7\n");
        a = dir / "REVU_3_29_7_data.db";
        b = dir / "REVU_3_29_7_logs.db";
        WriteFileBytes(a, Pattern(3u << 20, 1));  // more than one copy chunk
        // The small file fits in a single write, unlike a.
        WriteFileBytes(b, Pattern(1000, 2));
    }
    // The reader's token is job_<jobId>_0_0, the format the JobToken test checks.
    std::string JobFolder() const { return home / "JobResults/uploads/job_1201_0_0"; }

    TempHome home;
    TempDir dir;
    REVUReader reader;
    std::string a, b;
};

TEST_F(UploadTest, StoresTheFilesWithTheJob) {
    std::vector<std::string> files = {a, b};
    const std::vector<std::string> before = files;
    LogCapture log;
    CTuError err = reader.UploadREVUDBFiles(files);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // The list is passed by reference but must come back unchanged.
    EXPECT_EQ(files, before);
    EXPECT_EQ(Listing(JobFolder()), (std::vector<std::string>{"REVU_3_29_7_data.db", "REVU_3_29_7_logs.db"}));
    EXPECT_EQ(ReadFileBytes(JobFolder() + "/REVU_3_29_7_data.db"), Pattern(3u << 20, 1));
    EXPECT_EQ(ReadFileBytes(JobFolder() + "/REVU_3_29_7_logs.db"), Pattern(1000, 2));
    EXPECT_EQ(ReadFileBytes(a), Pattern(3u << 20, 1));  // the sources stay

    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // The expected line starts with a space and carries the job token, hub cell, local host name,
    // app type and app id.
    std::string line = std::string(" created fake jobToken 'job_1201_0_0',hubcellid=12,hostname=") + host +
                       ",apptypeid=29,appid=7";
    int at = log.IndexOf(line);
    ASSERT_GE(at, 0);
    EXPECT_EQ(log.lines()[at].level, EvDebug::kNoLevel);
    EXPECT_EQ(log.lines()[at].label, "REVUReader::UploadREVUDBFiles");
    EXPECT_EQ(log.lines()[at].jobId, 1201u);
}

TEST_F(UploadTest, SenderResultsBecomeTheStepsOutcome) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        bool blockDestination;
        int errNo;  // 0: success
        const char* text;
    };
    // The empty list runs against a blocked destination to show nothing is attempted without
    // files. A missing source yields -1, and an uncreatable folder yields -2 with " (fail job)" in
    // its text.
    const Case cases[] = {
        {"empty list", {}, true, 0, ""},
        {"missing file", {a, dir / "gone.db"}, false, -1, "Error during initialize sendDirChange []."},
        {"unwritable destination", {a}, true, -2, "Error during initialize sendDirChange [ (fail job)]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A home per case keeps one case's blocking file from affecting the next.
        TempHome caseHome;
        if (c.blockDestination) {
            // A file where the uploads folder belongs: nothing can be made
            // under it, not even by root.
            ASSERT_EQ(RunShell("mkdir -p '" + caseHome.path() + "/JobResults'"), 0);
            WriteFileBytes(caseHome / "JobResults/uploads", "not a folder");
        }
        std::vector<std::string> files = c.files;
        LogCapture log;
        CTuError err = reader.UploadREVUDBFiles(files);
        EXPECT_EQ(files, c.files);
        if (c.errNo == 0) {
            EXPECT_FALSE(err.IsError()) << err.AsString();
            // The blocking file is untouched, so with no files the step did not try to make the
            // uploads folder.
            EXPECT_EQ(ReadFileBytes(caseHome / "JobResults/uploads"), "not a folder");
            continue;
        }
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(err.ErrNo(), c.errNo);
        EXPECT_EQ(err.Message(), c.text);
        ASSERT_EQ(err.Frames().size(), 1u);  // no " " frame in this step
        // The error text must not appear in the captured log at any level.
        EXPECT_EQ(log.LevelOf(c.text), -1);
    }
}

TEST_F(UploadTest, MissingFileDoesNotStopTheOthers) {
    std::vector<std::string> files = {dir / "gone.db", b};
    // The missing first file does not stop the second from being copied, but the overall result is
    // a source failure. With skipMissing, the same list returns 1, the count actually stored.
    EXPECT_EQ(Call().Run(&files), kDirChangeSourceFailed);
    EXPECT_EQ(Listing(home / "JobResults/uploads/job_5_0_0"), (std::vector<std::string>{"REVU_3_29_7_logs.db"}));
    Call skipping;
    skipping.skipMissing = true;
    EXPECT_EQ(skipping.Run(&files), 1);
}

TEST_F(UploadTest, UnreadableSourcesFail) {
    std::string big = dir / "big.db";
    WriteFileBytes(big, std::string(5000, 'x'));
    struct Case {
        const char* what;
        std::string path;
        unsigned long long maxBytes;
    };
    // The size limit is inclusive: 5000 bytes fail at 4999 and pass at 5000 below. A limit of 0
    // means no limit, as the 3 MiB copies elsewhere show.
    const Case cases[] = {
        {"a folder", dir.path(), 0},
        {"a path ending in a separator", dir.path() + "/", 0},
        {"larger than allowed", big, 4999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Call call;
        call.maxFileBytes = c.maxBytes;
        std::vector<std::string> files = {c.path};
        EXPECT_EQ(call.Run(&files), kDirChangeSourceFailed);
    }
    Call call;
    call.maxFileBytes = 5000;
    std::vector<std::string> files = {big};
    EXPECT_EQ(call.Run(&files), 1);
}

TEST_F(UploadTest, FullDiskFailsTheJobAndLeavesNoHalfCopy) {
    std::vector<std::string> files = {a};
    TuSysOverride seam;
    // Only write is replaced; FullDisk itself calls the real lseek and write.
    TuSys().write = &FullDisk::Write;
    // With -1, every write starting at 1 MiB or later fails, so no attempt can finish.
    FullDisk::Reset(-1, 1 << 20);  // the first megabyte goes, the rest never does
    std::string folder = home / "JobResults/uploads/job_5_0_0";
    EXPECT_EQ(Call().Run(&files), kDirChangeDestFailed);
    // Each attempt makes one passing write below 1 MiB and one failing one. With retries = 2, that
    // is three attempts, so 2 * 3 counted writes.
    EXPECT_EQ(FullDisk::writes, 2 * 3);  // first attempt and two retries
    // Empty means the temporary ".uploading" copy was removed and no final file was made.
    EXPECT_EQ(Listing(folder), std::vector<std::string>{});
}

TEST_F(UploadTest, PassingFailureIsRetried) {
    std::vector<std::string> files = {a, b};
    TuSysOverride seam;
    TuSys().write = &FullDisk::Write;
    // Exactly one write past 1 MiB fails, so only the first attempt at a fails and a retry
    // completes it. Verification is on, and the stored bytes must still match.
    FullDisk::Reset(1, 1 << 20);
    Call call;
    call.verify = true;
    EXPECT_EQ(call.Run(&files), 2);
    EXPECT_EQ(ReadFileBytes(home / "JobResults/uploads/job_5_0_0/REVU_3_29_7_data.db"), Pattern(3u << 20, 1));
    Call noRetry;
    noRetry.retries = 0;
    // From offset 0, the very first write fails, and with no retries the job fails.
    FullDisk::Reset(1, 0);
    EXPECT_EQ(noRetry.Run(&files), kDirChangeDestFailed);
}

TEST_F(UploadTest, UnusableArgumentsFailTheJob) {
    std::vector<std::string> files = {b};
    struct Case {
        const char* what;
        const char* token;
        const char* subFolder;
        int changeKind;
        bool noList;
    };
    const Case cases[] = {
        {"no token", nullptr, nullptr, 1, false},
        {"empty token", "", nullptr, 1, false},
        {"token with a slash", "../../x", nullptr, 1, false},
        {"dot token", "..", nullptr, 1, false},
        {"sub folder climbing out", "job_5_0_0", "a/../..", 1, false},
        {"absolute sub folder", "job_5_0_0", "/etc", 1, false},
        {"unknown change kind", "job_5_0_0", nullptr, 2, false},
        {"no file list", "job_5_0_0", nullptr, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Call call;
        call.token = c.token;
        call.subFolder = c.subFolder;
        call.changeKind = c.changeKind;
        EXPECT_EQ(call.Run(c.noList ? nullptr : &files), kDirChangeBadArgs);
    }
    // No case created even JobResults, so the arguments are checked before any folder is made.
    EXPECT_FALSE(CTuPath::Exists(home / "JobResults"));
}

bool AlwaysQuit() { return true; }
time_t g_now = 1000;
// Each call moves the clock 100 s forward. g_now is never reset, so only the gaps between calls
// matter.
time_t Clock(time_t* t) {
    g_now += 100;
    if (t) *t = g_now;
    return g_now;
}

TEST_F(UploadTest, OptionsDoWhatTheySay) {
    std::vector<std::string> files = {a, b};
    std::string folder = home / "JobResults/uploads/job_5_0_0";
    {
        SCOPED_TRACE("dry run");
        Call call;
        call.dryRun = true;
        // A dry run reports both files as stored but creates nothing.
        EXPECT_EQ(call.Run(&files), 2);
        EXPECT_FALSE(CTuPath::Exists(folder));
    }
    {
        SCOPED_TRACE("quit checker");
        Call call;
        call.quit = &AlwaysQuit;
        // A checker that asks to quit stops the job before the folder is made, and this counts as
        // a source failure.
        EXPECT_EQ(call.Run(&files), kDirChangeSourceFailed);
        EXPECT_FALSE(CTuPath::Exists(folder));
    }
    {
        SCOPED_TRACE("time budget");
        TuSysOverride seam;
        TuSys().time = &Clock;
        Call call;
        call.timeoutSeconds = 150;  // the second file comes 200 s after the start
        EXPECT_EQ(call.Run(&files), kDirChangeSourceFailed);
        // The first file was copied within the budget; the second was refused.
        EXPECT_EQ(Listing(folder), (std::vector<std::string>{"REVU_3_29_7_data.db"}));
    }
    {
        SCOPED_TRACE("sub folder and stored paths");
        std::vector<std::string> stored;
        Call call;
        call.subFolder = "vol/dbs";
        call.stored = &stored;
        EXPECT_EQ(call.Run(&files), 2);
        // Stored paths are full destination paths under the sub folder, in input order.
        EXPECT_EQ(stored, (std::vector<std::string>{folder + "/vol/dbs/REVU_3_29_7_data.db",
                                                    folder + "/vol/dbs/REVU_3_29_7_logs.db"}));
    }
    {
        SCOPED_TRACE("keep what is stored");
        WriteFileBytes(folder + "/REVU_3_29_7_logs.db", "older");
        Call call;
        call.replaceExisting = false;
        std::vector<std::string> one = {b};
        // With replacing off, the file already there is kept and nothing counts as stored.
        EXPECT_EQ(call.Run(&one), 0);
        EXPECT_EQ(ReadFileBytes(folder + "/REVU_3_29_7_logs.db"), "older");
        call.replaceExisting = true;
        EXPECT_EQ(call.Run(&one), 1);
        EXPECT_EQ(ReadFileBytes(folder + "/REVU_3_29_7_logs.db"), Pattern(1000, 2));
    }
    {
        SCOPED_TRACE("remove the sources");
        Call call;
        call.removeSources = true;
        // This runs last because it deletes a and b, which the earlier scopes still copy.
        EXPECT_EQ(call.Run(&files), 2);
        EXPECT_FALSE(CTuPath::Exists(a));
        EXPECT_FALSE(CTuPath::Exists(b));
        EXPECT_EQ(ReadFileBytes(folder + "/REVU_3_29_7_data.db"), Pattern(3u << 20, 1));
    }
}

TEST(JobToken, NamesTheJobAndBothNumbers) {
    EXPECT_EQ(constructJobToken(1201, 0, 0), "job_1201_0_0");
    // A negative job id keeps its sign, and the largest 32-bit unsigned value is printed in full.
    EXPECT_EQ(constructJobToken(-5, 1, 4294967295UL), "job_-5_1_4294967295");
}

}  // namespace
