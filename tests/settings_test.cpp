/*
 * Tests how REVUUtils reads settings: values from a key=value request text, errors that name a
 * missing or malformed key, and registry settings for no-data-read, block size and no-data-send.
 * It also tests the per-volume checksum database file names and the database paths recorded for
 * each job. Every test runs under its own TempHome, so registry values and database folders
 * written by one test are not read by another.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/Registry.h"
#include "platform/REVUUtils.h"
#include "support/TestHome.h"

namespace {

// Holds every key the getters below read and no conformance job id, so that getter's failure can
// be checked.
const char* kRequest =
    "# a backup request\n"
    "source_volume=/dev/vg0/data\n"
    "snapshot=/dev/vg0/snap\n"
    "mount_path=/srv/data\n"
    "filer=filer1\n"
    "qtree=/vol/q1\n"
    "client_id=3\n"
    "app_id=11\n"
    "app_type_id=29\n"
    "arch_group_copy_id=5\n"
    "app_guid={abc}\n"
    "job_id=1234\n";

TEST(Settings, RequestValues) {
    TempHome home;
    REVUUtils u(kRequest);
    EXPECT_TRUE(u.RequestValid());
    EXPECT_EQ(u.GetAppTypeId(), 29u);
    EXPECT_EQ(u.GetArchGroupCopyId(), 5u);
    EXPECT_EQ(u.GetAppId(), 11u);
    EXPECT_EQ(u.GetClientId(), 3u);
    EXPECT_EQ(u.GetAppGUID(), "{abc}");
    // GetSourceVolumeMountPath returns source_volume, while GetVolumeMountPath further down
    // returns mount_path.
    EXPECT_EQ(u.GetSourceVolumeMountPath(), "/dev/vg0/data");
    std::string s;
    EXPECT_FALSE(u.GetSnapShotPath(s).IsError());
    EXPECT_EQ(s, "/dev/vg0/snap");
    EXPECT_FALSE(u.GetVolumeMountPath(s).IsError());
    EXPECT_EQ(s, "/srv/data");
    unsigned long long job = 0;
    EXPECT_FALSE(u.GetJobId(job).IsError());
    EXPECT_EQ(job, 1234u);
    unsigned long long conf = 42;
    // A failing getter leaves its output untouched here: conf keeps 42.
    EXPECT_TRUE(u.GetCorvaneJobIdForDSMConformanceJob(conf).IsError());
    EXPECT_EQ(conf, 42u);
}

TEST(Settings, MissingAndMalformedValuesNameTheValue) {
    TempHome home;
    struct Case {
        const char* request;
        const char* value;
    } cases[] = {
        {"source_volume=/x\n", "snapshot"},
        {"source_volume=/x\nsnapshot=\n", "snapshot"},
        {"snapshot=/s\njob_id=12x\n", "job_id"},
        {"snapshot=/s\n", "job_id"},
        {"not a request", "job_id"},
    };
    // Each case makes one getter fail with EINVAL and a message naming the key. An empty value
    // counts as missing, "12x" is malformed, and text without '=' has no job_id. GetJobId also
    // resets job from 99 to 0 on failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        REVUUtils u(c.request);
        std::string s;
        unsigned long long job = 99;
        CTuError err = std::string(c.value) == "snapshot" ? u.GetSnapShotPath(s) : u.GetJobId(job);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
        EXPECT_NE(err.AsString().find(c.value), std::string::npos) << err.AsString();
        if (std::string(c.value) == "job_id") {
            EXPECT_EQ(job, 0u);
        }
    }
}

TEST(Settings, NoDataReadPersistsAcrossProcesses) {
    TempHome home;
    {
        REVUUtils u(kRequest);
        int v = 7;
        EXPECT_TRUE(u.GetNoDataReadSetting(v).IsError());
        ASSERT_FALSE(u.SetNoDataReadInReg(true).IsError());
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status: 10 on error, otherwise the value read. A status
    // of 1 shows that the true written by another object was read back from the registry in a new
    // process.
    if (child == 0) {
        REVUUtils u(kRequest);
        int v = 0;
        _exit(u.GetNoDataReadSetting(v).IsError() ? 10 : v);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    REVUUtils u(kRequest);
    ASSERT_FALSE(u.SetNoDataReadInReg(false).IsError());
    int v = 5;
    ASSERT_FALSE(u.GetNoDataReadSetting(v).IsError());
    EXPECT_EQ(v, 0);
    // Another volume has its own value.
    REVUUtils other("source_volume=/dev/vg0/other\n");
    EXPECT_TRUE(other.GetNoDataReadSetting(v).IsError());
}

TEST(Settings, BlockSizeAndNoDataSend) {
    TempHome home;
    REVUUtils u(5, 29, 11, "/dev/vg0/data", "/dev/vg0/data", 1, 3, "");
    unsigned int size = 65536;
    // An unset block size is an error that keeps 65536, and "-1" is refused with EINVAL, keeping
    // the 4096 read before.
    EXPECT_TRUE(u.GetREVUBlockSize(size).IsError());
    EXPECT_EQ(size, 65536u);
    ASSERT_FALSE(RegistrySet(kRevuSection, "iREVU_BLOCK_SIZE", "4096").IsError());
    EXPECT_FALSE(u.GetREVUBlockSize(size).IsError());
    EXPECT_EQ(size, 4096u);
    ASSERT_FALSE(RegistrySet(kRevuSection, "iREVU_BLOCK_SIZE", "-1").IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(u.GetREVUBlockSize(size), EINVAL));
    EXPECT_EQ(size, 4096u);

    int v = 9;
    // Unlike the block size, an unset no-data-send reads as 0 without error.
    EXPECT_FALSE(u.GetNoDataSendSettingFromReg(v).IsError());
    EXPECT_EQ(v, 0);
    ASSERT_FALSE(RegistrySetBool(kRevuSection, "bREVU_NO_DATA_SEND", true).IsError());
    EXPECT_FALSE(u.GetNoDataSendSettingFromReg(v).IsError());
    EXPECT_EQ(v, 1);
    // The request's no_data_send=0 gives 0 even though the registry now holds true.
    REVUUtils req("source_volume=/x\nno_data_send=0\n");
    EXPECT_FALSE(req.GetNoDataSendSettingFromReg(v).IsError());
    EXPECT_EQ(v, 0);
}

TEST(Settings, DatabasePathsDifferPerVolumeAndStayInTheDbDir) {
    TempHome home;
    // These volumes include pairs that differ only by '/' against '_' and names with "..", braces
    // and shell syntax. The size check at the end shows that all six give distinct file names.
    const char* volumes[] = {"/dev/vg0/data", "/dev/vg0/data2", "/dev/vg0_data", "/dev/vg0/../x",
                             "{6B29FC40-CA47-1067-B31D-00DD010662DA}", "a b;$(rm -rf /)"};
    std::set<std::string> names;
    for (const char* vol : volumes) {
        REVUUtils u(5, 29, 11, vol, vol, 1, 3, "");
        std::string dir, path;
        ASSERT_FALSE(u.GetREVUDBDir(dir).IsError());
        ASSERT_FALSE(u.GenerateREVUDBFilePath(path).IsError());
        EXPECT_EQ(path.rfind(dir + "/", 0), 0u) << path;
        std::string name = path.substr(dir.size() + 1);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find(' '), std::string::npos) << name;
        EXPECT_NE(name[0], '.');
        names.insert(name);
        // Stable for the same volume.
        std::string again;
        // Changing only the sixth constructor argument from 1 to 2 must give the same path.
        ASSERT_FALSE(REVUUtils(5, 29, 11, vol, vol, 2, 3, "").GenerateREVUDBFilePath(again).IsError());
        EXPECT_EQ(again, path);
    }
    EXPECT_EQ(names.size(), sizeof volumes / sizeof volumes[0]);
}

TEST(Settings, DatabasePathsAreRecordedOncePerJob) {
    TempHome home;
    REVUUtils u(5, 29, 11, "/dev/a", "/dev/a", 88, 3, "");
    ASSERT_FALSE(u.WriteREVUDBFilePath("/db/one.db").IsError());
    ASSERT_FALSE(u.WriteREVUDBFilePath("/db/two.db").IsError());
    // Writing one.db a second time adds nothing: the read-back keeps one copy of each path, in the
    // order first written, and a path holding a newline is refused.
    ASSERT_FALSE(u.WriteREVUDBFilePath("/db/one.db").IsError());
    std::vector<std::string> paths;
    ASSERT_FALSE(REVUUtils::ReadREVUDBFilePaths(88, paths).IsError());
    EXPECT_EQ(paths, (std::vector<std::string>{"/db/one.db", "/db/two.db"}));
    EXPECT_TRUE(u.WriteREVUDBFilePath("bad\npath").IsError());
}

}  // namespace
