// An incremental transfer decides the same at every log level. Below level
// 4 the sync looks records up without building the lookup's error (its
// text is only logged at level 4); at level 4 and up it builds and logs it.
// Two identical ext4 volumes go through the same jobs, one at level 7 and
// one at level 3: the extents sent, the counters and the checksum
// databases must be the same, and the expected extents (byte diff of the
// images, bitmaps of the volume reader) are sent.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "platform/EvDebug.h"
#include "platform/Registry.h"
#include "platform/YMJobQuery.h"
#include "revu/REVUTransferStats.h"
#include "revu/REVUVolumeReader.h"
#include "support/FakeHost.h"
#include "support/Images.h"
#include "support/TestHome.h"

namespace {

const unsigned long long kJob = 5151;
const long long kExtent = 65536;

struct Job {
    CTuError err;
    REVUTransferStats stats;
    std::set<long long> sent;
    std::string dbPath;
    std::vector<std::string> log;
};

Job RunJob(const std::string& image, const std::string& lun, int checkpoint, int logLevel) {
    Job job;
    LogCapture capture(logLevel);
    std::unique_ptr<REVUVolumeReader> reader(REVUVolumeReader::getVolumeReader(0));
    reader->setInitCheckPoint(checkpoint);
    reader->setVolumeID(image);
    reader->setSnapshot("", image);
    reader->destFiler = "filer1";
    reader->destQtree = "/vol/q1";
    reader->setJobId(kJob);
    reader->setAppTypeId(29);
    reader->setArchGroupCopyId(3);
    reader->setAppId(7);
    reader->setSourceVolumeMountPath(image);
    auto* sender = new LunFileSender(lun);
    reader->sender = sender;
    long long size = FileSizeOf(image);
    job.err = reader->sync(&size);
    for (const auto& c : sender->calls) job.sent.insert(c.offset / kExtent);
    REVUGetTransferStats(reader.get(), &job.stats);
    job.dbPath = reader->dbFilePath;
    job.log = capture.texts();
    return job;
}

bool Logged(const Job& job, const std::string& text) {
    for (const auto& t : job.log)
        if (t == text) return true;
    return false;
}

// A logged error: its text first, then its error number's meaning.
bool LoggedError(const Job& job, const std::string& text) {
    for (const auto& t : job.log)
        if (t.rfind(text, 0) == 0) return true;
    return false;
}

TEST(SyncLogLevel, IncrementalDecidesTheSameAtEveryLevel) {
    if (!HaveProgram("mkfs.ext4") || !HaveProgram("debugfs")) GTEST_SKIP() << "e2fsprogs missing";
    TempHome home;
    TempDir dir;
    ASSERT_FALSE(JobStoreSetState(kJob, kJobRunning).IsError());
    ASSERT_FALSE(RegistrySetInt(kRevuSection, "iREVU_BLOCK_SIZE", kExtent).IsError());

    // Two volumes with the same bytes (different paths, so each has its own
    // checksum database).
    const std::string verbose = dir / "verbose.img", quiet = dir / "quiet.img";
    ASSERT_TRUE(MakeExt4Image(verbose, 32 << 20));
    Ext4WriteFile(verbose, "/keep.bin", 2 << 20, 1, dir.path());
    Ext4WriteFile(verbose, "/change.bin", 1 << 20, 2, dir.path());
    Ext4WriteFile(verbose, "/gone.bin", 1 << 20, 3, dir.path());
    ASSERT_EQ(RunShell("cp --sparse=always '" + verbose + "' '" + quiet + "'"), 0);
    for (const std::string& img : {verbose, quiet}) {
        Job full = RunJob(img, img + ".lun", 1, 1);
        ASSERT_FALSE(full.err.IsError()) << full.err.AsString();
    }

    // The same changes to both: a file rewritten, one added (into extents
    // recorded as holding no data), one deleted (extents that now hold none).
    const std::string before = dir / "before.img";
    ASSERT_EQ(RunShell("cp --sparse=always '" + verbose + "' '" + before + "'"), 0);
    // (debugfs stamps the time into the metadata: the changes are made once
    // and copied.)
    Ext4WriteFile(verbose, "/change.bin", 1 << 20, 22, dir.path());
    Ext4WriteFile(verbose, "/new.bin", 300000, 4, dir.path());
    ASSERT_TRUE(Ext4Remove(verbose, "/gone.bin"));
    ASSERT_EQ(RunShell("cp --sparse=always '" + verbose + "' '" + quiet + "'"), 0);

    // Expected from the bitmaps and a byte comparison, not from the sync.
    std::unique_ptr<REVUVolumeReader> oldProbe(REVUVolumeReader::getVolumeReader(0));
    oldProbe->setSnapshot("", before);
    std::unique_ptr<REVUVolumeReader> newProbe(REVUVolumeReader::getVolumeReader(0));
    newProbe->setSnapshot("", verbose);
    long long count = 0;
    CTuError err;
    void* oldMap = oldProbe->getBitmap(count, err);
    void* newMap = newProbe->getBitmap(count, err);
    ASSERT_TRUE(oldMap && newMap);
    std::set<long long> expected, newlyUsed, unused;
    for (long long e = 0; e < count; ++e) {
        CTuError t;
        bool usedNow = newProbe->testBitmap(e, newMap, t);
        bool usedBefore = oldProbe->testBitmap(e, oldMap, t);
        if (usedNow && (!usedBefore || !SameRange(before, verbose, e * kExtent, kExtent))) expected.insert(e);
        if (usedNow && !usedBefore) newlyUsed.insert(e);
        if (!usedNow) unused.insert(e);
    }
    free(oldMap);
    free(newMap);
    ASSERT_FALSE(newlyUsed.empty());
    ASSERT_FALSE(unused.empty());

    Job loud = RunJob(verbose, verbose + ".lun", 5, 7);
    Job hushed = RunJob(quiet, quiet + ".lun", 5, 3);
    ASSERT_FALSE(loud.err.IsError()) << loud.err.AsString();
    ASSERT_FALSE(hushed.err.IsError()) << hushed.err.AsString();
    EXPECT_EQ(loud.sent, expected);
    EXPECT_EQ(hushed.sent, expected);
    EXPECT_EQ(loud.stats.sent, hushed.stats.sent);
    EXPECT_EQ(loud.stats.skipped, hushed.stats.skipped);
    EXPECT_EQ(loud.stats.used, hushed.stats.used);
    EXPECT_EQ(loud.stats.extentsVisited, hushed.stats.extentsVisited);
    EXPECT_EQ(loud.stats.bytesRead, hushed.stats.bytesRead);
    EXPECT_EQ(ReadFileBytes(loud.dbPath), ReadFileBytes(hushed.dbPath));

    // At level 7 every unused extent's lookup ends in zero_csum and is
    // logged, then skipped; an extent newly used was recorded as holding
    // no data and is sent. At level 3 none of those lines is written.
    for (long long e : unused) {
        SCOPED_TRACE("unused extent " + std::to_string(e));
        std::string zero = "3. 9999 Checksum for extent " + std::to_string(e) + " is zero_csum in the REVU DB";
        EXPECT_TRUE(LoggedError(loud, zero));
        EXPECT_TRUE(Logged(loud, "Skipping extent " + std::to_string(e)));
        EXPECT_FALSE(LoggedError(hushed, zero));
    }
    for (long long e : newlyUsed) {
        SCOPED_TRACE("newly used extent " + std::to_string(e));
        EXPECT_TRUE(LoggedError(loud, "3. 9999 Checksum for extent " + std::to_string(e) + " is zero_csum in the REVU DB"));
        EXPECT_EQ(hushed.sent.count(e), 1u);
    }
}

}  // namespace
