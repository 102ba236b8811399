// A snapshot device whose reads fail for real: a device-mapper table with
// the `error` target in the middle of a loop device. Needs root, losetup,
// dmsetup and a kernel with device-mapper (the test skips otherwise), and
// removes exactly the mapping and the loop device it made, even when it
// fails. The job must end with the read error named, leave no record that
// vouches for data the LUN lacks, and once the device reads again the next
// job must leave the LUN equal to it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/DbCheck.h"
#include "support/HostRun.h"
#include "support/RawVolume.h"
#include "support/TestHome.h"

namespace {

// Runs a shell command and returns its standard output (first line).
std::string Capture(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int rc = ::pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    size_t nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(0, nl);
}

// The loop device and the mapping over it; both go away with the object.
class FailingDevice {
public:
    ~FailingDevice() {
        if (!name_.empty()) RunShell("dmsetup remove --retry " + name_ + " >/dev/null 2>&1");
        if (!loop_.empty()) RunShell("losetup -d " + loop_ + " >/dev/null 2>&1");
    }
    // Maps image through a loop device, with `error` over sectors
    // [badFrom, badFrom + badCount).
    bool Make(const std::string& image, long long sectors, long long badFrom, long long badCount, std::string* why) {
        int st = 0;
        std::string loop = Capture("losetup -f --show '" + image + "' 2>/dev/null", &st);
        if (st != 0 || loop.compare(0, 9, "/dev/loop") != 0) {
            *why = "no loop device";
            return false;
        }
        loop_ = loop;
        sectors_ = sectors;
        std::string name = "revu-test-" + std::to_string(::getpid());
        std::string table = "0 " + std::to_string(badFrom) + " linear " + loop_ + " 0\\n" +
                            std::to_string(badFrom) + " " + std::to_string(badCount) + " error\\n" +
                            std::to_string(badFrom + badCount) + " " +
                            std::to_string(sectors - badFrom - badCount) + " linear " + loop_ + " " +
                            std::to_string(badFrom + badCount) + "\\n";
        if (RunShell("printf '" + table + "' | dmsetup create " + name + " >/dev/null 2>&1") != 0) {
            *why = "dmsetup create failed";
            return false;
        }
        name_ = name;
        return true;
    }
    // The whole device reads again.
    bool Heal() {
        return RunShell("dmsetup reload " + name_ + " --table '0 " + std::to_string(sectors_) + " linear " + loop_ +
                        " 0' && dmsetup resume " + name_) == 0;
    }
    std::string Path() const { return "/dev/mapper/" + name_; }

private:
    std::string loop_;
    std::string name_;
    long long sectors_ = 0;
};

TEST(FaultDevice, SnapshotReadErrorFromTheKernel) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and device-mapper";
    if (!HaveProgram("losetup") || !HaveProgram("dmsetup")) GTEST_SKIP() << "losetup or dmsetup missing";
    if (::access("/dev/mapper/control", R_OK | W_OK) != 0 ||
        RunShell("dmsetup targets 2>/dev/null | grep -q '^error'") != 0)
        GTEST_SKIP() << "no device-mapper with the error target in this kernel";
    ASSERT_EQ(0, ::access(RevuBinary().c_str(), X_OK));

    TempHome home;
    TempDir dir;
    RawVolume vol(dir / "vol.img", 4 << 20, 4096, 31);
    FailingDevice dev;
    std::string why;
    const long long bad = 700;  // extent 700: sectors 5600 to 5607
    if (!dev.Make(vol.path(), (4 << 20) / 512, bad * 8, 8, &why)) GTEST_SKIP() << why;
    std::string dest = dir / "dest";
    auto backup = [&]() {
        return RunProgram(RevuBinary(), {"backup", "--source", dev.Path(), "--dest", dest, "--quiet",
                                         "--extent-size", "4096"});
    };
    RunResult failed = backup();
    EXPECT_EQ(1, failed.exitCode) << failed.output;
    EXPECT_NE(std::string::npos, failed.output.find("Couldn't read extent " + std::to_string(bad) + " from snap"))
        << failed.output;
    std::vector<std::string> dbs = DbFilesIn(home.path());
    ASSERT_EQ(1u, dbs.size());
    EXPECT_TRUE(RecordsNotMatchingLun(dbs[0], dest + "/lun").empty());

    ASSERT_TRUE(dev.Heal());
    RunResult next = backup();
    ASSERT_EQ(0, next.exitCode) << next.output;
    RunResult v = VerifyLun(dev.Path(), dest + "/lun", 4096);
    EXPECT_EQ(0, v.exitCode) << v.output;
    EXPECT_TRUE(RecordsNotMatchingLun(dbs[0], dest + "/lun").empty());
}

}  // namespace
