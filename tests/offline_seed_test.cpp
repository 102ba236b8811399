// Offline seeding: the revu_reader command line built from the registry and
// the job's names, run through a stand-in program that records the
// arguments it receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "revu/REVUVolumeReader.h"
#include "support/TestHome.h"

namespace {

// Each record the seeding call logs must carry this label exactly, trailing space included, as the
// loop at 109 checks.
const char* const kLabel = "REVUVolumeReader::StartREVUReaderForOfflineSeeding ";
// 10 GiB in bytes, 10 × 2^30 = 10737418240, which is 10240 MB; with a 2048 MB seed file size that
// gives a count of 5.
const long long kTenGiB = 10LL << 30;

// Concrete reader whose three bitmap hooks return fixed results, so that
// StartREVUReaderForOfflineSeeding can be driven without any bitmap work.
class BareReader : public REVUVolumeReader {
public:
    void* getBitmap(long long& count, CTuError&) override {
        count = 0;
        return nullptr;
    }
    bool testBitmap(long long, void*, CTuError&) override { return true; }
    bool DumpBitmap(void*, char*, CTuError&) override { return false; }
};

// <dir>/revu_reader: writes each argument on a line of <dir>/argv.txt and
// exits with the code given.
void InstallStandIn(const std::string& dir, int exitCode) {
    // The script empties argv.txt before appending, so each run leaves only its own arguments. It
    // prints one argument per line, so spaces and quotes inside an argument stay on that
    // argument's line.
    std::string path = dir + "/revu_reader";
    WriteFileBytes(path, "#!/bin/sh\n"
                         "out=\"$(dirname \"$0\")/argv.txt\"\n"
                         ": > \"$out\"\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n"
                         "exit " +
                             std::to_string(exitCode) + "\n");
    // Without the execute bit the start fails the way AMissingProgramIsAStartFailure expects, so
    // every other test depends on this succeeding.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

std::string Lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Each test gets its own home and its own program and output directories, and SetUp points the two
// registry keys at the latter two.
class OfflineSeedTest : public ::testing::Test {
protected:
    TempHome home;
    TempDir bin;
    TempDir out;
    BareReader reader;
    void SetUp() override {
        // Every captured log record is expected to carry this job id (checked at 110).
        reader.jobId = 55;
        ASSERT_FALSE(RegistrySet(kRevuSection, "sREVU_READER_EXE_DIR", bin.path()).IsError());
        ASSERT_FALSE(RegistrySet(kRevuSection, "sREVU_SEED_OUT_DIR", out.path()).IsError());
    }
    CTuError Seed(const std::string& filer, const std::string& qtree, const std::string& src,
                  const std::string& client, long long size) {
        // The fourth and fifth arguments are filler; no expected command line or log text in these
        // tests contains them.
        return reader.StartREVUReaderForOfflineSeeding(filer, qtree, src, "unused4", "unused5", client, size);
    }
    std::string Received() const { return ReadFileBytes(bin / "argv.txt"); }
};

TEST_F(OfflineSeedTest, TheCommandLineItsLogAndTheArgumentsReceived) {
    InstallStandIn(bin.path(), 0);
    LogCapture log;
    CTuError err = Seed("filer1", "/vol/vol1/q1", "/mnt/data", "client1", kTenGiB);
    ASSERT_FALSE(err.IsError()) << err.AsString();

    // Spacing is exact: two spaces after -z where the empty options go, four after -o, a quoted
    // output path and a trailing space. The qtree /vol/vol1/q1 becomes .vol.vol1.q1, and @0 is the
    // file count, which is 0 because iMAX_SEED_FILE_SIZE is not set.
    const std::string cmdline = " -z  -p vault_start -f filer1_revu_reader -o    \"" + out.path() +
                                "/client1_C_filer1_F.vol.vol1.q1@0\" client1:/mnt/data ";
    struct Line {
        int level;
        std::string text;
    };
    // Registry lookups are logged at level -1 and everything else at level 0, in this order; the
    // comparison is by index, so a reordering fails.
    std::vector<Line> expected = {
        {-1, "Got dirctory for revu_reader from registry sREVU_READER_EXE_DIR : " + bin.path()},
        {-1, "Got path for output directory from registry sREVU_SEED_OUT_DIR : " + out.path()},
        {0, "Destination Filer Name: filer1"},
        {0, "Destination Qtree :.vol.vol1.q1"},
        {0, "ClientName :client1"},
        {0, "Client Source Path :/mnt/data"},
        {0, "Max_files options for revu_reader :0"},
        {0, "Path to revu_reader :" + bin.path() + "/revu_reader"},
        {0, "Options for revu_reader :"},
        {0, "Starting REVU_reader with cmdline:[" + cmdline + "]"},
    };
    // One record beyond the expected list: the process id line, checked separately because its
    // value changes between runs.
    ASSERT_EQ(log.lines().size(), expected.size() + 1) << Lines(log.texts());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.lines()[i].text, expected[i].text);
        EXPECT_EQ(log.lines()[i].level, expected[i].level);
    }
    const EvRecord& pidLine = log.lines().back();
    EXPECT_EQ(pidLine.level, EvDebug::kNoLevel);
    // rfind with position 0 is a prefix test, so only the fixed start of the line and its trailing
    // space are asserted.
    EXPECT_EQ(pidLine.text.rfind("nREVUReaderProcId :[", 0), 0u) << pidLine.text;
    EXPECT_EQ(pidLine.text.back(), ' ');
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.label, kLabel);
        EXPECT_EQ(l.jobId, 55u);
    }

    // The logged command line quotes the output path, but the program receives it without quotes
    // and without the empty options slot.
    EXPECT_EQ(Received(), Lines({"-z", "-p", "vault_start", "-f", "filer1_revu_reader", "-o",
                                 out.path() + "/client1_C_filer1_F.vol.vol1.q1@0", "client1:/mnt/data"}));
}

TEST_F(OfflineSeedTest, OptionsFollowMinusZ) {
    InstallStandIn(bin.path(), 0);
    // The options string is split on whitespace into separate arguments, which go right after -z.
    ASSERT_FALSE(RegistrySet(kRevuSection, "sREVU_READER_OPTIONS", "-v --level 3").IsError());
    LogCapture log;
    ASSERT_FALSE(Seed("f", "q", "/s", "c", 0).IsError());
    // The doubled space in "as  :" is part of the expected text.
    EXPECT_EQ(log.LevelOf("Got sREVU_READER_OPTIONS as  : -v --level 3"), -1);
    EXPECT_EQ(log.LevelOf("Options for revu_reader :-v --level 3"), 0);
    EXPECT_TRUE(log.Contains("Starting REVU_reader with cmdline:[ -z -v --level 3 -p vault_start -f f_revu_reader -o    \"" +
                             out.path() + "/c_C_f_Fq@0\" c:/s ]"))
        << Lines(log.texts());
    EXPECT_EQ(Received(), Lines({"-z", "-v", "--level", "3", "-p", "vault_start", "-f", "f_revu_reader", "-o",
                                 out.path() + "/c_C_f_Fq@0", "c:/s"}));
}

// The count is the size in whole MB divided by the setting. For example, 10240 / 4096 = 2.5 gives
// 2, and 10240 / 3000 ≈ 3.41 gives 3. The rows expect 0 when the key is absent or below 2048.
TEST_F(OfflineSeedTest, SeedFileCount) {
    InstallStandIn(bin.path(), 0);
    const std::string less = "iMAX_SEED_FILE_SIZE is less then 2048 (in MBs) , using default 2048 MBs file size";
    struct Row {
        // A null value means the row removes the key instead of setting it.
        const char* maxSize;  // null: absent
        long long sizeBytes;
        int count;
        bool lessLine;
    } rows[] = {
        {nullptr, kTenGiB, 0, false},
        {"2047", kTenGiB, 0, true},
        {"0", kTenGiB, 0, true},
        {"-5", kTenGiB, 0, true},
        {"2048", kTenGiB, 5, false},
        {"2048", kTenGiB - 1, 4, false},  // whole MB, toward zero
        {"4096", kTenGiB, 2, false},
        {"3000", kTenGiB, 3, false},
        {"2048", 0, 0, false},
        // Beyond what the count can hold: held at the limits, never wrapped.
        {"2048", LLONG_MAX, INT_MAX, false},
        {"2048", -kTenGiB, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.maxSize ? r.maxSize : "absent");
        SCOPED_TRACE(r.sizeBytes);
        // Every row sets or removes the key, so no row inherits the setting of the row before it.
        if (r.maxSize)
            ASSERT_FALSE(RegistrySet(kRevuSection, "iMAX_SEED_FILE_SIZE", r.maxSize).IsError());
        else
            ASSERT_FALSE(RegistryRemove(kRevuSection, "iMAX_SEED_FILE_SIZE").IsError());
        LogCapture log;
        ASSERT_FALSE(Seed("f", "q", "/s", "c", r.sizeBytes).IsError());
        // The expected text ends with a space, and matching is exact.
        std::string got = r.maxSize ? "Got iMAX_SEED_FILE_SIZE : " + std::string(r.maxSize) +
                                          " MBs files per seeded volume "
                                    : std::string();
        if (r.maxSize) {
            EXPECT_EQ(log.LevelOf(got), -1) << Lines(log.texts());
        } else {
            // With the key absent, no record may mention it at all, not even the below-2048
            // notice.
            for (const auto& t : log.texts()) EXPECT_EQ(t.find("iMAX_SEED_FILE_SIZE"), std::string::npos) << t;
        }
        EXPECT_EQ(log.Contains(less), r.lessLine);
        if (r.lessLine) {
            EXPECT_EQ(log.LevelOf(less), -1);
        }
        EXPECT_EQ(log.LevelOf("Max_files options for revu_reader :" + std::to_string(r.count)), 0);
        // The same count appears twice: in the Max_files log line and as the @ suffix of the
        // output file name.
        EXPECT_EQ(Received(), Lines({"-z", "-p", "vault_start", "-f", "f_revu_reader", "-o",
                                     out.path() + "/c_C_f_Fq@" + std::to_string(r.count), "c:/s"}));
    }
}

TEST_F(OfflineSeedTest, NonZeroExitCodeFailsTheSeeding) {
    InstallStandIn(bin.path(), 3);
    CTuError err = Seed("filer1", "q1", "/mnt/data", "client1", kTenGiB);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), -1);
    EXPECT_EQ(err.Message(), "failed to seed snapshot /mnt/data, return code:3");
}

TEST_F(OfflineSeedTest, AMissingProgramIsAStartFailure) {
    LogCapture log;
    CTuError err = Seed("filer1", "q1", "/mnt/data", "client1", 0);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), -1);
    const std::string text = "Failed to start the process cmdline[ -z  -p vault_start -f filer1_revu_reader -o    \"" +
                             out.path() + "/client1_C_filer1_Fq1@0\" client1:/mnt/data ],error[cannot execute " +
                             bin.path() + "/revu_reader: No such file or directory]";
    EXPECT_EQ(err.Message(), text);
    EXPECT_EQ(log.LevelOf(text), -1);
    for (const auto& t : log.texts()) EXPECT_EQ(t.find("nREVUReaderProcId"), std::string::npos);
}

TEST_F(OfflineSeedTest, DirectoriesDefaultToTheBaseHome) {
    // With both keys removed, the program and the output directory both fall back to the home
    // path, and no "from registry" line is logged.
    ASSERT_FALSE(RegistryRemove(kRevuSection, "sREVU_READER_EXE_DIR").IsError());
    ASSERT_FALSE(RegistryRemove(kRevuSection, "sREVU_SEED_OUT_DIR").IsError());
    InstallStandIn(home.path(), 0);
    LogCapture log;
    ASSERT_FALSE(Seed("f", "q", "/s", "c", 0).IsError());
    EXPECT_EQ(log.LevelOf("Path to revu_reader :" + home.path() + "/revu_reader"), 0);
    for (const auto& t : log.texts()) EXPECT_EQ(t.find("from registry"), std::string::npos) << t;
    EXPECT_EQ(ReadFileBytes(home / "argv.txt"),
              Lines({"-z", "-p", "vault_start", "-f", "f_revu_reader", "-o", home.path() + "/c_C_f_Fq@0", "c:/s"}));
}

// Names that a shell would have run as commands arrive as plain text, each
// value whole in the argument it belongs to.
TEST_F(OfflineSeedTest, HostileNamesRunNothing) {
    InstallStandIn(bin.path(), 0);
    TempDir cwd;
    // Absolute marker path, used by the rows that name it directly; the qtree row uses a bare
    // relative name instead.
    const std::string m = cwd / "pwned";
    struct Row {
        std::string filer, qtree, src, client;
    } rows[] = {
        {"filer1", "q1", "/mnt/data", "x\"; touch " + m + "; \""},
        {"filer1", "q1", "/mnt/data", "$(touch " + m + ")"},
        {"filer1", "q1", "/mnt/data", "`touch " + m + "`"},
        {"filer1", "q; touch pwned; `touch pwned` $(touch pwned)", "/mnt/data", "c"},
        {"filer1", "q1", "/mnt/my data\"; touch " + m + "; \"", "c"},
        {"f$(touch " + m + ")", "q1", "/mnt/data", "c d"},
    };
    char saved[PATH_MAX];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(cwd.path().c_str()), 0);  // relative names would land here
    for (const auto& r : rows) {
        SCOPED_TRACE(r.client + " | " + r.qtree + " | " + r.src + " | " + r.filer);
        CTuError err = Seed(r.filer, r.qtree, r.src, r.client, 0);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        EXPECT_FALSE(Exists(m));
        EXPECT_FALSE(Exists(cwd / "pwned"));
        // The expected qtree mirrors normalizeSrc_path, turning each '/' into '.'.
        std::string q = r.qtree;
        for (char& c : q)
            if (c == '/') c = '.';
        // Each value must arrive whole in its own argument. For example, client "c d" stays a
        // single argument and is not split at the space.
        EXPECT_EQ(Received(), Lines({"-z", "-p", "vault_start", "-f", r.filer + "_revu_reader", "-o",
                                     out.path() + "/" + r.client + "_C_" + r.filer + "_F" + q + "@0",
                                     r.client + ":" + r.src}));
    }
    ASSERT_EQ(::chdir(saved), 0);
}

TEST_F(OfflineSeedTest, ALongCommandLineIsNeverCut) {
    InstallStandIn(bin.path(), 0);
    const std::string client(1500, 'c');
    const std::string src = "/mnt/" + std::string(600, 's');
    LogCapture log;
    ASSERT_FALSE(Seed("f", "q", src, client, 0).IsError());
    const std::string cmdline = " -z  -p vault_start -f f_revu_reader -o    \"" + out.path() + "/" + client +
                                "_C_f_Fq@0\" " + client + ":" + src + " ";
    ASSERT_GT(cmdline.size(), 1023u);
    EXPECT_TRUE(log.Contains("Starting REVU_reader with cmdline:[" + cmdline + "]"));
    // The full client and source strings must reach the program intact, with no truncation
    // anywhere in them.
    EXPECT_EQ(Received(), Lines({"-z", "-p", "vault_start", "-f", "f_revu_reader", "-o",
                                 out.path() + "/" + client + "_C_f_Fq@0", client + ":" + src}));
}

// Only '/' changes: empty input stays empty, "//" becomes "..", and existing dots are kept.
TEST(NormalizeSrcPath, EverySlashBecomesADot) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"", ""}, {"q1", "q1"}, {"/vol/vol1/q1", ".vol.vol1.q1"}, {"//", ".."}, {"a.b/c", "a.b.c"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        std::string s = r.in;
        normalizeSrc_path(s);
        EXPECT_EQ(s, r.out);
    }
}

}  // namespace
