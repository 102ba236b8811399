/*
 * Tests EvDebug and EvLogFile. They check that lines below the current level are neither formatted
 * nor written, that each line carries time, pid, label, level and job, and that the level is taken
 * from the environment first and from the registry second. They also check that a size limit
 * rotates the log file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/EvDebug.h"
#include "platform/Registry.h"
#include "support/TestHome.h"

namespace {

// An argument whose conversion is counted: proves a filtered-out line is
// never formatted.
int g_formatted = 0;
struct Counted {
    // Counts each conversion, so a test can show that a guarded argument was never evaluated.
    const char* c_str() const {
        ++g_formatted;
        return "x";
    }
};

TEST(EvDebugTest, FilteredLevelsAreNotFormattedOrWritten) {
    TempHome home;
    // With 3 here, level 4 is dropped and level 3 kept; level -1 and calls with no level also
    // pass.
    LogCapture cap(3);
    EvDebug log;
    log.DebugLvl("L", 4, 9, "hidden %d", 1);
    log.DebugLvl("L", 3, 9, "shown %d", 3);
    log.DebugLvl("L", -1, 9, "always");
    log.Debug("L", "no level");
    ASSERT_EQ(cap.texts(), (std::vector<std::string>{"shown 3", "always", "no level"}));
    // The job id and label are recorded apart from the text.
    EXPECT_EQ(cap.lines()[0].jobId, 9u);
    EXPECT_EQ(cap.lines()[0].label, "L");

    EvDebug::SetLevel(-1);
    g_formatted = 0;
    Counted arg;
    // The Enabled guard keeps the argument expression from running at all, so g_formatted stays 0.
    if (EvDebug::Enabled(5)) log.DebugLvl("L", 5, 9, "%s", arg.c_str());
    EXPECT_EQ(g_formatted, 0);
    // At level -1 even a line with no level is dropped; only a line at level -1 itself still
    // passes.
    log.Debug("L", "dropped at -1");
    log.DebugLvl("L", -1, 9, "kept at -1");
    EXPECT_EQ(cap.texts().back(), "kept at -1");
}

TEST(EvDebugTest, LineCarriesTimePidLabelLevelAndJob) {
    TempHome home;
    LogCapture cap(1);
    EvDebug log;
    log.DebugLvl("REVUReader::SendFSData", 0, 1234, "Job [%lld] is running", 1234LL);
    std::ifstream in(EvDefaultLogFile().Path());
    std::string line;
    std::getline(in, line);
    // "YYYY-MM-DD HH:MM:SS.mmm <pid> <label> [<level>] job=<id>: <text>"
    EXPECT_EQ(line.size() > 24 && line[4] == '-' && line[10] == ' ' && line[19] == '.', true) << line;
    EXPECT_NE(line.find(" " + std::to_string(getpid()) + " REVUReader::SendFSData [0] job=1234: Job [1234] is running"),
              std::string::npos)
        << line;
}

TEST(EvDebugTest, LevelFromEnvironmentThenRegistry) {
    TempHome home;
    int saved = EvDebug::Level();
    const char* env = std::getenv("REVU_LOG_LEVEL");
    std::string savedEnv = env ? env : "";
    struct Case {
        const char* env;  // nullptr: unset
        int reg;          // -100: unset
        int expect;
    } cases[] = {
        {"5", 2, 5}, {nullptr, 2, 2}, {nullptr, -100, 1}, {"junk", 4, 4}, {"9", -100, 1}, {"-1", 7, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "unset") + "/" + std::to_string(c.reg));
        if (c.env)
            setenv("REVU_LOG_LEVEL", c.env, 1);
        else
            unsetenv("REVU_LOG_LEVEL");
        if (c.reg == -100)
            RegistryRemove(kRevuSection, "iLOG_LEVEL");
        else
            ASSERT_FALSE(RegistrySetInt(kRevuSection, "iLOG_LEVEL", c.reg).IsError());
        EvDebug::ReloadLevel();
        EXPECT_EQ(EvDebug::Level(), c.expect);
    }
    // Restores the environment and the level so that later tests see what they saw before.
    if (env)
        setenv("REVU_LOG_LEVEL", savedEnv.c_str(), 1);
    else
        unsetenv("REVU_LOG_LEVEL");
    EvDebug::SetLevel(saved);
}

TEST(EvDebugTest, SizeLimitRotatesTheFile) {
    TempHome home;
    LogCapture cap(1);
    EvLogFile file("rot");
    file.SetSizeLimit(1000);
    EvDebug log(&file);
    // Forty lines of about fifty bytes overrun the 1000-byte limit, so older lines move to the
    // ".1" file and the newest line stays in the current one.
    for (int i = 0; i < 40; ++i) log.DebugLvl("L", 0, 1, "line %d with some padding text", i);
    std::string cur = ReadFileBytes(file.Path());
    std::string old = ReadFileBytes(file.Path() + ".1");
    EXPECT_LE(cur.size(), 1000u);
    EXPECT_FALSE(old.empty());
    EXPECT_NE(cur.find("line 39 "), std::string::npos);
}

}  // namespace
