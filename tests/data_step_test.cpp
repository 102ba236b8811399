// The data step: the no-data-read value, the job checks, the volume
// reader's configuration as the host sees it inside SendFileData, the LUN
// size, host failures and the closing steps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/YMJobQuery.h"
#include "revu/REVUReader.h"
#include "revu/REVUVolumeReader.h"
#include "support/FakeHost.h"
#include "support/TestHome.h"

namespace {

// Log label that StepLines filters on, so only lines the step logs under this label enter the
// exact-sequence comparisons and lines from other components cannot disturb them.
const char* const kLabel = "REVUReader::SendFSData";
// Registry section that holds the no-data-read value; SetNoDataRead reads this section's file to
// learn the key name the settings actually wrote.
const char* const kNoDataReadSection = "~Orvalent/REVU_NoDataRead";

// A sparse image file of the given size, without a file system.
void MakeImage(const std::string& path, long long size) {
    // Creates or empties the file so that truncate has a file to extend; truncate then sets the
    // size without writing data, so even large images cost no disk space.
    WriteFileBytes(path, "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// What the host saw of the reader inside SendFileData.
struct Seen {
    bool called = false;
    unsigned long long jobId = 0;
    unsigned long long appTypeId = 0;
    unsigned long archGroupCopyId = 0;
    unsigned long long appId = 0;
    unsigned long clientId = 0;
    std::string appGUID, volumeID, mountPath, snapshotId, snapshotPath, clusGUID;
    // Starts at a value the reader is not given anywhere here, so a passed-on checkpoint (12 in
    // SetUp) shows up as a change.
    int initCheckPoint = -99;
    bool forceFull = false;
    bool noDataTransfer = false;
    unsigned int extentSize = 0;
    // Starts true, so a false after the callback proves the reader reached the host with no sender
    // set.
    bool senderSet = true;
    bool useDriverExtents = false;
    std::vector<unsigned long> driverExtents;
    unsigned long driverExtentSize = 0;
};

// Counts its own destruction, so that a test can tell the reader that
// owned it was deleted.
class WatchedSender : public REVUSenderInterface {
public:
    explicit WatchedSender(int* deaths) : deaths_(deaths) {}
    // Each deletion adds one to the caller's counter; the tests expect 0 or 1 and so learn whether
    // the reader that owned this sender was deleted.
    ~WatchedSender() override { ++*deaths_; }
    // Does nothing and reports success; it exists so that the class can be instantiated and handed
    // to a reader.
    CTuError SendExtent(long long, long long, const void*, int*, bool) override { return CTuError(); }

private:
    int* deaths_;
};

// Every test gets its own home, temporary directory, recording host and reader; SetUp ties the
// reader to the host and gives it a job the job store reports as running.
class DataStepTest : public ::testing::Test {
protected:
    // Home that the registry and the job store (home / "jobs") live under, so no values leak
    // between tests.
    TempHome home;
    TempDir dir;
    RecordingHost host;
    REVUReader reader;
    std::string image;
    Seen seen;

    void SetUp() override {
        image = dir / "snap.img";
        // 10 MiB plus 8 KiB is not a whole number of 65536-byte extents: 10493952 / 65536 =
        // 160.125, rounded up to 161 extents, which gives the 10551296-byte LUN the tests expect.
        MakeImage(image, 10 * 1024 * 1024 + 8192);
        reader.hostInterface = &host;
        // The request's own job_id later sets this value; NoValidJobIdFailsBeforeAnyHostCall shows
        // a bad job_id resets a preset 77 to 0.
        reader.jobId = 77;
        reader.initCheckPoint = 12;
        // State 1 is the only state the step accepts as running; JobMustBeRunning tries the others
        // and each one fails.
        ASSERT_FALSE(JobStoreSetState(77, 1).IsError());
        // Default callback: records what the reader looked like and succeeds, so the step goes on
        // to SendFileEnd.
        host.onFileData = [this](REVUVolumeReader* r, bool use, std::vector<unsigned long>& ext, unsigned long size) {
            Record(r, use, ext, size);
            return CTuError();
        };
    }

    // A request is newline-separated key=value text; tests append keys through extra or cut
    // substrings out with find/replace, so each replaced substring must occur once. source_volume
    // serves as both volume ID and mount path.
    std::string Request(const std::string& extra = "") const {
        return "source_volume=/dev/vg0/data\nsnapshot=" + image +
               "\nfiler=filer1\nqtree=/vol/q1\njob_id=77\napp_type_id=33\napp_id=5\narch_group_copy_id=9\n"
               "client_id=3\napp_guid=guid-1\n" +
               extra;
    }

    // Copies the values during the callback, so that the tests can check them after SendFSData
    // returns, when the volume reader may already have been deleted.
    void Record(REVUVolumeReader* r, bool use, std::vector<unsigned long>& ext, unsigned long size) {
        seen.called = true;
        seen.jobId = r->jobId;
        seen.appTypeId = r->appTypeId;
        seen.archGroupCopyId = r->archGroupCopyId;
        seen.appId = r->appId;
        seen.clientId = r->clientId;
        seen.appGUID = r->appGUID;
        seen.volumeID = r->volumeID;
        seen.mountPath = r->sourceVolumeMountPath;
        seen.snapshotId = r->snapshotId;
        seen.snapshotPath = r->snapshotPath;
        seen.clusGUID = r->volGUIDForClust;
        seen.initCheckPoint = r->initCheckPoint;
        seen.forceFull = r->getForceFullTransfer();
        seen.noDataTransfer = r->noDataTransfer;
        seen.extentSize = r->extentSize;
        seen.senderSet = r->sender != nullptr;
        seen.useDriverExtents = use;
        seen.driverExtents = ext;
        seen.driverExtentSize = size;
    }

    // The no-data-read value as the settings read it back; -100 if unset.
    static int NoDataRead(REVUReader& r) {
        int v = -5;
        // Any error from the settings becomes -100, the value the NoDataReadValue rows use for a
        // value that was never stored.
        return r.settings->GetNoDataReadSetting(v).IsError() ? -100 : v;
    }
    int NoDataRead() { return NoDataRead(reader); }
    // Stores any number as the no-data-read value of the reader's volume.
    static void SetNoDataRead(REVUReader& r, int value) {
        // SetNoDataReadInReg(false) makes the settings write their own key, storing 0
        // (ApplicationType106HasNoReader reads 0 back after it), so the key exists before it is
        // overwritten.
        ASSERT_FALSE(r.settings->SetNoDataReadInReg(false).IsError());
        std::string text = ReadFileBytes(RegistrySectionPath(kNoDataReadSection));
        size_t at = text.find("iNO_DATA_READ_");
        ASSERT_NE(at, std::string::npos) << text;
        // The key runs from the "iNO_DATA_READ_" prefix up to '=', so the test need not know the
        // suffix the settings append for the volume.
        std::string name = text.substr(at, text.find('=', at) - at);
        // Stores any integer, including values the settings never write themselves (2, -3), then
        // reads it back through the settings to confirm.
        ASSERT_FALSE(RegistrySetInt(kNoDataReadSection, name, value).IsError());
        ASSERT_EQ(NoDataRead(r), value);
    }
    void SetNoDataRead(int value) { SetNoDataRead(reader, value); }

    // Keeps the level and text of each line logged under kLabel, in order, so that whole sequences
    // can be compared.
    static std::vector<std::pair<int, std::string>> StepLines(const LogCapture& log) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& l : log.lines())
            if (l.label == kLabel) out.emplace_back(l.level, l.text);
        return out;
    }
};

using Lines = std::vector<std::pair<int, std::string>>;

TEST_F(DataStepTest, FullStepConfiguresTheReaderAndStreamsTheLun) {
    // SetBackUpRequest also creates the settings; MissingRequestSettingsOrHost shows that
    // assigning the request directly leaves them uncreated.
    reader.SetBackUpRequest(Request().c_str());
    // 0 is the value under which the step reads the data and calls the host.
    SetNoDataRead(0);
    ASSERT_FALSE(RegistrySetInt("~Orvalent/REVU", "iREVU_BLOCK_SIZE", 131072).IsError());
    LogCapture log;
    CTuError err = reader.SendFSData();
    ASSERT_FALSE(err.IsError()) << err.AsString();

    // Exact host call sequence; SendFileStart carries the rounded-up LUN size of 10551296 bytes.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"SendFileStart(10551296,1)", "SendFileData", "SendFileEnd"}));
    ASSERT_TRUE(seen.called);
    EXPECT_EQ(seen.jobId, 77u);
    EXPECT_EQ(seen.appTypeId, 33u);
    EXPECT_EQ(seen.archGroupCopyId, 9u);
    EXPECT_EQ(seen.appId, 5u);
    EXPECT_EQ(seen.clientId, 3u);
    EXPECT_EQ(seen.appGUID, "guid-1");
    EXPECT_EQ(seen.volumeID, "/dev/vg0/data");
    EXPECT_EQ(seen.mountPath, "/dev/vg0/data");
    EXPECT_EQ(seen.snapshotId, "");
    EXPECT_EQ(seen.snapshotPath, image);
    EXPECT_EQ(seen.clusGUID, "");
    EXPECT_EQ(seen.initCheckPoint, 12);
    EXPECT_FALSE(seen.forceFull);
    EXPECT_FALSE(seen.noDataTransfer);
    // The block size is fetched for the front end; the reader's own extent
    // size is left for the transfer to set.
    EXPECT_EQ(reader.revuBlockSize, 131072u);
    // The reader's extent size stays at 65536 even though the block size was set to 131072.
    EXPECT_EQ(seen.extentSize, 65536u);
    EXPECT_FALSE(seen.senderSet);
    EXPECT_EQ(reader.appTypeId, 33);
    // A successful step leaves the value at 1 instead of 0, which is why a second step in the same
    // job sends nothing.
    EXPECT_EQ(NoDataRead(), 1);
    EXPECT_FALSE(reader.forceFull);

    // Levels are the ones the step logs; the block count of 161 is 10551296 / 65536.
    const Lines expected = {
        {-1, "Volume reader object , apptypeid=33"},
        {-1, "Got Source volume ID:[/dev/vg0/data]"},
        {-1, "Got Source volume mountpath:[/dev/vg0/data]"},
        {0, "HubServer Hostname=[localhost]"},
        {0, "Job [77] is running"},
        {-1, "Got JOBId:[77]"},
        {0, "SnapShotid=NULL,CheckPoint=12,Volid=/dev/vg0/data,strSnapshotPath=" + image + ", bForceFull=0"},
        {-1, "Lun file size:[10551296], BlockCount=[161]"},
    };
    EXPECT_EQ(StepLines(log), expected);
    // Every line the step logs carries the reader's job id.
    for (const auto& l : log.lines()) {
        if (l.label == kLabel) {
            EXPECT_EQ(l.jobId, 77u) << l.text;
        }
    }
}

// The LUN is the device size rounded up to whole 65536-byte extents: 3 * 65536 + 1 needs 4 extents
// (262144 bytes), and 512 bytes needs 1 extent (65536 bytes).
TEST_F(DataStepTest, LunSizeIsTheDeviceRoundedUpToWholeExtents) {
    struct Row {
        long long device;
        long long lun;
        long long extents;
    } rows[] = {
        {10 * 1024 * 1024 + 8192, 10551296, 161},
        {10 * 1024 * 1024, 10485760, 160},
        {3 * 65536, 196608, 3},
        {3 * 65536 + 1, 262144, 4},
        {512, 65536, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.device);
        MakeImage(image, r.device);
        RecordingHost h;
        // A fresh host and reader for each row; the home is shared, so job 77 stays running from
        // SetUp.
        REVUReader rd;
        rd.hostInterface = &h;
        rd.SetBackUpRequest(Request().c_str());
        // Stores 0 so that every row reads the data.
        ASSERT_FALSE(rd.settings->SetNoDataReadInReg(false).IsError());
        LogCapture log;
        CTuError err = rd.SendFSData();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        ASSERT_FALSE(h.calls.empty());
        EXPECT_EQ(h.calls[0], "SendFileStart(" + std::to_string(r.lun) + ",1)");
        EXPECT_EQ(log.LevelOf("Lun file size:[" + std::to_string(r.lun) + "], BlockCount=[" +
                              std::to_string(r.extents) + "]"),
                  -1);
    }
}

// Value 1 returns at once; 2 and -3 fake a transfer of size 0 with no data; 0 and an unset value
// read normally. Every row leaves the value at 1.
TEST_F(DataStepTest, NoDataReadValue) {
    struct Row {
        int value;  // -100: not set at all
        std::vector<std::string> calls;
        int after;
        std::string line;
        int level;
    } rows[] = {
        {1, {}, 1, "Returning without doing anything for [%s]", 0},
        {2, {"SendFileStart(0,1)", "SendFileEnd"}, 1,
         "No data read & checksum set (we have to fake it , returning true without sending any data for [%s]", 0},
        {-3, {"SendFileStart(0,1)", "SendFileEnd"}, 1,
         "No data read & checksum set (we have to fake it , returning true without sending any data for [%s]", 0},
        {0, {"SendFileStart(10551296,1)", "SendFileData", "SendFileEnd"}, 1, "", 0},
        {-100, {"SendFileStart(10551296,1)", "SendFileData", "SendFileEnd"}, 1,
         "Unable to get the no data read setting, means a normal backup\\replication goign ahead with the read.", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        // Each row gets its own home, so the job store is empty and job 77 has to be marked
        // running again.
        TempHome fresh;  // a registry of its own for every row
        ASSERT_FALSE(JobStoreSetState(77, 1).IsError());
        RecordingHost h;
        REVUReader rd;
        rd.hostInterface = &h;
        rd.SetBackUpRequest(Request().c_str());
        // The -100 row stores nothing, so the settings find no value.
        if (r.value != -100) SetNoDataRead(rd, r.value);
        LogCapture log;
        CTuError err = rd.SendFSData();
        EXPECT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(h.calls, r.calls);
        EXPECT_EQ(NoDataRead(rd), r.after);
        if (!r.line.empty()) {
            char buf[1024];
            // The expected line is a format whose %s is filled with the request text, as the step
            // logs it.
            std::snprintf(buf, sizeof buf, r.line.c_str(), rd.backupRequest.c_str());
            EXPECT_EQ(log.LevelOf(buf), r.level);
        }
        // No reader is made unless the data are read.
        EXPECT_EQ(log.Contains("Volume reader object , apptypeid=33"), r.value == 0 || r.value == -100);
    }
}

TEST_F(DataStepTest, ApplicationType106HasNoReader) {
    REVUReader rd;
    rd.hostInterface = &host;
    std::string req = Request();
    // 14 is the length of "app_type_id=33", so only that key's value changes.
    req.replace(req.find("app_type_id=33"), 14, "app_type_id=106");
    rd.SetBackUpRequest(req.c_str());
    ASSERT_FALSE(rd.settings->SetNoDataReadInReg(false).IsError());
    LogCapture log;
    CTuError err = rd.SendFSData();
    ASSERT_TRUE(err.IsError());
    ASSERT_GE(err.Frames().size(), 2u);
    EXPECT_EQ(err.Frames().front().text, "Unable to instantiate the volume reader object");
    // Every error in this file ends with a frame whose text is a single space.
    EXPECT_EQ(err.Frames().back().text, " ");
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(log.LevelOf("Volume reader object , apptypeid=106"), -1);
    EXPECT_EQ(log.LevelOf("Unable to instantiate the volume reader object , apptypeid=106"), -1);
    // The closing steps are skipped here: the value is left as it was.
    EXPECT_EQ(NoDataRead(rd), 0);
}

TEST_F(DataStepTest, NoValidJobIdFailsBeforeAnyHostCall) {
    const std::string text =
        "Job [0] is NOT running\\valid, will fail the REVU data transfer.This request could have been triggered by "
        "deleted subclient content or deleted subclient or by an old data set with scheduling policy in dsm.";
    // A zero, an empty value, a non-numeric value and a missing key are all treated as no valid
    // job.
    for (const char* jobLine : {"job_id=0\n", "job_id=\n", "job_id=abc\n", ""}) {
        SCOPED_TRACE(jobLine);
        RecordingHost h;
        REVUReader rd;
        rd.hostInterface = &h;
        rd.jobId = 77;
        std::string req = Request();
        // 10 is the length of "job_id=77\n", newline included, so the missing-key case removes the
        // whole line.
        req.replace(req.find("job_id=77\n"), 10, jobLine);
        rd.SetBackUpRequest(req.c_str());
        ASSERT_FALSE(rd.settings->SetNoDataReadInReg(false).IsError());
        LogCapture log;
        CTuError err = rd.SendFSData();
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(err.ErrNo(), -1);
        EXPECT_EQ(err.Message(), text);
        EXPECT_EQ(err.Frames().back().text, " ");
        EXPECT_EQ(log.LevelOf(text), 0);
        EXPECT_TRUE(h.calls.empty());
        // The preset 77 from this reader is overwritten with 0 taken from the request.
        EXPECT_EQ(rd.jobId, 0u);
        // Even though the step fails, it still sets the value to 1.
        EXPECT_EQ(NoDataRead(rd), 1);
    }
}

TEST_F(DataStepTest, JobMustBeRunning) {
    // The logged line has " , " where the error text has two spaces; both are checked exactly.
    const std::string logLine =
        "Job [77] is NOT running , will fail the REVU data transfer.This request could have been triggered by "
        "deleted subclient content or deleted subclient or by an old data set with scheduling policy in dsm.";
    const std::string errText =
        "Job [77] is NOT running  will fail the REVU data transfer.This request could have been triggered by "
        "deleted subclient content or deleted subclient or by an old data set with scheduling policy in dsm.";
    // 0: not in the store at all. Pending (2) fails here although the
    // transfer's own probe would go on with it.
    for (int state : {0, 2, 3, 4, 5, 6, 7, 10}) {
        SCOPED_TRACE(state);
        // State 0 removes the job from the store instead of storing the number 0.
        if (state == 0)
            ASSERT_FALSE(JobStoreRemove(77).IsError());
        else
            ASSERT_FALSE(JobStoreSetState(77, state).IsError());
        RecordingHost h;
        REVUReader rd;
        rd.hostInterface = &h;
        rd.SetBackUpRequest(Request().c_str());
        ASSERT_FALSE(rd.settings->SetNoDataReadInReg(false).IsError());
        LogCapture log;
        CTuError err = rd.SendFSData();
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(err.ErrNo(), -1);
        EXPECT_EQ(err.Message(), errText);
        EXPECT_EQ(log.LevelOf(logLine), -1);
        EXPECT_TRUE(h.calls.empty());
        EXPECT_EQ(NoDataRead(rd), 1);
    }
}

TEST_F(DataStepTest, AnUnusableJobStoreDoesNotStopTheStep) {
    // Replacing the jobs directory with a plain file means the job store cannot be created.
    ASSERT_EQ(std::system(("rm -rf '" + (home / "jobs") + "'").c_str()), 0);
    WriteFileBytes(home / "jobs", "not a directory");
    reader.SetBackUpRequest(Request().c_str());
    SetNoDataRead(0);
    LogCapture log;
    CTuError err = reader.SendFSData();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"SendFileStart(10551296,1)", "SendFileData", "SendFileEnd"}));
    bool found = false;
    for (const auto& l : StepLines(log)) {
        // rfind with a start position of 0 tests whether the line begins with the given text.
        if (l.second.rfind("Error in initializing the jobQry object [job store ", 0) == 0) {
            found = true;
            // The store error is logged at level -1, and the step still sends all three host
            // calls.
            EXPECT_EQ(l.first, -1);
            EXPECT_NE(l.second.find("cannot be created"), std::string::npos) << l.second;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(DataStepTest, HostFailures) {
    struct Row {
        const char* failing;
        std::vector<std::string> calls;
        const char* text;
        int senderDeaths;  // a sender exists only once file data ran
    } rows[] = {
        {"SendFileStart", {"SendFileStart(10551296,1)"}, "Failed to send file start", 0},
        {"SendFileData", {"SendFileStart(10551296,1)", "SendFileData"}, "Failed to send file data", 0},
        {"SendFileEnd", {"SendFileStart(10551296,1)", "SendFileData", "SendFileEnd"}, "Failed to send file End", 1},
    };
    // Each row makes one host call fail with EIO; the calls stop at the failing one and the error
    // keeps EIO but carries the row's text.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failing);
        RecordingHost h;
        h.failOn = {r.failing};
        h.failErrNo = EIO;
        int senderDeaths = 0;
        // Gives the reader a sender only if the file data callback runs; in the SendFileData row
        // it is not reached, so 0 deaths are expected.
        h.onFileData = [&](REVUVolumeReader* rdr, bool, std::vector<unsigned long>&, unsigned long) {
            rdr->sender = new WatchedSender(&senderDeaths);
            return CTuError();
        };
        REVUReader rd;
        rd.hostInterface = &h;
        rd.SetBackUpRequest(Request().c_str());
        ASSERT_FALSE(rd.settings->SetNoDataReadInReg(false).IsError());
        CTuError err = rd.SendFSData();
        ASSERT_TRUE(err.IsError());
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EIO));
        EXPECT_EQ(err.Message(), r.text);
        EXPECT_EQ(err.Frames().back().text, " ");
        EXPECT_EQ(h.calls, r.calls);
        // The reader (and with it the sender the host gave it) is gone.
        EXPECT_EQ(senderDeaths, r.senderDeaths);
        // Each host failure still leaves the value at 1.
        EXPECT_EQ(NoDataRead(rd), 1);
    }
}

TEST_F(DataStepTest, TheReaderIsDeletedWhenFileDataFails) {
    int senderDeaths = 0;
    host.onFileData = [&](REVUVolumeReader* rdr, bool, std::vector<unsigned long>&, unsigned long) {
        rdr->sender = new WatchedSender(&senderDeaths);
        // The error the host returns keeps its EPIPE, but its message is replaced by the step's
        // own text.
        return FXErrorUtil::ErrorErrNo(FX_HERE, EPIPE, "transfer broke");
    };
    reader.SetBackUpRequest(Request().c_str());
    SetNoDataRead(0);
    CTuError err = reader.SendFSData();
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EPIPE));
    EXPECT_EQ(err.Message(), "Failed to send file data");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"SendFileStart(10551296,1)", "SendFileData"}));
    // The sender dies exactly once, along with the reader that owned it.
    EXPECT_EQ(senderDeaths, 1);
}

TEST_F(DataStepTest, ForceFullHandBack) {
    struct Row {
        const char* name;
        bool forceIn;
        // The callback calls forceFullTransfer on the volume reader, as the transfer would itself.
        bool readerGoesFull;  // the transfer switches to a full copy itself
        bool endFails;
        bool forceOut;
    } rows[] = {
        {"incremental", false, false, false, false},
        {"asked for by the destination", true, false, false, true},
        {"switched by the transfer", false, true, false, true},
        {"step failed", false, true, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        RecordingHost h;
        // With SendFileEnd failing, a switch to full made by the transfer is not handed back
        // (forceOut false).
        if (r.endFails) h.failOn = {"SendFileEnd"};
        bool readerSawForce = false;
        h.onFileData = [&](REVUVolumeReader* rdr, bool, std::vector<unsigned long>&, unsigned long) {
            readerSawForce = rdr->getForceFullTransfer();
            if (r.readerGoesFull) rdr->forceFullTransfer();
            return CTuError();
        };
        REVUReader rd;
        rd.hostInterface = &h;
        rd.forceFull = r.forceIn;
        rd.SetBackUpRequest(Request().c_str());
        ASSERT_FALSE(rd.settings->SetNoDataReadInReg(false).IsError());
        LogCapture log;
        CTuError err = rd.SendFSData();
        EXPECT_EQ(err.IsError(), r.endFails);
        // The reader sees a forced full transfer only when the destination asked for one.
        EXPECT_EQ(readerSawForce, r.forceIn);
        EXPECT_EQ(log.Contains("Got ForceFull:true"), r.forceIn);
        if (r.forceIn) {
            EXPECT_EQ(log.LevelOf("Got ForceFull:true"), -1);
        }
        EXPECT_EQ(rd.forceFull, r.forceOut);
        EXPECT_EQ(rd.GetForceFullTransfer(), r.forceOut);
    }
}

TEST_F(DataStepTest, VirtualClientNoDataSendAndDriverExtents) {
    // cluster_guid reaches the reader as its cluster GUID, and no_data_send=1 sets noDataTransfer.
    reader.SetBackUpRequest(Request("virtual_client=1\ncluster_guid=CG-1\nno_data_send=1\n").c_str());
    SetNoDataRead(0);
    reader.useDriverExtents = true;
    reader.driverExtents = {1, 5, 9};
    reader.driverExtentSize = 4096;
    host.onFileData = [this](REVUVolumeReader* r, bool use, std::vector<unsigned long>& ext, unsigned long size) {
        Record(r, use, ext, size);
        // The list is passed by reference: the added 42 appears in reader.driverExtents after the
        // step.
        ext.push_back(42);  // the host may work on the list it is given
        return CTuError();
    };
    LogCapture log;
    CTuError err = reader.SendFSData();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(seen.clusGUID, "CG-1");
    EXPECT_TRUE(seen.noDataTransfer);
    EXPECT_TRUE(seen.useDriverExtents);
    EXPECT_EQ(seen.driverExtents, (std::vector<unsigned long>{1, 5, 9}));
    EXPECT_EQ(seen.driverExtentSize, 4096u);
    EXPECT_EQ(reader.driverExtents, (std::vector<unsigned long>{1, 5, 9, 42}));
    // kNoLevel means the line was not logged at all.
    EXPECT_EQ(log.LevelOf("No data xfer set"), EvDebug::kNoLevel);
}

TEST_F(DataStepTest, BadNoDataSendValueIsLoggedAndIgnored) {
    reader.SetBackUpRequest(Request("no_data_send=maybe\n").c_str());
    SetNoDataRead(0);
    LogCapture log;
    CTuError err = reader.SendFSData();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // A value that is not a number is neither logged nor an error; noDataTransfer stays false.
    EXPECT_EQ(log.LevelOf("Unable to get the no data send setting, ignoring this error and goign ahead with the send."),
              EvDebug::kNoLevel);
    EXPECT_FALSE(seen.noDataTransfer);
}

TEST_F(DataStepTest, DeviceThatCannotBeSizedFailsBeforeFileStart) {
    std::string req = Request();
    // Points the snapshot at a file that does not exist, so the device size cannot be read.
    req.replace(req.find(image), image.size(), dir / "missing.img");
    reader.SetBackUpRequest(req.c_str());
    SetNoDataRead(0);
    LogCapture log;
    CTuError err = reader.SendFSData();
    ASSERT_TRUE(err.IsError());
    // Checks only the start of the message, since the system error text follows it.
    EXPECT_EQ(err.Message().rfind("Failed to get Lun file size:[0] Error:[", 0), 0u) << err.Message();
    EXPECT_EQ(err.Frames().back().text, " ");
    EXPECT_EQ(log.LevelOf(err.Message()), -1);
    EXPECT_TRUE(host.calls.empty());
    // Failing before SendFileStart still sets the value to 1.
    EXPECT_EQ(NoDataRead(), 1);
}

TEST_F(DataStepTest, MissingSnapshotPathFailsBeforeFileStart) {
    std::string req = Request();
    // 10 covers "snapshot=" (9 characters) plus the newline, so the whole line goes.
    req.replace(req.find("snapshot=" + image + "\n"), image.size() + 10, "");
    reader.SetBackUpRequest(req.c_str());
    SetNoDataRead(0);
    CTuError err = reader.SendFSData();
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
    EXPECT_EQ(err.Message(), "Unable to get the snapshot path to be replicated.");
    EXPECT_TRUE(host.calls.empty());
}

// Each missing precondition fails with EINVAL before any host call.
TEST_F(DataStepTest, MissingRequestSettingsOrHost) {
    {
        SCOPED_TRACE("empty request");
        CTuError err = reader.SendFSData();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
        EXPECT_EQ(err.Frames().front().text, "Cannot start sending FS metadata, backup request has not been set");
        EXPECT_EQ(err.Frames().back().text, " ");
    }
    {
        SCOPED_TRACE("request set without SetBackUpRequest");
        REVUReader rd;
        rd.hostInterface = &host;
        // Assigning the request directly skips SetBackUpRequest, so no settings are created.
        rd.backupRequest = Request();
        CTuError err = rd.SendFSData();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
        EXPECT_NE(err.Message().find("settings have not been created"), std::string::npos) << err.Message();
        EXPECT_EQ(err.Frames().back().text, " ");
    }
    {
        SCOPED_TRACE("no host interface");
        REVUReader rd;
        rd.SetBackUpRequest(Request().c_str());
        ASSERT_FALSE(rd.settings->SetNoDataReadInReg(false).IsError());
        CTuError err = rd.SendFSData();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
        EXPECT_EQ(err.Message(), "The host interface has not been set");
        EXPECT_EQ(err.Frames().back().text, " ");
    }
    EXPECT_TRUE(host.calls.empty());
}

// The no-data-read value and the REVU registry values live side by side,
// whichever is written first.
TEST_F(DataStepTest, RegistryValuesAndTheNoDataReadValueCoexist) {
    // The hub hostname is written before the settings exist and the block size after, showing that
    // the order does not matter.
    ASSERT_FALSE(RegistrySet("~Orvalent/REVU", "sHUB_HOSTNAME", "hub.example").IsError());
    reader.SetBackUpRequest(Request().c_str());
    SetNoDataRead(0);
    ASSERT_FALSE(RegistrySetInt("~Orvalent/REVU", "iREVU_BLOCK_SIZE", 262144).IsError());
    LogCapture log;
    ASSERT_FALSE(reader.SendFSData().IsError());
    EXPECT_EQ(log.LevelOf("HubServer Hostname=[hub.example]"), 0);
    EXPECT_EQ(reader.revuBlockSize, 262144u);
    EXPECT_EQ(NoDataRead(), 1);
}

TEST_F(DataStepTest, ASecondDataStepInTheSameJobSendsNothing) {
    reader.SetBackUpRequest(Request().c_str());
    SetNoDataRead(0);
    ASSERT_FALSE(reader.SendFSData().IsError());
    host.calls.clear();
    LogCapture log;
    // After the first step the value is 1, so the second returns at once with no host calls.
    ASSERT_FALSE(reader.SendFSData().IsError());
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(log.LevelOf("Returning without doing anything for [" + reader.backupRequest + "]"), 0);
}

}  // namespace
