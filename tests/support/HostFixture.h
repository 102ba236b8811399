// A test fixture for the host program's end-to-end tests: a fresh agent
// home, a scratch folder with an ext4 image made by mkfs.ext4 and filled by
// debugfs, and checks of a destination LUN with independent tools.
// Header-only: it needs the test's REVU_BINARY_DIR.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/ExtImage.h"
#include "support/HostRun.h"
#include "support/TestHome.h"

class HostE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveExtTools() || !HaveProgram("e2fsck")) GTEST_SKIP() << "e2fsprogs tools are missing";
        ASSERT_EQ(0, ::access(RevuBinary().c_str(), X_OK)) << "build the revu_host target first: " << RevuBinary();
    }

    std::string Img() const { return dir_ / "vol.img"; }
    std::string Dest() const { return dir_ / "dest"; }
    std::string Lun() const { return Dest() + "/lun"; }

    void MakeImage(unsigned long long bytes, const std::string& mkfsArgs = "-b 4096") {
        ASSERT_EQ(0, MakeExtImage(Img(), bytes, "mkfs.ext4", mkfsArgs));
    }

    void AddFile(const std::string& name, size_t bytes, unsigned seed) {
        std::string host = dir_ / ("src-" + name);
        WritePatternFile(host, bytes, seed);
        ASSERT_EQ(0, DebugfsWrite(Img(), {"write " + host + " " + name}));
        files_[name] = ReadFileBytes(host);
        ::unlink(host.c_str());
    }

    void RemoveFile(const std::string& name) {
        ASSERT_EQ(0, DebugfsWrite(Img(), {"rm " + name}));
        files_.erase(name);
    }

    RunResult Revu(const std::vector<std::string>& args) { return RunProgram(RevuBinary(), args); }

    RunResult Backup(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"backup", "--source", Img(), "--dest", Dest(), "--quiet",
                                         "--extent-size", std::to_string(extent_)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Revu(args);
    }

    // The destination holds the source: revu verify, e2fsck, every file.
    void ExpectDestinationMatches(const std::string& lun) {
        RunResult v = Revu({"verify", "--source", Img(), "--lun", lun, "--extent-size", std::to_string(extent_)});
        EXPECT_EQ(0, v.exitCode) << v.output;
        EXPECT_EQ(0, RunShell("e2fsck -fn '" + lun + "' >/dev/null 2>&1")) << "e2fsck finds the LUN damaged";
        for (const auto& f : files_) {
            SCOPED_TRACE(f.first);
            EXPECT_TRUE(DebugfsRead(lun, "cat /" + f.first) == f.second) << "file differs in the LUN";
        }
    }

    // Used extents as dumpe2fs tells them.
    std::vector<bool> UsedExtents() {
        ExtTruth t = ReadExtTruth(Img());
        EXPECT_TRUE(t.ok);
        struct stat st;
        ::stat(Img().c_str(), &st);
        return ExpectedExtents(t, static_cast<unsigned long long>(st.st_size), static_cast<unsigned>(extent_));
    }

    long long extent_ = 4096;
    TempHome home_;
    TempDir dir_;
    std::map<std::string, std::string> files_;
};
