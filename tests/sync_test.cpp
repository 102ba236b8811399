// The transfers on real volumes: raw images (no file system: every extent
// is used) and ext4 images made by mkfs.ext4, sent to a LUN file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "platform/PlatformInfo.h"
#include "platform/Registry.h"
#include "platform/TuSys.h"
#include "platform/YMJobQuery.h"
#include "revu/REVUTransferStats.h"
#include "revu/REVUVolumeReader.h"
#include "revu/db/REVUCheckSumDB.h"
#include "support/FakeHost.h"
#include "support/Images.h"
#include "support/TestHome.h"

namespace {

// The job number whose job-store state the transfer polls; it appears in the stop messages checked
// below as Job [4242].
const unsigned long long kJob = 4242;

// Everything one transfer leaves behind: its result, the reader's statistics, every call the LUN
// sender got, and the volume-size value after sync. It also holds the database path and the
// reader's full-transfer flag and checkpoint as they were after it returned.
struct JobResult {
    CTuError err;
    REVUTransferStats stats;
    std::vector<LunFileSender::Call> calls;
    long long volumeSize = 0;
    std::string dbPath;
    bool forceFull = false;
    int checkpointAfter = 0;
};

// Describes one transfer for RunJob; the defaults give a checksum pass at checkpoint 1 to filer1.
// driver selects syncWithDriverBitmap with dirty and driverExtentSize, and advanceCheckpointBy
// goes to the sender.
struct JobOptions {
    int checkpoint = 1;
    bool forceFull = false;
    bool noData = false;
    std::string filer = "filer1";
    bool driver = false;
    std::vector<unsigned long> dirty;
    unsigned long driverExtentSize = 0;
    int advanceCheckpointBy = 0;
};

// Each helper returns the defaults with a single field changed.
JobOptions WithCheckpoint(int cp) {
    JobOptions o;
    o.checkpoint = cp;
    return o;
}
JobOptions Forced() {
    JobOptions o;
    o.forceFull = true;
    return o;
}
JobOptions NoData() {
    JobOptions o;
    o.noData = true;
    return o;
}
JobOptions WithFiler(const std::string& filer) {
    JobOptions o;
    o.filer = filer;
    return o;
}

// Each test gets a fresh home, so no checksum database exists yet, and a scratch directory holding
// the image and the LUN file. Before it runs, the job is marked running and the registry extent
// size is set to 64 KiB.
class SyncTest : public ::testing::Test {
protected:
    TempHome home;
    TempDir dir;
    std::string image = dir / "volume.img";
    std::string lun = dir / "lun";

    void SetUp() override {
        ASSERT_FALSE(JobStoreSetState(kJob, kJobRunning).IsError());
        // With 64 KiB extents a 32 MiB image has 512 extents, the count the ext4 tests check.
        SetExtentSize(65536);
    }
    void SetExtentSize(unsigned size) {
        ASSERT_FALSE(RegistrySetInt(kRevuSection, "iREVU_BLOCK_SIZE", size).IsError());
    }

    // A reader configured the way the data step configures it.
    void Configure(REVUVolumeReader& reader, int checkpoint = 1, const std::string& filer = "filer1") {
        // The image path serves as volume ID, snapshot and mount path alike; the other IDs are
        // fixed values.
        reader.setInitCheckPoint(checkpoint);
        reader.setVolumeID(image);
        reader.setSnapshot("", image);
        reader.destFiler = filer;
        reader.destQtree = "/vol/q1";
        reader.setJobId(kJob);
        reader.setAppTypeId(29);
        reader.setArchGroupCopyId(3);
        reader.setAppId(7);
        reader.setSourceVolumeMountPath(image);
    }

    JobResult RunJob(const JobOptions& o = JobOptions()) {
        JobResult res;
        // Each call makes a new reader, so only the database, the registry, the job store and the
        // LUN file carry state from one job to the next.
        std::unique_ptr<REVUVolumeReader> reader(REVUVolumeReader::getVolumeReader(0));
        EXPECT_TRUE(reader != nullptr);
        if (!reader) return res;
        Configure(*reader, o.checkpoint, o.filer);
        if (o.forceFull) reader->forceFullTransfer();
        if (o.noData) reader->setNoDataTransfer();
        auto* sender = new LunFileSender(lun);
        sender->advanceCheckpointBy = o.advanceCheckpointBy;
        reader->sender = sender;
        // Starts from the file's size, which the transfer may rewrite: the raw-volume test expects
        // 10 * 65536 + 1000 to come back as 11 * 65536.
        long long size = FileSizeOf(image);
        std::vector<unsigned long> dirty = o.dirty;
        res.err = o.driver ? reader->syncWithDriverBitmap(&size, dirty, o.driverExtentSize) : reader->sync(&size);
        res.volumeSize = size;
        res.calls = sender->calls;
        REVUGetTransferStats(reader.get(), &res.stats);
        res.dbPath = reader->dbFilePath;
        res.forceFull = reader->getForceFullTransfer();
        // Read after sync, so an advancing sender shows here.
        res.checkpointAfter = reader->initCheckPoint;
        return res;
    }

    static std::set<long long> SentExtents(const JobResult& r, long long extentSize) {
        std::set<long long> out;
        // A set of extent numbers, so an extent sent more than once counts once.
        for (const auto& c : r.calls) out.insert(c.offset / extentSize);
        return out;
    }

    // Every extent the volume reader calls used must be equal on the LUN.
    void ExpectLunHoldsUsedExtents(long long extentSize) {
        // Uses the extent size given rather than the registry's. Extents the bitmap marks unused
        // are skipped, and with no bitmap every extent is compared.
        std::unique_ptr<REVUVolumeReader> reader(REVUVolumeReader::getVolumeReader(0));
        reader->setSnapshot("", image);
        reader->extentSize = static_cast<unsigned>(extentSize);
        long long count = 0;
        CTuError err;
        void* bitmap = reader->getBitmap(count, err);
        ASSERT_GT(count, 0);
        for (long long e = 0; e < count; ++e) {
            CTuError terr;
            if (bitmap && !reader->testBitmap(e, bitmap, terr)) continue;
            ASSERT_TRUE(SameRange(image, lun, e * extentSize, extentSize)) << "extent " << e;
        }
        free(bitmap);
    }
};

// First job on an ext4 volume: with no database the transfer is forced full, yet it reads and
// sends only the extents the file system uses.
TEST_F(SyncTest, FirstJobIsFullAndLunMatchesExt4Volume) {
    if (!HaveProgram("mkfs.ext4") || !HaveProgram("debugfs")) GTEST_SKIP() << "e2fsprogs missing";
    ASSERT_TRUE(MakeExt4Image(image, 32 << 20));
    std::string a = Ext4WriteFile(image, "/a.bin", 3 << 20, 1, dir.path());
    std::string b = Ext4WriteFile(image, "/b.bin", 70000, 2, dir.path());
    ASSERT_FALSE(a.empty());
    LogCapture log(5);
    JobResult r = RunJob();
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_TRUE(r.forceFull);
    EXPECT_TRUE(r.stats.full);
    EXPECT_FALSE(r.stats.wholeDevice);
    // 32 MiB / 64 KiB = 512.
    EXPECT_EQ(r.stats.extentCount, 512);
    EXPECT_EQ(r.stats.sent, r.stats.used);
    EXPECT_EQ(r.stats.sent + r.stats.skipped, 512);
    EXPECT_LT(r.stats.used, 300);  // free space was neither read nor sent
    // Only used extents are read, each in full.
    EXPECT_EQ(r.stats.bytesRead, r.stats.used * 65536);
    EXPECT_EQ(r.volumeSize, 32 << 20);

    // The first-job sequence of the log.
    int i1 = log.IndexOf(r.dbPath + " doesn't exist. lets see if base has it , may be last job was a offline baseline");
    int i3 = log.IndexOf(r.dbPath + " doesn't exist. Forcing full sync.");
    // The missing database must be logged first, then a failed copy attempt from the base folder,
    // then the forced full sync.
    ASSERT_GE(i1, 0);
    ASSERT_GT(i3, i1);
    int i2 = -1;
    // Searches only between the two lines, so a copy failure logged elsewhere does not count.
    for (int k = i1; k < i3; ++k)
        if (log.lines()[static_cast<size_t>(k)].text.rfind("Not able to copy msg=[", 0) == 0) i2 = k;
    EXPECT_GT(i2, i1);
    bool summary = false;
    for (const auto& t : log.texts())
        summary = summary || (t.rfind("Sync completed. Sent ", 0) == 0 && t.find("it was [FULL] backup") != std::string::npos);
    EXPECT_TRUE(summary);

    // The destination is the volume: a clean file system with the same files.
    ASSERT_EQ(::truncate(lun.c_str(), 32 << 20), 0);
    // The truncate just above stretches the LUN to the full 32 MiB with zeros past what was
    // written, so e2fsck and debugfs can read it as a whole image.
    std::string fsck;
    EXPECT_TRUE(Ext4Check(lun, &fsck)) << fsck;
    EXPECT_EQ(Ext4ReadFile(lun, "/a.bin", dir.path()), a);
    EXPECT_EQ(Ext4ReadFile(lun, "/b.bin", dir.path()), b);
    ExpectLunHoldsUsedExtents(65536);

    // A record for every extent.
    REVUCheckSumDB db;
    // Every extent 0..511, used or not, must have a record at checkpoint 1, and extent 512 is past
    // the end and reads as ESRCH.
    ASSERT_FALSE(db.open(r.dbPath).IsError());
    unsigned char csum[20];
    int cp = 0;
    for (long long e = 0; e < 512; ++e) {
        CTuError err = db.readCheckSum(e, csum, &cp);
        ASSERT_FALSE(FXErrorUtil::IsErrNo(err, ESRCH)) << e;
        EXPECT_EQ(cp, 1);
    }
    EXPECT_TRUE(FXErrorUtil::IsErrNo(db.readCheckSum(512, csum, &cp), ESRCH));
}

// After a full job, an unchanged volume sends nothing. After one file is rewritten, one added and
// one deleted, exactly the extents found by a bitmap and byte comparison are sent.
TEST_F(SyncTest, IncrementalSendsExactlyTheChangedExtents) {
    if (!HaveProgram("mkfs.ext4") || !HaveProgram("debugfs")) GTEST_SKIP() << "e2fsprogs missing";
    ASSERT_TRUE(MakeExt4Image(image, 32 << 20));
    Ext4WriteFile(image, "/keep.bin", 2 << 20, 1, dir.path());
    Ext4WriteFile(image, "/change.bin", 1 << 20, 2, dir.path());
    Ext4WriteFile(image, "/gone.bin", 1 << 20, 3, dir.path());
    ASSERT_FALSE(RunJob().err.IsError());

    // Unchanged: nothing is sent, every extent is skipped.
    JobResult same = RunJob();
    ASSERT_FALSE(same.err.IsError()) << same.err.AsString();
    EXPECT_FALSE(same.stats.full);
    EXPECT_EQ(same.stats.sent, 0);
    EXPECT_EQ(same.stats.skipped, 512);
    EXPECT_TRUE(same.calls.empty());

    // Change a file, add one, delete one.
    std::string before = dir / "before.img";
    // A sparse copy of the volume as the LUN now holds it, used to work out the expected set.
    ASSERT_EQ(RunShell("cp --sparse=always '" + image + "' '" + before + "'"), 0);
    std::string changed = Ext4WriteFile(image, "/change.bin", 1 << 20, 22, dir.path());
    std::string added = Ext4WriteFile(image, "/new.bin", 300000, 4, dir.path());
    ASSERT_TRUE(Ext4Remove(image, "/gone.bin"));

    // Expected: used extents whose bytes differ, or that were unused before.
    std::unique_ptr<REVUVolumeReader> probe(REVUVolumeReader::getVolumeReader(0));
    // An extent is expected when it is used now and was either unused before or holds different
    // bytes; freed holds extents used before and unused now.
    probe->setSnapshot("", before);
    long long count = 0;
    CTuError err;
    void* oldMap = probe->getBitmap(count, err);
    std::unique_ptr<REVUVolumeReader> probe2(REVUVolumeReader::getVolumeReader(0));
    probe2->setSnapshot("", image);
    void* newMap = probe2->getBitmap(count, err);
    ASSERT_TRUE(oldMap && newMap);
    std::set<long long> expected;
    std::set<long long> freed;
    for (long long e = 0; e < count; ++e) {
        CTuError t;
        bool usedNow = probe2->testBitmap(e, newMap, t);
        bool usedBefore = probe->testBitmap(e, oldMap, t);
        if (usedNow && (!usedBefore || !SameRange(before, image, e * 65536, 65536))) expected.insert(e);
        if (!usedNow && usedBefore) freed.insert(e);
    }
    free(oldMap);
    free(newMap);
    ASSERT_FALSE(expected.empty());

    // A higher checkpoint marks this as a later job.
    JobResult inc = RunJob(WithCheckpoint(5));
    ASSERT_FALSE(inc.err.IsError()) << inc.err.AsString();
    EXPECT_EQ(SentExtents(inc, 65536), expected);
    EXPECT_EQ(inc.stats.sent, static_cast<long long>(expected.size()));
    EXPECT_EQ(inc.stats.sent + inc.stats.skipped, 512);

    ASSERT_EQ(::truncate(lun.c_str(), 32 << 20), 0);
    std::string fsck;
    EXPECT_TRUE(Ext4Check(lun, &fsck)) << fsck;
    EXPECT_EQ(Ext4ReadFile(lun, "/change.bin", dir.path()), changed);
    EXPECT_EQ(Ext4ReadFile(lun, "/new.bin", dir.path()), added);
    ExpectLunHoldsUsedExtents(65536);

    // Freed extents are recorded as holding no data.
    REVUCheckSumDB db;
    ASSERT_FALSE(db.open(inc.dbPath).IsError());
    unsigned char csum[20];
    int cp = 0;
    // A freed extent reads back with error number 9999, the record for an extent holding no data,
    // and not ESRCH.
    for (long long e : freed) EXPECT_TRUE(FXErrorUtil::IsErrNo(db.readCheckSum(e, csum, &cp), 9999)) << e;
}

TEST_F(SyncTest, RawVolumeWithoutFileSystemIsSentWhole) {
    // Not a multiple of the extent size: the last extent is zero-filled.
    MakeRawImage(image, 10 * 65536 + 1000, 7);
    // 10 full extents plus 1000 bytes make 11 extents, and the partial one is padded to 65536 on
    // the LUN.
    JobResult r = RunJob();
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_TRUE(r.stats.wholeDevice);
    // A raw volume has no bitmap, so nothing is counted as used and the whole device is walked.
    EXPECT_EQ(r.stats.used, 0);
    EXPECT_EQ(r.stats.sent, 11);
    EXPECT_EQ(r.volumeSize, 11 * 65536);
    EXPECT_TRUE(SameRange(image, lun, 0, 10 * 65536 + 1000));
    // /dev/zero reads as zeros, so this checks that the padding after byte 10 * 65536 + 1000 is
    // zero.
    EXPECT_TRUE(SameRange(lun, "/dev/zero", 10 * 65536 + 1000, 65536 - 1000));

    // Grown by three extents: only those go.
    std::string grown = ReadFileBytes(image);
    // Rebuilds the image as the old bytes padded with zeros to 11 * 65536, then three new random
    // extents, making 14 extents in all.
    MakeRawImage(dir / "tail", 3 * 65536, 99);
    WriteFileBytes(image, grown.substr(0, 11 * 65536) + std::string(11 * 65536 - grown.size(), '\0') +
                              ReadFileBytes(dir / "tail"));
    JobResult g = RunJob(WithCheckpoint(3));
    ASSERT_FALSE(g.err.IsError()) << g.err.AsString();
    // Extent 10 held the zero-filled tail before and holds the same bytes now.
    EXPECT_EQ(SentExtents(g, 65536), (std::set<long long>{11, 12, 13}));
    EXPECT_EQ(g.volumeSize, 14 * 65536);
    EXPECT_TRUE(SameRange(image, lun, 0, 14 * 65536));
}

// The first job records 64 KiB extents. Each case then changes what the database was made with and
// expects a full transfer of 8 * 65536 / 4096 = 128 extents.
TEST_F(SyncTest, GeometryChangeForcesFullTransfer) {
    MakeRawImage(image, 8 * 65536, 1);
    ASSERT_FALSE(RunJob().err.IsError());
    struct Case {
        const char* what;
        unsigned extentSize;
        int csumLen;  // 0: keep the database as the last job left it
    } cases[] = {{"extent size", 4096, 0}, {"checksum length", 4096, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetExtentSize(c.extentSize);
        // In the second case the extent size already matches the database the first case left. A
        // database with 32-byte checksums is therefore created at the path a probe job reports,
        // which makes the checksum length differ.
        if (c.csumLen) {
            REVUCheckSumDB db;
            JobResult probe = RunJob();  // learn the path
            ASSERT_FALSE(db.create(probe.dbPath, static_cast<int>(c.extentSize), c.csumLen).IsError());
        }
        LogCapture log(1);
        JobResult r = RunJob();
        ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
        EXPECT_TRUE(r.stats.full);
        EXPECT_EQ(r.stats.sent, 8 * 65536 / c.extentSize);
        EXPECT_EQ(r.calls.size(), 8 * 65536 / c.extentSize);
    }
}

// The first job records extents 0..4 at checkpoint 104; records 5..9 are rewritten at checkpoint
// 200, and extents 1 and 7 are changed. Resuming at 105 sends only 7, so extent 1 (104, below 105)
// is passed over. At 102 extent 1 is compared and sent as well.
TEST_F(SyncTest, ResumedJobSkipsLeadingExtentsOfOlderCheckpoints) {
    MakeRawImage(image, 10 * 4096, 1);
    SetExtentSize(4096);
    JobResult first = RunJob(WithCheckpoint(104));
    ASSERT_FALSE(first.err.IsError());
    // Records 5.. carry a checkpoint at or above the resume number.
    {
        REVUCheckSumDB db;
        ASSERT_FALSE(db.open(first.dbPath).IsError());
        for (long long e = 5; e < 10; ++e) ASSERT_FALSE(db.writeCheckSum(e, nullptr, 200, true).IsError());
        db.close();
    }
    ScribbleImage(image, 1 * 4096, 100, 5);
    ScribbleImage(image, 7 * 4096, 100, 6);
    struct Case {
        int checkpoint;
        std::set<long long> sent;
    } cases[] = {{105, {7}}, {102, {1, 7}}};
    // The database is put back before each case, so the first case's new records do not affect the
    // second.
    std::string saved = ReadFileBytes(first.dbPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checkpoint);
        WriteFileBytes(first.dbPath, saved);
        JobResult r = RunJob(WithCheckpoint(c.checkpoint));
        ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
        EXPECT_EQ(SentExtents(r, 4096), c.sent);
    }
}

TEST_F(SyncTest, SuspendedJobResumesOrStopsAfterEightHundredPolls) {
    MakeRawImage(image, 4 * 65536, 1);
    ASSERT_FALSE(JobStoreSetState(kJob, kJobSuspended).IsError());
    TuSysOverride guard;
    // Static, because a lambda without captures can reach only static or global variables.
    static int sleeps;
    static int resumeAfter;
    sleeps = 0;
    // The replaced sleep_ms means no real waiting happens. Each call is one poll of a suspended
    // job, and the call numbered resumeAfter sets the job running again.
    TuSys().sleep_ms = [](unsigned ms) {
        EXPECT_EQ(ms, 5000u);
        if (++sleeps == resumeAfter) JobStoreSetState(kJob, kJobRunning);
    };
    resumeAfter = 3;
    JobResult r = RunJob();
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_EQ(sleeps, 4);  // three suspended answers, then the running one
    EXPECT_EQ(r.stats.sent, 4);

    // With the job stopped and resumeAfter -1, the resume never happens. Polling runs out after
    // 800 sleeps of 5000 ms (4000 s, over an hour), and nothing is sent.
    ASSERT_FALSE(JobStoreSetState(kJob, kJobStopped).IsError());
    sleeps = 0;
    resumeAfter = -1;
    JobResult s = RunJob(Forced());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(s.err, -1));
    EXPECT_EQ(s.err.Message(), "Job [4242] is suspended for more than hour , stopping the data transfer");
    EXPECT_EQ(sleeps, 800);
    EXPECT_TRUE(s.calls.empty());
}

TEST_F(SyncTest, JobNotRunningStopsAtExtentZero) {
    MakeRawImage(image, 4 * 65536, 1);
    // A completed job, a kill-pending job and a job missing from the store all end the transfer
    // before any extent is read.
    for (int state : {static_cast<int>(kJobCompleted), static_cast<int>(kJobKillPending), 0}) {
        SCOPED_TRACE(state);
        if (state)
            ASSERT_FALSE(JobStoreSetState(kJob, state).IsError());
        else
            ASSERT_FALSE(JobStoreRemove(kJob).IsError());
        JobResult r = RunJob();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(r.err, -1));
        EXPECT_EQ(r.err.Message(), "Job [4242] is not running , stopping the data transfer");
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(r.stats.bytesRead, 0);
    }
}

TEST_F(SyncTest, NoDataTransferWalksAndRecordsWithoutSending) {
    MakeRawImage(image, 6 * 65536, 1);
    // A no-data job counts the six extents as sent and records them without any send call. The
    // next job therefore finds every extent recorded and sends nothing.
    JobResult r = RunJob(NoData());
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.stats.sent, 6);
    JobResult again = RunJob();
    ASSERT_FALSE(again.err.IsError());
    EXPECT_EQ(again.stats.sent, 0);
}

TEST_F(SyncTest, SendFailureEndsTheJobAndKeepsEarlierRecords) {
    MakeRawImage(image, 6 * 65536, 1);
    std::unique_ptr<REVUVolumeReader> reader(REVUVolumeReader::getVolumeReader(0));
    Configure(*reader);
    auto* sender = new LunFileSender(lun);
    // Calls 1..4 carry extents 0..3, call 5 is extent 4 and call 6 its retry, so six calls are
    // made before the transfer stops with EIO.
    sender->failCalls = {5, 6};  // extent 4 fails twice: the retry fails too
    reader->sender = sender;
    long long size = FileSizeOf(image);
    CTuError err = reader->sync(&size);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EIO));
    EXPECT_EQ(err.Message(), "Couldn't send extent 4");
    EXPECT_EQ(size, FileSizeOf(image));  // untouched on failure
    EXPECT_EQ(sender->calls.size(), 6u);
    // The next job sends what the failed one did not.
    JobResult r = RunJob();
    // Only extents 4 and 5 go, so the records of extents 0..3 survived the failed job.
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_EQ(SentExtents(r, 65536), (std::set<long long>{4, 5}));
    EXPECT_TRUE(SameRange(image, lun, 0, 6 * 65536));
}

TEST_F(SyncTest, OfflineSeedingDataRequestLeavesDatabaseInBaseFolder) {
    MakeRawImage(image, 4 * 65536, 1);
    // With offline seeding on and a filer name ending in _revu_reader, the database is also copied
    // into the platform home directory under its own file name.
    ASSERT_FALSE(RegistrySetBool(kRevuSection, "bREVU_OFFLINE_SEED", true).IsError());
    JobResult seed = RunJob(WithFiler("filer1_revu_reader"));
    ASSERT_FALSE(seed.err.IsError()) << seed.err.AsString();
    EXPECT_EQ(seed.stats.sent, 4);
    std::string base = PlatformHomeDirectory() + "/" + seed.dbPath.substr(seed.dbPath.rfind('/') + 1);
    EXPECT_EQ(ReadFileBytes(base), ReadFileBytes(seed.dbPath));

    // The next job, whose own directory holds no database, takes the base
    // copy and is incremental.
    ASSERT_FALSE(RegistrySetBool(kRevuSection, "bREVU_OFFLINE_SEED", false).IsError());
    // Deleting the job's own database makes the next job fall back to the base copy.
    ASSERT_EQ(::unlink(seed.dbPath.c_str()), 0);
    JobResult next = RunJob();
    ASSERT_FALSE(next.err.IsError()) << next.err.AsString();
    EXPECT_FALSE(next.stats.full);
    EXPECT_EQ(next.stats.sent, 0);
    EXPECT_TRUE(CTuPath::Exists(base));
    // A job that opens its own database at once removes the base copy.
    ASSERT_FALSE(RunJob().err.IsError());
    // Running one more job, with its own database now present, deletes the base copy.
    EXPECT_FALSE(CTuPath::Exists(base));
}

// The sender advances the checkpoint by one per send. Starting at 10, three extents leave it at
// 13, and extent e is recorded at 11 + e.
TEST_F(SyncTest, CheckpointAdvancedBySenderIsRecorded) {
    MakeRawImage(image, 3 * 65536, 1);
    JobOptions o;
    o.checkpoint = 10;
    o.advanceCheckpointBy = 1;
    JobResult r = RunJob(o);
    ASSERT_FALSE(r.err.IsError());
    EXPECT_EQ(r.checkpointAfter, 13);
    REVUCheckSumDB db;
    ASSERT_FALSE(db.open(r.dbPath).IsError());
    unsigned char csum[20];
    int cp = 0;
    for (long long e = 0; e < 3; ++e) {
        ASSERT_FALSE(db.readCheckSum(e, csum, &cp).IsError());
        EXPECT_EQ(cp, 11 + e);  // the value current after the send
    }
}

// Each transfer frees the bitmap it got; a second transfer on the same
// reader must get a bitmap of its own, not the freed one.
TEST_F(SyncTest, TwoTransfersOnOneReader) {
    if (!HaveProgram("mkfs.ext4")) GTEST_SKIP() << "e2fsprogs missing";
    ASSERT_TRUE(MakeExt4Image(image, 8 << 20));
    std::unique_ptr<REVUVolumeReader> reader(REVUVolumeReader::getVolumeReader(0));
    Configure(*reader);
    reader->sender = new LunFileSender(lun);
    // Two syncs on one reader and one sender; both must count used extents from a bitmap rather
    // than fall back to a whole-device pass.
    for (int run = 0; run < 2; ++run) {
        long long size = FileSizeOf(image);
        CTuError err = reader->sync(&size);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        REVUTransferStats stats;
        ASSERT_TRUE(REVUGetTransferStats(reader.get(), &stats));
        EXPECT_GT(stats.used, 0);
        EXPECT_FALSE(stats.wholeDevice);
    }
}

// The marker file switches on the timing lines, sampled every 512 extents.
TEST_F(SyncTest, TimingLinesWhenTheMarkerFileExists) {
    const char* marker = "/tmp/REVUTestPerf.debug";
    // O_EXCL makes the test skip rather than create and later delete a marker that already
    // existed.
    int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) GTEST_SKIP() << "the marker file exists already";
    ::close(fd);
    // 1024 extents of 4 KiB with sampling every 512 give timing lines at extents 511 and 1023.
    MakeRawImage(image, 1024 * 4096, 1);
    SetExtentSize(4096);
    LogCapture log(3);
    JobResult r = RunJob();
    ::unlink(marker);
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    int timing = 0;
    for (const auto& l : log.lines()) {
        for (const char* what : {"readextent", "sha1", "senddata"}) {
            std::string prefix = std::string("512*4K , ") + what + " end: Total Time in Milliseconds-[\t";
            if (l.text.rfind(prefix, 0) == 0) {
                ++timing;
                EXPECT_EQ(l.level, 3);
                EXPECT_NE(l.text.find("] data transferred in MBs [\t"), std::string::npos);
            }
        }
    }
    EXPECT_EQ(timing, 6);  // extents 511 and 1023, three lines each
    EXPECT_TRUE(log.Contains("Starting perf logging since file:[/tmp/REVUTestPerf.debug] is present, remove this "
                             "file to stop perf logging"));
}

// The driver mapping, from the published table.
TEST(DriverMapping, MapsDriverExtentsToInclusiveRanges) {
    // Driver entry n of size dsize maps to extents n * dsize / esize through (n + 1) * dsize /
    // esize inclusive, in integer division. Entry 1 at 6144/4096 gives 1..3. Asking for last + 1
    // returns it with done set.
    struct Case {
        unsigned long entry, dsize, esize;
        unsigned long long first, last;
    } cases[] = {
        {3, 4096, 4096, 3, 4},        {5, 65536, 4096, 80, 96},    {6, 65536, 4096, 96, 112},
        {3, 1 << 20, 65536, 48, 64},  {0, 6144, 4096, 0, 1},       {1, 6144, 4096, 1, 3},
        {0, 65536, 65536, 0, 1},      {1, 1 << 20, 4096, 256, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.entry) + " " + std::to_string(c.dsize) + "/" + std::to_string(c.esize));
        // Starts true to show that the first call clears it.
        bool done = true;
        EXPECT_EQ(getnextREVUExtent(c.entry, c.dsize, c.esize, 0, done), c.first);
        EXPECT_FALSE(done);
        EXPECT_EQ(getnextREVUExtent(c.entry, c.dsize, c.esize, c.last, done), c.last);
        EXPECT_FALSE(done);
        EXPECT_EQ(getnextREVUExtent(c.entry, c.dsize, c.esize, c.last + 1, done), c.last + 1);
        EXPECT_TRUE(done);
    }
}

TEST_F(SyncTest, DriverPassVisitsOnlyDirtyRanges) {
    // At 64 KiB driver extents, entry 5 covers 4 KiB extents 80..96, entry 6 covers 96..112 and
    // entry 11 covers 176..192. Extent 150 lies in no entry, so its change is not sent.
    MakeRawImage(image, 200 * 4096, 1);
    SetExtentSize(4096);
    ASSERT_FALSE(RunJob().err.IsError());
    ScribbleImage(image, 85 * 4096, 10, 2);   // inside entry 5
    ScribbleImage(image, 100 * 4096, 10, 3);  // inside entry 6
    ScribbleImage(image, 150 * 4096, 10, 4);  // clean according to the driver
    JobOptions o;
    o.driver = true;
    o.dirty = {5, 6, 5, 11};  // 5 again is below the index: one visit, then passed over
    o.driverExtentSize = 65536;
    LogCapture log(3);
    JobResult r = RunJob(o);
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_TRUE(r.stats.driverPass);
    EXPECT_EQ(SentExtents(r, 4096), (std::set<long long>{85, 100}));
    std::vector<long long> visited;
    for (const auto& t : log.texts()) {
        // Each progress line names the extent visited, which gives the order of the walk.
        long long e, total;
        if (std::sscanf(t.c_str(), "Current processed extent [%lld] out of total[%lld]", &e, &total) == 2)
            visited.push_back(e);
    }
    std::vector<long long> expected;
    for (long long e = 80; e <= 112; ++e) expected.push_back(e);
    // The repeated entry 5 lies below the walk's position and costs one visit, at extent 113.
    expected.push_back(113);  // the repeated entry 5
    for (long long e = 176; e <= 192; ++e) expected.push_back(e);
    EXPECT_EQ(visited, expected);
    // The volume-size argument covers every extent after a driver pass.
    EXPECT_EQ(r.volumeSize, 200 * 4096);
    // Reported but unchanged: only the checkpoint moves.
    JobOptions again = o;
    // Same dirty list at a later checkpoint; the visited extents match their records.
    again.checkpoint = 2;
    JobResult u = RunJob(again);
    ASSERT_FALSE(u.err.IsError());
    EXPECT_TRUE(u.calls.empty());
}

// Entry 1 covers extents 16..32, which is cut to the 20 extents there are. The entries at 1000000
// and 4000000000 start far past the end, so only the changed extent 19 is sent.
TEST_F(SyncTest, DriverEntryPastTheEndEndsAtTheExtentCount) {
    MakeRawImage(image, 20 * 4096, 1);
    SetExtentSize(4096);
    ASSERT_FALSE(RunJob().err.IsError());
    ScribbleImage(image, 19 * 4096, 10, 2);
    JobOptions o;
    o.driver = true;
    o.dirty = {1, 1000000, 4000000000UL};
    o.driverExtentSize = 65536;
    JobResult r = RunJob(o);
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_EQ(SentExtents(r, 4096), (std::set<long long>{19}));
    EXPECT_EQ(r.volumeSize, 20 * 4096);
}

// These checks run before the database is opened, hence the empty dbPath. A driver extent smaller
// than the extent size gives ENOTDIR, and a 512-byte extent size gives EINVAL.
TEST_F(SyncTest, DriverChecksRefuseBeforeAnythingIsOpened) {
    MakeRawImage(image, 20 * 4096, 1);
    SetExtentSize(4096);
    JobOptions o;
    o.driver = true;
    o.dirty = {1};
    o.driverExtentSize = 2048;
    JobResult r = RunJob(o);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(r.err, ENOTDIR));
    EXPECT_EQ(r.err.Message(),
              "Driver extent size is less than REVU block size which is not supported please change REVU block size "
              "for this volume or not use driver option driver extent/revu ext [2048/4096]");
    EXPECT_TRUE(r.dbPath.empty());
    EXPECT_TRUE(r.calls.empty());
    // Extents below 1 KiB cannot be mapped.
    SetExtentSize(512);
    o.driverExtentSize = 4096;
    r = RunJob(o);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(r.err, EINVAL));
    EXPECT_TRUE(r.dbPath.empty());
    // An empty list falls back to the checksum pass over the whole volume.
    SetExtentSize(4096);
    o.dirty.clear();
    r = RunJob(o);
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_FALSE(r.stats.driverPass);
    // No job ran before on this volume, so the fallback pass is full and sends all 20 extents.
    EXPECT_EQ(r.stats.sent, 20);
}

}  // namespace
