// End-to-end tests of the host program: the built revu binary replicates
// real ext4 images (made with mkfs.ext4 and filled with debugfs) into a
// destination folder, and the results are checked with independent tools:
// e2fsck on the LUN, debugfs reading the files back, dumpe2fs for which
// blocks are used, and a byte comparison of the image before and after a
// change for which extents an incremental job must send.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/YMJobQuery.h"
#include "support/ExtImage.h"
#include "support/HostRun.h"
#include "support/HostFixture.h"
#include "support/TestHome.h"

namespace {

// Extent size in bytes used to read traces and compare images, so extent i covers bytes i*4096 up
// to (i+1)*4096-1.
const long long kExtent = 4096;

// Three runs against one destination: a full job, an incremental job after c.bin is added and
// b.bin removed, and a run with no change in between.
TEST_F(HostE2E, FullThenIncrementalSendsOnlyChangedExtents) {
    MakeImage(64 << 20);
    AddFile("a.bin", 3 << 20, 1);
    AddFile("b.bin", 700000, 2);
    // Taken before the first backup, so it lists exactly what the full job must send; the index is
    // the extent number and the value is true when dumpe2fs counts that block as used.
    std::vector<bool> usedBefore = UsedExtents();

    std::string trace1 = dir_ / "trace1";
    // The trace file records each extent the job sent; TraceExtents later reads it back as extent
    // numbers of kExtent bytes.
    RunResult full = Backup({"--test-trace", trace1});
    ASSERT_EQ(0, full.exitCode) << full.output;
    EXPECT_EQ("full", SummaryValue(full.output, "transfer"));
    ExpectDestinationMatches(Lun());
    // A full job sends exactly the used extents, as dumpe2fs counts them.
    std::set<long long> sent1;
    for (long long e : TraceExtents(trace1, kExtent)) sent1.insert(e);
    // Turns the used flags into a set of extent numbers, so that the comparison ignores send order
    // and a failure prints both sets.
    std::set<long long> used1;
    for (size_t i = 0; i < usedBefore.size(); ++i)
        if (usedBefore[i]) used1.insert(static_cast<long long>(i));
    EXPECT_EQ(used1, sent1);

    std::string before = dir_ / "before.img";
    // This copy is the baseline that DifferingExtents compares byte by byte with the changed
    // image, so it must be taken before AddFile and RemoveFile.
    ASSERT_TRUE(CopySparse(Img(), before));
    AddFile("c.bin", 200000, 3);
    RemoveFile("b.bin");
    std::vector<bool> usedAfter = UsedExtents();
    // May include extents that changed but are unused now, such as blocks released by b.bin; the
    // loop below skips those.
    std::set<long long> changed = DifferingExtents(before, Img(), kExtent);

    std::string trace2 = dir_ / "trace2";
    RunResult inc = Backup({"--test-trace", trace2});
    ASSERT_EQ(0, inc.exitCode) << inc.output;
    EXPECT_EQ("incremental", SummaryValue(inc.output, "transfer"));
    ExpectDestinationMatches(Lun());
    std::vector<long long> sent2 = TraceExtents(trace2, kExtent);
    // The count in the job summary must equal the number of trace entries.
    EXPECT_EQ(static_cast<long long>(sent2.size()), SummaryNumber(inc.output, "extents sent"));
    std::set<long long> sentSet(sent2.begin(), sent2.end());
    // The sizes match only if no extent number appears twice in the trace.
    EXPECT_EQ(sentSet.size(), sent2.size()) << "an extent was sent twice";
    // Everything used that changed went; nothing went that is unused now,
    // or that was used before and did not change.
    for (long long e : changed) {
        // A changed extent that is now free need not be sent.
        if (!usedAfter[static_cast<size_t>(e)]) continue;
        EXPECT_TRUE(sentSet.count(e)) << "changed extent " << e << " not sent";
    }
    for (long long e : sentSet) {
        ASSERT_LT(static_cast<size_t>(e), usedAfter.size());
        EXPECT_TRUE(usedAfter[static_cast<size_t>(e)]) << "unused extent " << e << " sent";
        // An extent that did not change may be sent only if it was unused before, for example a
        // block newly given to c.bin whose bytes happen to be the same.
        EXPECT_TRUE(changed.count(e) || !usedBefore[static_cast<size_t>(e)]) << "unchanged extent " << e << " sent";
    }
    // In 4 KiB extents, the full job sends at least 768 extents for a.bin and 171 for b.bin (939
    // in all), so a quarter is at least 234; c.bin needs about 49.
    EXPECT_LT(sent2.size(), sent1.size() / 4);

    // Nothing changed: nothing is sent.
    RunResult again = Backup();
    ASSERT_EQ(0, again.exitCode) << again.output;
    EXPECT_EQ(0, SummaryNumber(again.output, "extents sent"));

    // The job list must show at least one job in the COMPLETED state.
    std::string list = Revu({"job", "list"}).output;
    EXPECT_NE(std::string::npos, list.find("COMPLETED")) << list;
}

// Damages a copy of the LUN and checks that verify names the damaged extent and exits with 1.
TEST_F(HostE2E, VerifyReportsADifferenceAndFails) {
    MakeImage(32 << 20);
    AddFile("a.bin", 1 << 20, 7);
    RunResult full = Backup();
    ASSERT_EQ(0, full.exitCode) << full.output;
    // Damage one used extent of the LUN: inside a.bin's data.
    std::string lunCopy = dir_ / "lun.copy";
    ASSERT_TRUE(CopySparse(Lun(), lunCopy));
    // debugfs prints the block numbers of a.bin; strtoull reads the first one and stops at the
    // first non-digit.
    std::string blocks = DebugfsRead(Img(), "blocks /a.bin");
    unsigned long long firstBlock = std::strtoull(blocks.c_str(), nullptr, 10);
    // strtoull returns 0 when no digits are parsed, so this catches empty or error output.
    ASSERT_GT(firstBlock, 0u);
    // Three bytes at offset 100 of that block change one 4 KiB extent only, which gives "1 differ"
    // below; the offset equals the block number only with 4 KiB blocks.
    PatchFile(lunCopy, firstBlock * 4096 + 100, "XYZ");
    // --lun points verify at the damaged copy, so the real destination stays intact for the other
    // checks.
    RunResult v = Revu({"verify", "--source", Img(), "--lun", lunCopy, "--extent-size", "4096"});
    EXPECT_EQ(1, v.exitCode) << v.output;
    EXPECT_NE(std::string::npos, v.output.find("extent " + std::to_string(firstBlock) + " (bytes")) << v.output;
    EXPECT_NE(std::string::npos, v.output.find("1 differ")) << v.output;
}

// Turns the image change into a list of 64 KiB driver extents and checks that the incremental job
// sends only what that list covers.
TEST_F(HostE2E, DirtyListDrivesTheDriverVariant) {
    MakeImage(64 << 20);
    AddFile("a.bin", 2 << 20, 11);
    RunResult full = Backup();
    ASSERT_EQ(0, full.exitCode) << full.output;
    std::string before = dir_ / "before.img";
    ASSERT_TRUE(CopySparse(Img(), before));
    AddFile("b.bin", 300000, 12);

    // What a change-tracking driver with 64 KiB extents would report.
    const long long driverSize = 65536;
    std::set<long long> driverDirty;
    // Maps each differing 4 KiB extent to its 64 KiB driver extent: extent 35 gives 35*4096/65536
    // = 2, so one driver entry stands for 16 of ours.
    for (long long e : DifferingExtents(before, Img(), kExtent)) driverDirty.insert(e * kExtent / driverSize);
    std::string list = "# dirty extents\n";
    for (long long d : driverDirty) list += std::to_string(d) + "\n";
    list += std::to_string(*driverDirty.begin()) + "\n";  // a repeat is folded
    list += "99999999\n";                                 // beyond the volume: dropped
    WriteFileBytes(dir_ / "dirty.txt", list);

    std::string trace = dir_ / "trace";
    RunResult inc = Backup({"--dirty-list", dir_ / "dirty.txt", "--dirty-extent-size", std::to_string(driverSize),
                            "--test-trace", trace});
    ASSERT_EQ(0, inc.exitCode) << inc.output;
    // The summary must name the driver list as the reason for the incremental transfer.
    EXPECT_EQ("incremental (driver dirty-extent list)", SummaryValue(inc.output, "transfer"));
    ExpectDestinationMatches(Lun());
    for (long long e : TraceExtents(trace, kExtent)) {
        // Each driver entry covers its 16 extents and the first of the next.
        long long d = e * kExtent / driverSize;
        // Entry d covers extents 16d to 16d+15, and extent 16(d+1) is also allowed; for example,
        // e=48 gives d=3, and since 48%16 is 0, dirty entry 2 also covers it.
        bool covered = driverDirty.count(d) || (e % (driverSize / kExtent) == 0 && driverDirty.count(d - 1));
        EXPECT_TRUE(covered) << "extent " << e << " was sent but no dirty entry covers it";
    }
}

// Each malformed list or extent size must be refused with an error that names the problem.
TEST_F(HostE2E, DirtyListGarbageIsRefusedWithTheLine) {
    MakeImage(16 << 20);
    RunResult full = Backup();
    ASSERT_EQ(0, full.exitCode) << full.output;
    // Each case gives the list text, the value for --dirty-extent-size and a part of the expected
    // message.
    struct Case {
        const char* text;
        const char* size;
        const char* expect;
    } cases[] = {
        {"1\n2\nthree\n", "65536", "Line 3 of the dirty-extent list is not a driver extent number"},
        {"1\n-2\n", "65536", "Line 2 of the dirty-extent list is not a driver extent number"},
        {"99999999999999999999999\n", "65536", "Line 1 of the dirty-extent list is not a driver extent number"},
        {"1\n", "1536", "whole number of KiB"},
        {"1\n", "0", "whole number of KiB"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the list text of the case.
        SCOPED_TRACE(c.text);
        WriteFileBytes(dir_ / "dirty.txt", c.text);
        RunResult r = Backup({"--dirty-list", dir_ / "dirty.txt", "--dirty-extent-size", c.size});
        EXPECT_NE(0, r.exitCode);
        // Signal 0 means the refusal was a normal exit and not a crash.
        EXPECT_EQ(0, r.signal);
        EXPECT_NE(std::string::npos, r.output.find(c.expect)) << r.output;
    }
    // None of the refused runs may have changed the LUN.
    ExpectDestinationMatches(Lun());
}

// Writes the image as seed files, refuses a damaged copy, imports the good one and checks that the
// next backup is incremental.
TEST_F(HostE2E, OfflineSeedRoundTrip) {
    MakeImage(48 << 20);
    AddFile("a.bin", 3 << 20, 21);
    AddFile("b.bin", 123457, 22);
    std::string seeds = dir_ / "seeds";
    RunResult seed = Revu({"backup", "--source", Img(), "--offline-seed", seeds, "--volume", "/vol/data",
                           "--extent-size", "4096", "--quiet", "--test-seed-piece-bytes", std::to_string(8 << 20)});
    ASSERT_EQ(0, seed.exitCode) << seed.output;
    std::string manifest = SummaryValue(seed.output, "manifest");
    ASSERT_FALSE(manifest.empty()) << seed.output;
    EXPECT_EQ("6 of at most 8388608 bytes", SummaryValue(seed.output, "seed files"));

    // A damaged seed file is refused.
    std::string damaged = dir_ / "damaged";
    ASSERT_EQ(0, RunShell("cp -r '" + seeds + "' '" + damaged + "'"));
    // The first piece name is built from the manifest name: the folder part is dropped and the
    // file is looked up in the damaged copy.
    std::string piece = damaged + "/" + manifest.substr(manifest.rfind('/') + 1);
    // Removes ".manifest" and adds ".0000" to name the first piece.
    piece = piece.substr(0, piece.size() - std::string(".manifest").size()) + ".0000";
    // One byte changed at offset 2000 of the first piece.
    PatchFile(piece, 2000, "!");
    RunResult bad = Revu({"seed", "import", "--seed", damaged, "--dest", dir_ / "baddest"});
    EXPECT_EQ(1, bad.exitCode) << bad.output;
    EXPECT_NE(std::string::npos, bad.output.find("is damaged")) << bad.output;
    // A refused import must not leave a lun file in its destination.
    EXPECT_NE(0, ::access((dir_ / "baddest/lun").c_str(), F_OK));

    RunResult imp = Revu({"seed", "import", "--seed", seeds, "--dest", Dest()});
    ASSERT_EQ(0, imp.exitCode) << imp.output;
    ExpectDestinationMatches(Lun());

    // After the seed, a backup into the destination is incremental.
    std::string before = dir_ / "before.img";
    ASSERT_TRUE(CopySparse(Img(), before));
    AddFile("c.bin", 50000, 23);
    std::string trace = dir_ / "trace";
    // The same --volume as the seed run, so the job treats the imported data as its base and runs
    // incrementally.
    RunResult inc = Backup({"--volume", "/vol/data", "--test-trace", trace});
    ASSERT_EQ(0, inc.exitCode) << inc.output;
    EXPECT_EQ("incremental", SummaryValue(inc.output, "transfer"));
    std::set<long long> changed = DifferingExtents(before, Img(), kExtent);
    // Each sent extent must be one that changed after the seed; the count check below also bounds
    // the number sent.
    for (long long e : TraceExtents(trace, kExtent)) EXPECT_TRUE(changed.count(e)) << "extent " << e;
    EXPECT_LE(SummaryNumber(inc.output, "extents sent"), static_cast<long long>(changed.size()));
    ExpectDestinationMatches(Lun());
}

// Starts a backup held at its first extent (after the job's first poll);
// returns its pid once it is held there.
pid_t StartHeldBackup(const std::vector<std::string>& args, const std::string& stall, const std::string& out) {
    // An empty stall file holds the program; the tests later unlink it to let the job go on.
    WriteFileBytes(stall, "");
    std::vector<std::string> a = args;
    a.push_back("--test-stall-file");
    a.push_back(stall);
    pid_t pid = StartProgram(RevuBinary(), a, out);
    // The program creates stall+".waiting" when it is held, so WaitFor polls for that file, with
    // 60 as its limit.
    bool held = WaitFor([&] { return ::access((stall + ".waiting").c_str(), F_OK) == 0; }, 60);
    // EXPECT and not ASSERT, because the function must still return the pid; the output of the run
    // is shown on failure.
    EXPECT_TRUE(held) << ReadFileBytes(out);
    return pid;
}

// A fixture whose image has used extents past extent 25,000, where the job polls its state.
class HostJobControl : public HostE2E {
protected:
    void SetUp() override {
        HostE2E::SetUp();
        // If the base fixture skipped the test, no image is built.
        if (IsSkipped()) return;
        // More than 25,000 extents of 4 KiB, with block groups of 8192
        // blocks and their own metadata, so that extents past the job poll
        // at extent 25,000 are in use.
        MakeImage(128 << 20, "-b 4096 -g 8192 -O ^flex_bg");
        AddFile("a.bin", 1 << 20, 31);
        std::vector<bool> used = UsedExtents();
        long long late = 0;
        // Counts the used extents from 25,000 to the end of the volume.
        for (size_t i = 25000; i < used.size(); ++i) late += used[i] ? 1 : 0;
        ASSERT_GT(late, 0) << "the image has no used extent past the poll";
    }
    std::string LogPath() const { return home_ / "log/revu.log"; }
};

// Suspends a held job, checks that nothing is sent during two suspended polls, then resumes it to
// completion.
TEST_F(HostJobControl, SuspendPausesAndResumeContinues) {
    const std::string job = "4242";
    std::string trace = dir_ / "trace", out = dir_ / "out", stall = dir_ / "stall";
    pid_t pid = StartHeldBackup({"backup", "--source", Img(), "--dest", Dest(), "--quiet", "--extent-size", "4096",
                                 "--job-id", job, "--test-trace", trace},
                                stall, out);
    ASSERT_GT(pid, 0);
    // The suspend is sent while the job is still held, and the stall file is removed only
    // afterwards.
    RunResult s = Revu({"job", "suspend", job});
    ASSERT_EQ(0, s.exitCode) << s.output;
    ::unlink(stall.c_str());

    // The exact log text, including the space before the comma, that marks a suspended poll.
    const std::string paused = "Job [" + job + "] is in suspended state , pause the data transfer";
    ASSERT_TRUE(WaitFor([&] { return CountLines(LogPath(), paused) >= 1; }, 60)) << ReadFileBytes(out);
    // Number of extents sent at the first suspended poll, compared after the next poll.
    size_t atPause = TraceExtents(trace, kExtent).size();
    // At least one more 5 s suspended poll: nothing may go out meanwhile.
    ASSERT_TRUE(WaitFor([&] { return CountLines(LogPath(), paused) >= 2; }, 30));
    EXPECT_EQ(atPause, TraceExtents(trace, kExtent).size()) << "an extent was sent while the job was suspended";
    // Every extent sent so far lies below the poll at 25,000, so the job paused there and did not
    // go past it.
    for (long long e : TraceExtents(trace, kExtent)) EXPECT_LT(e, 25000) << "sent past the poll before pausing";

    RunResult r = Revu({"job", "resume", job});
    ASSERT_EQ(0, r.exitCode) << r.output;
    RunResult done = WaitProgram(pid, out);
    ASSERT_EQ(0, done.exitCode) << done.output;
    EXPECT_GT(TraceExtents(trace, kExtent).size(), atPause);
    ExpectDestinationMatches(Lun());
    // Skips the job id and one space, then takes 11 characters: for "4242", this starts at
    // position 5.
    EXPECT_EQ("4 COMPLETED", Revu({"job", "status", job}).output.substr(job.size() + 1, 11));
}

// Stops a held job, expects an exit of 1 with the not-running message and a failed status, then
// checks that the next backup completes the destination.
TEST_F(HostJobControl, StopEndsTheTransferWithTheNotRunningError) {
    const std::string job = "4343";
    std::string out = dir_ / "out", stall = dir_ / "stall";
    pid_t pid = StartHeldBackup({"backup", "--source", Img(), "--dest", Dest(), "--quiet", "--extent-size", "4096",
                                 "--job-id", job},
                                stall, out);
    ASSERT_GT(pid, 0);
    RunResult s = Revu({"job", "stop", job});
    ASSERT_EQ(0, s.exitCode) << s.output;
    ::unlink(stall.c_str());
    RunResult done = WaitProgram(pid, out);
    EXPECT_EQ(1, done.exitCode) << done.output;
    EXPECT_NE(std::string::npos, done.output.find("Job [" + job + "] is not running , stopping the data transfer"))
        << done.output;
    // A stopped job is recorded in the job store as COMPLETEDFAIL.
    EXPECT_NE(std::string::npos, Revu({"job", "status", job}).output.find("COMPLETEDFAIL"));

    // The next job finishes the destination.
    RunResult again = Revu({"backup", "--source", Img(), "--dest", Dest(), "--quiet"});
    ASSERT_EQ(0, again.exitCode) << again.output;
    ExpectDestinationMatches(Lun());
}

// Usage errors exit with 2 and refused actions with 1, each with a message that names the cause.
TEST_F(HostE2E, JobCommandsRefuseWhatTheyCannotDo) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* expect;
    } cases[] = {
        {{"job", "suspend", "99"}, 1, "no job 99 in the job store"},
        {{"job", "stop", "abc"}, 2, "not a job id: abc"},
        {{"job", "frobnicate", "1"}, 1, "no job 1"},
        {{"job"}, 2, "a job command is required"},
        {{"backup", "--dest", "x"}, 2, "--source is required"},
        {{"backup", "--source", "x"}, 2, "give either --dest or --offline-seed"},
        {{"backup", "--source", "x", "--dest", "y", "--extent-size", "3000"}, 2, "power of two"},
        {{"backup", "--source", "/nonexistent/img", "--dest", "y"}, 1, "can't use the source"},
        {{"nonsense"}, 2, "unknown command nonsense"},
    };
    for (const auto& c : cases) {
        // Labels failures with the first two arguments.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        RunResult r = Revu(c.args);
        EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.expect)) << r.output;
    }
    // Writes job 77 into the job store directly as completed, so suspend finds the job and refuses
    // it as not running.
    ASSERT_TRUE(JobStoreSetState(77, kJobCompleted).IsSuccess());
    RunResult r = Revu({"job", "suspend", "77"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("not running")) << r.output;
}

// A deleted LUN makes the next job a full one, and a lun file no job wrote is refused and left
// untouched.
TEST_F(HostE2E, MissingLunMeansFullAndForeignLunIsRefused) {
    MakeImage(16 << 20);
    AddFile("a.bin", 100000, 41);
    ASSERT_EQ(0, Backup().exitCode);
    // Without the LUN, the next job cannot build on earlier data.
    ASSERT_EQ(0, ::unlink(Lun().c_str()));
    RunResult r = Backup();
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ("full", SummaryValue(r.output, "transfer"));
    ExpectDestinationMatches(Lun());

    std::string other = dir_ / "other";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0750));
    WriteFileBytes(other + "/lun", "somebody's data");
    RunResult refused = Revu({"backup", "--source", Img(), "--dest", other, "--quiet"});
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.output.find("no REVU job wrote")) << refused.output;
    // The refused run did not overwrite the foreign file.
    EXPECT_EQ("somebody's data", ReadFileBytes(other + "/lun"));
}

// A second destination gets its own full transfer, and later runs stay incremental for each
// destination.
TEST_F(HostE2E, AnotherDestinationGetsAFullTransferOfItsOwn) {
    MakeImage(16 << 20);
    AddFile("a.bin", 500000, 51);
    ASSERT_EQ(0, Backup().exitCode);
    RunResult second = Revu({"backup", "--source", Img(), "--dest", dir_ / "dest2", "--quiet"});
    ASSERT_EQ(0, second.exitCode) << second.output;
    EXPECT_EQ("full", SummaryValue(second.output, "transfer"));
    ExpectDestinationMatches(dir_ / "dest2/lun");
    // Alternating between them stays incremental for both.
    AddFile("b.bin", 10000, 52);
    RunResult one = Backup();
    RunResult two = Revu({"backup", "--source", Img(), "--dest", dir_ / "dest2", "--quiet"});
    // Each destination keeps its own state, so alternating between them does not force a full
    // transfer.
    EXPECT_EQ("incremental", SummaryValue(one.output, "transfer"));
    EXPECT_EQ("incremental", SummaryValue(two.output, "transfer"));
    ExpectDestinationMatches(Lun());
    ExpectDestinationMatches(dir_ / "dest2/lun");
}

// Overwrites the image with a 3 MiB pattern that is no file system, so the whole file is copied
// and the LUN must equal it byte for byte.
TEST_F(HostE2E, UnrecognisedFileSystemIsSentWhole) {
    std::string img = Img();
    WritePatternFile(img, 3 << 20, 61);
    RunResult r = Backup();
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("no file system was recognised")) << r.output;
    EXPECT_EQ(ReadFileBytes(img), ReadFileBytes(Lun()));
}

TEST_F(HostE2E, LabelImageIsReadByPartitionTools) {
    if (!HaveProgram("sfdisk")) GTEST_SKIP() << "sfdisk is missing";
    std::string out = dir_ / "label.img";
    // 1ULL << 30 is 1073741824 bytes.
    RunResult r = Revu({"label", "--size", std::to_string(1ULL << 30), "--out", out});
    ASSERT_EQ(0, r.exitCode) << r.output;
    // 1 GiB of 512-byte blocks: the partition starts at byte 32768 (block 64).
    std::string dump;
    FILE* p = popen(("sfdisk --dump '" + out + "' 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) dump.append(buf, n);
    EXPECT_EQ(0, pclose(p)) << dump;
    EXPECT_NE(std::string::npos, dump.find("label: gpt")) << dump;
    // 2097152 blocks of 512 bytes is 1 GiB.
    EXPECT_NE(std::string::npos, dump.find("start=          64, size=     2097152")) << dump;
    // A size of 1000 is refused as a usage error.
    RunResult bad = Revu({"label", "--size", "1000", "--out", out});
    EXPECT_EQ(2, bad.exitCode) << bad.output;
}

// Runs checksum compare before and after a change, then checks the database files written by
// checksum create and checksum file.
TEST_F(HostE2E, ChecksumToolsRunOnABackedUpVolume) {
    MakeImage(16 << 20);
    AddFile("a.bin", 400000, 71);
    ASSERT_EQ(0, Backup().exitCode);
    RunResult same = Revu({"checksum", "compare", "--source", Img(), "--dest", Dest()});
    ASSERT_EQ(0, same.exitCode) << same.output;
    // An unchanged volume must report no changed extents.
    EXPECT_EQ(std::string::npos, same.output.find("Change detected")) << same.output;
    AddFile("b.bin", 5000, 72);
    RunResult changed = Revu({"checksum", "compare", "--source", Img(), "--dest", Dest()});
    ASSERT_EQ(0, changed.exitCode) << changed.output;
    EXPECT_NE(std::string::npos, changed.output.find("Change detected for the following extents:")) << changed.output;

    RunResult create = Revu({"checksum", "create", "--source", Img(), "--name", "myvol"});
    ASSERT_EQ(0, create.exitCode) << create.output;
    std::string db = home_ / "tmp/REVUChecksumCompare/LiveVolume/volmyvol.db";
    // The length argument keeps all 8 bytes, including the non-text byte.
    EXPECT_EQ(std::string("REVUDB\n\xEA", 8), ReadFileBytes(db).substr(0, 8));
    // 16 MiB in 4 KiB extents: a 20-byte header and 4096 records of 24 bytes.
    EXPECT_EQ(20u + 4096u * 24u, ReadFileBytes(db).size());

    RunResult file = Revu({"checksum", "file", "--file", Img()});
    ASSERT_EQ(0, file.exitCode) << file.output;
    // The same image gives a file of the same size under CorruptSnap.
    EXPECT_EQ(20u + 4096u * 24u, ReadFileBytes(home_ / "tmp/REVUChecksumCompare/CorruptSnap/voltest.db").size());
}

}  // namespace

namespace {

// A block device source (the normal case: an LVM snapshot), here a loop
// device over the image, read-only.
TEST_F(HostE2E, BlockDeviceSource) {
    MakeImage(32 << 20);
    AddFile("a.bin", 1 << 20, 81);
    // Opens a read-only loop device over the image.
    LoopDevice loop(Img(), true);
    // Without a loop device, the test is skipped.
    if (!loop.ok()) GTEST_SKIP() << "no loop device (needs root)";
    RunResult full = Revu({"backup", "--source", loop.device(), "--volume", "/dev/vg0/data", "--dest", Dest(),
                           "--quiet", "--extent-size", "4096"});
    ASSERT_EQ(0, full.exitCode) << full.output;
    EXPECT_EQ("full", SummaryValue(full.output, "transfer"));
    // Verify compares the block device with the destination and exits with 0 when they match.
    RunResult v = Revu({"verify", "--source", loop.device(), "--dest", Dest(), "--extent-size", "4096"});
    EXPECT_EQ(0, v.exitCode) << v.output;
    ExpectDestinationMatches(Lun());
    RunResult inc = Revu({"backup", "--source", loop.device(), "--volume", "/dev/vg0/data", "--dest", Dest(),
                          "--quiet"});
    ASSERT_EQ(0, inc.exitCode) << inc.output;
    EXPECT_EQ("incremental", SummaryValue(inc.output, "transfer"));
    // The image has not changed, so the incremental job sends no extents.
    EXPECT_EQ(0, SummaryNumber(inc.output, "extents sent"));
}

}  // namespace
