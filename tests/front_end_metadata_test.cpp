/*
 * Tests how REVUReader sends file-system metadata. A backup request of newline-ended key=value
 * lines is given to SetBackUpRequest. SendFSMetadata then stats the snapshot root and drives the
 * host through SendDirStart, one AddDirEntry for "lun", and SendDirEnd; RecordingHost records each
 * of these calls as a string. The fixture wires a reader to its host with job id 77, while tests
 * that need fresh state build their own pair the same way. The checks cover the errno inside
 * CTuError, the first and last error frames, captured log lines and the no-data-read setting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "platform/Registry.h"
#include "revu/REVUReader.h"
#include "support/FakeHost.h"
#include "support/TestHome.h"

namespace {

// The extra text goes after job_id, so callers can add keys such as conformance_job_id or
// mount_path; each key must end in its own newline.
std::string Request(const std::string& snapshot, const std::string& extra = "") {
    return "source_volume=/dev/vg0/data\nsnapshot=" + snapshot + "\nfiler=filer1\nqtree=/vol/q1\njob_id=77\n" + extra;
}

// Starting at -5 shows whether the getter wrote anything, and -100 marks a failed lookup. Both
// stay apart from the 0 and 1 the tests expect.
int NoDataRead(REVUReader& r) {
    int v = -5;
    CTuError err = r.settings->GetNoDataReadSetting(v);
    return err.IsError() ? -100 : v;
}

class MetadataTest : public ::testing::Test {
protected:
    TempHome home;
    TempDir dir;
    RecordingHost host;
    REVUReader reader;
    void SetUp() override {
        reader.hostInterface = &host;
        reader.jobId = 77;
    }
};

TEST_F(MetadataTest, SendsRootStatusAndOneLunEntry) {
    LogCapture log;
    reader.SetBackUpRequest(Request(dir.path()).c_str());
    CTuError err = reader.SendFSMetadata();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"SendDirStart", "AddDirEntry(lun,0)", "SendDirEnd"}));
    struct stat64 st;
    ASSERT_EQ(stat64(dir.path().c_str(), &st), 0);
    EXPECT_EQ(host.rootStatus.st_ino, st.st_ino);
    EXPECT_EQ(reader.lunName, "lun");
    EXPECT_EQ(reader.snapshotPath, dir.path());
    EXPECT_EQ(NoDataRead(reader), 0);
    EXPECT_EQ(log.LevelOf("Sending FS metadata for path:[" + reader.backupRequest + "] , Fake=[0]"), -1);
    EXPECT_TRUE(log.Contains("Finished sending FS metadata for path:[" + reader.backupRequest + "] successfully."));
}

TEST_F(MetadataTest, EmptyOrNullRequestFailsWithEinval) {
    // Empty and null requests must both fail with EINVAL, and the last frame holds a single space.
    // Each uses a fresh reader on the fixture's host, so the host must still be untouched after
    // the loop.
    for (const char* req : {"", static_cast<const char*>(nullptr)}) {
        REVUReader r;
        r.hostInterface = &host;
        r.SetBackUpRequest(req);
        CTuError err = r.SendFSMetadata();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
        ASSERT_GE(err.Frames().size(), 2u);
        EXPECT_EQ(err.Frames().front().text, "Cannot start sending FS metadata, backup request has not been set");
        EXPECT_EQ(err.Frames().back().text, " ");
    }
    EXPECT_TRUE(host.calls.empty());
}

// With conformance_job_id equal to the reader's jobId, an unforced job skips every host call, sets
// no-data-read to 1 and logs why. forceFull sends the usual three calls and leaves the setting at
// 0.
TEST_F(MetadataTest, ConformanceShortcut) {
    struct Case {
        bool forceFull;
        std::vector<std::string> calls;
        int noDataRead;
    } cases[] = {
        {false, {}, 1},
        {true, {"SendDirStart", "AddDirEntry(lun,0)", "SendDirEnd"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forceFull);
        RecordingHost h;
        REVUReader r;
        r.hostInterface = &h;
        r.jobId = 77;
        r.forceFull = c.forceFull;
        LogCapture log;
        r.SetBackUpRequest(Request(dir.path(), "conformance_job_id=77\n").c_str());
        CTuError err = r.SendFSMetadata();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(h.calls, c.calls);
        EXPECT_EQ(NoDataRead(r), c.noDataRead);
        if (!c.forceFull) {
            auto texts = log.texts();
            EXPECT_NE(texts.end(), std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
                          return t.find("Volume's data was transferred as part of the DSM conformance job") == 0;
                      }));
        }
    }
}

TEST_F(MetadataTest, MissingSnapshotRootFailsWithErrnoBeforeAnyHostCall) {
    LogCapture log;
    std::string missing = dir.path() + "/nope";
    reader.SetBackUpRequest(Request(missing).c_str());
    CTuError err = reader.SendFSMetadata();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT)) << err.AsString();
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(err.Frames().front().text,
              "Stat on root of backup:[" + missing + "]:[2]:[No such file or directory] failed");
    EXPECT_EQ(err.Frames().back().text, " ");
    // The log text differs from the error frame by the space before the colon. It must appear
    // twice in a row: first with no level, then at level -1.
    std::string line = "Stat on root of backup :[" + missing + "]:[2]:[No such file or directory] failed";
    int plain = log.IndexOf(line);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(log.lines()[static_cast<size_t>(plain)].level, EvDebug::kNoLevel);
    EXPECT_EQ(log.lines()[static_cast<size_t>(plain) + 1].text, line);
    EXPECT_EQ(log.lines()[static_cast<size_t>(plain) + 1].level, -1);
}

// A failing host call ends the sequence at that call, so the recorded count is its position: 1, 2
// or 3. The entry stays "lun" even when mount_path holds a space.
TEST_F(MetadataTest, EntryIsAlwaysLunAndHostFailuresArePushed) {
    struct Case {
        const char* failOn;
        const char* message;
        size_t calls;
    } cases[] = {
        {"SendDirStart", "SendDirStart failed", 1},
        {"AddDirEntry", "AddDirEntry failed", 2},
        {"SendDirEnd", "SendDirEnd failed", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failOn);
        RecordingHost h;
        h.failOn = {c.failOn};
        h.failErrNo = EIO;
        REVUReader r;
        r.hostInterface = &h;
        r.jobId = 77;
        r.SetBackUpRequest(Request(dir.path(), "mount_path=/srv/weird name\n").c_str());
        CTuError err = r.SendFSMetadata();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EIO));
        EXPECT_EQ(err.Message(), c.message);
        EXPECT_EQ(err.Frames().back().text, " ");
        EXPECT_EQ(h.calls.size(), c.calls);
        if (h.calls.size() > 1) {
            EXPECT_EQ(h.calls[1], "AddDirEntry(lun,0)");
        }
    }
}

// Without a snapshot key, EINVAL is returned before any host call.
TEST_F(MetadataTest, RequestWithoutSnapshotFails) {
    reader.SetBackUpRequest("source_volume=/dev/x\njob_id=77\n");
    CTuError err = reader.SendFSMetadata();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
    EXPECT_EQ(err.Message(), "Unable to get the snapshot path to be replicated.");
    EXPECT_TRUE(host.calls.empty());
}

// Covers control bytes, text with no '=', a 100,000-byte line, an empty key and an upper-case key.
// Each must give an error and leave its host with no calls.
TEST_F(MetadataTest, GarbageRequestNeverCrashes) {
    const std::string garbage[] = {
        std::string("\x01\x02\xff=\n==\n", 7), "just words", std::string(100000, 'a'), "=value", "KEY=upper"};
    for (const auto& g : garbage) {
        RecordingHost h;
        REVUReader r;
        r.hostInterface = &h;
        r.jobId = 77;
        r.SetBackUpRequest(g.c_str());
        CTuError err = r.SendFSMetadata();
        EXPECT_TRUE(err.IsError());
        EXPECT_TRUE(h.calls.empty());
    }
}

// A second request replaces backupRequest but keeps the first settings object, so the settings
// read earlier stay in force.
TEST_F(MetadataTest, LaterRequestKeepsFirstSettings) {
    reader.SetBackUpRequest(Request(dir.path()).c_str());
    REVUUtils* first = reader.settings;
    reader.SetBackUpRequest(Request("/elsewhere").c_str());
    EXPECT_EQ(reader.settings, first);
    EXPECT_NE(reader.backupRequest.find("/elsewhere"), std::string::npos);
}

// The reader holds the lock on "job77", so another mutex of that name cannot take it. Once the
// reader is destroyed, a new mutex of that name must succeed.
TEST_F(MetadataTest, DestructorReleasesNamedMutex) {
    {
        REVUReader r;
        r.jobMutex = new CNamedMutex("job77");
        ASSERT_TRUE(r.jobMutex->lock());
        CNamedMutex other("job77");
        EXPECT_FALSE(other.trylock());
    }
    CNamedMutex again("job77");
    EXPECT_TRUE(again.trylock());
}

}  // namespace
