/*
 * Tests the file-backed registry. Each section is a text file of key=value lines, and the key's
 * first letter (i, s or b) fixes the value's type. The tests cover typed round trips, rejection of
 * malformed values, bad types, bad keys and bad sections, atomic updates from two processes at
 * once, and the errno reported when the section's directory cannot be written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Registry.h"
#include "platform/REVUUtils.h"
#include "support/TestHome.h"

TEST(Registry, TypedRoundTripAcrossSections) {
    TempHome home;
    ASSERT_FALSE(RegistrySetInt(kRevuSection, "iMAX_SEED_FILE_SIZE", 4096).IsError());
    ASSERT_FALSE(RegistrySet(kRevuSection, "sREVU_SEED_OUT_DIR", "/srv/seed out").IsError());
    ASSERT_FALSE(RegistrySetBool(kRevuSection, "bREVU_OFFLINE_SEED", true).IsError());
    ASSERT_FALSE(RegistrySetInt("Other/Sub", "iX", -3).IsError());
    int i = 0;
    std::string s;
    // The REVUUtils readers accept the section either as two parts or as one path with nullptr;
    // both forms reach what was written through kRevuSection.
    EXPECT_TRUE(REVUUtils::GetRegInt("~Orvalent", "REVU", "iMAX_SEED_FILE_SIZE", &i));
    EXPECT_EQ(i, 4096);
    EXPECT_TRUE(REVUUtils::GetRegStr("~Orvalent/REVU", nullptr, "sREVU_SEED_OUT_DIR", s));
    EXPECT_EQ(s, "/srv/seed out");
    EXPECT_TRUE(RegistryGetInt("Other/Sub", "iX", &i));
    EXPECT_EQ(i, -3);
    bool b = false, found = false;
    EXPECT_FALSE(RegistryGetBool(kRevuSection, "bREVU_OFFLINE_SEED", &b, &found).IsError());
    EXPECT_TRUE(found && b);
    // Absent values leave the output untouched.
    i = 99;
    EXPECT_FALSE(REVUUtils::GetRegInt("~Orvalent/REVU", nullptr, "iABSENT", &i));
    EXPECT_EQ(i, 99);
    // Overwrite keeps one line per value.
    ASSERT_FALSE(RegistrySetInt(kRevuSection, "iMAX_SEED_FILE_SIZE", 2048).IsError());
    std::string text = ReadFileBytes(RegistrySectionPath(kRevuSection));
    // Keys stay in the order they were first set, an overwrite replaces its line in place, and
    // true is stored as 1.
    EXPECT_EQ(text, "iMAX_SEED_FILE_SIZE=2048\nsREVU_SEED_OUT_DIR=/srv/seed out\nbREVU_OFFLINE_SEED=1\n");
    struct stat st;
    ASSERT_EQ(stat(RegistrySectionPath(kRevuSection).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u);  // never group- or world-writable
}

TEST(Registry, MalformedValuesAndJunkLines) {
    TempHome home;
    std::string path = RegistrySectionPath(kRevuSection);
    // Creates the section's directory so that a raw file can be written there directly.
    ASSERT_TRUE(RunShell("mkdir -p '" + path.substr(0, path.rfind('/')) + "'") == 0);
    WriteFileBytes(path, "garbage line\niBAD=12abc\n# comment\n\nbFLAG=maybe\niGOOD=0x10\n=x\nsTXT=a=b\n");
    long long v = 0;
    bool found = true;
    // found starts as true; a value with trailing junk fails with EINVAL, and the message names
    // the key.
    CTuError err = RegistryGetInt64(kRevuSection, "iBAD", &v, &found);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
    EXPECT_NE(err.AsString().find("iBAD"), std::string::npos);
    bool b;
    err = RegistryGetBool(kRevuSection, "bFLAG", &b, &found);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
    EXPECT_NE(err.AsString().find("bFLAG"), std::string::npos);
    int i = 0;
    // A 0x prefix is read as hexadecimal, so 0x10 gives 16.
    EXPECT_TRUE(RegistryGetInt(kRevuSection, "iGOOD", &i));
    EXPECT_EQ(i, 16);
    std::string s;
    // Only the first '=' splits key from value, so the value keeps its own '='.
    EXPECT_TRUE(RegistryGetStr(kRevuSection, "sTXT", s));
    EXPECT_EQ(s, "a=b");
    // Typed writes refuse values that do not fit their letter.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(RegistrySet(kRevuSection, "iN", "ten"), EINVAL));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(RegistrySet(kRevuSection, "bN", "2"), EINVAL));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(RegistrySet(kRevuSection, "sN", "a\nb"), EINVAL));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(RegistrySet(kRevuSection, "xN", "1"), EINVAL));
    // A section path containing ".." is refused, and its path comes back empty.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(RegistrySet("../escape", "sN", "1"), EINVAL));
    EXPECT_TRUE(RegistrySectionPath("a/../b").empty());
}

TEST(Registry, WriteIsAtomicUnderConcurrentWriters) {
    TempHome home;
    // Two processes each set 50 distinct values; none may be lost, and the
    // file must always parse.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // Each process writes its own keys: ic0–ic49 for the child and ip0–ip49 for the parent.
    const char* who = child == 0 ? "c" : "p";
    for (int k = 0; k < 50; ++k) {
        CTuError err = RegistrySetInt(kRevuSection, std::string("i") + who + std::to_string(k), k);
        if (err.IsError()) {
            // The child leaves with _exit and uses status 1 to report an error, which the parent
            // then checks.
            if (child == 0) _exit(1);
            FAIL() << err.AsString();
        }
    }
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    // Only after the child exits cleanly does the parent check that all 100 values are present.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* w : {"c", "p"})
        for (int k = 0; k < 50; ++k) {
            int v = -1;
            EXPECT_TRUE(RegistryGetInt(kRevuSection, std::string("i") + w + std::to_string(k), &v));
            EXPECT_EQ(v, k);
        }
    // No temporary files left beside the section.
    EXPECT_EQ(RunShell("ls '" + home.path() + "/registry/~Orvalent' | grep -q tmp"), 1);
}

TEST(Registry, UnwritableSectionReportsErrno) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    TempHome home;
    ASSERT_FALSE(RegistrySetInt(kRevuSection, "iA", 1).IsError());
    std::string dir = home.path() + "/registry/~Orvalent";
    // With 0500 the directory can be read but not written, so the next set fails with EACCES.
    chmod(dir.c_str(), 0500);
    CTuError err = RegistrySetInt(kRevuSection, "iB", 2);
    // Write permission is restored at once, before any check runs.
    chmod(dir.c_str(), 0750);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EACCES)) << err.AsString();
    int v = 0;
    // The value written before the failed set can still be read.
    EXPECT_TRUE(RegistryGetInt(kRevuSection, "iA", &v));
}
