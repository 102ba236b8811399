// The process runner: argument splitting without a shell, direct exec,
// no descriptor leaking into the child, exit codes and start failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/YmProcess.h"
#include "support/TestHome.h"

namespace {

using Args = std::vector<std::string>;

TEST(YmProcessSplit, Table) {
    struct Row {
        std::string text;
        Args args;
    } rows[] = {
        {"", {}},
        {"   ", {}},
        {" -z  -p vault_start ", {"-z", "-p", "vault_start"}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"-o    \"/out dir/c_C_f_Fq@0\" c:/src ", {"-o", "/out dir/c_C_f_Fq@0", "c:/src"}},
        {"x\"y z\"w", {"xy zw"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"\"unterminated rest", {"unterminated rest"}},
        // Nothing but blanks and double quotes is special.
        {"$(touch /x) `id` ; | & > < * ? \\ '", {"$(touch", "/x)", "`id`", ";", "|", "&", ">", "<", "*", "?", "\\", "'"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(YmProcess::SplitArguments(r.text), r.args);
    }
}

// A script that writes its arguments one per line into a file.
std::string ArgvRecorder(const TempDir& dir, int exitCode) {
    std::string path = dir / "record";
    WriteFileBytes(path, "#!/bin/sh\n: > \"$0.out\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.out\"; done\nexit " +
                             std::to_string(exitCode) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(YmProcess, RunsTheProgramDirectlyWithTheSplitArguments) {
    TempDir dir;
    std::string prog = ArgvRecorder(dir, 0);
    std::string marker = dir / "pwned";
    YmProcess p;
    char err[YmProcess::kErrorBufferSize];
    std::string args = " one \"two words\" $(touch " + marker + ") `touch " + marker + "` ; touch " + marker + " ";
    ASSERT_TRUE(p.StartProcess(prog, args, err, 0)) << err;
    EXPECT_GT(p.GetChildPid(), 0);
    int code = -5;
    ASSERT_TRUE(p.WaitForProcessToEnd(code, err, -1)) << err;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFileBytes(prog + ".out"), "one\ntwo words\n$(touch\n" + marker + ")\n`touch\n" + marker +
                                                "`\n;\ntouch\n" + marker + "\n");
    struct stat st;
    EXPECT_NE(::stat(marker.c_str(), &st), 0) << "a command ran";
}

TEST(YmProcess, ExitCodes) {
    struct Row {
        std::string script;
        int code;
    } rows[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.script);
        YmProcess p;
        char err[YmProcess::kErrorBufferSize];
        ASSERT_TRUE(p.StartProcess("/bin/sh", Args{"-c", r.script}, err, 0)) << err;
        int code = -5;
        ASSERT_TRUE(p.WaitForProcessToEnd(code, err, -1)) << err;
        EXPECT_EQ(code, r.code);
        // A second wait has nothing to wait for.
        EXPECT_FALSE(p.WaitForProcessToEnd(code, err, -1));
    }
}

TEST(YmProcess, AMissingProgramIsAStartFailureWithAClearText) {
    TempDir dir;
    struct Row {
        std::string program;
        std::string text;
    } rows[] = {
        {dir / "nope", "cannot execute " + (dir / "nope") + ": No such file or directory"},
        {dir.path(), "cannot execute " + dir.path() + ": Permission denied"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.program);
        YmProcess p;
        char err[YmProcess::kErrorBufferSize];
        EXPECT_FALSE(p.StartProcess(r.program, std::string(" a b "), err, 0));
        EXPECT_EQ(std::string(err), r.text);
        EXPECT_EQ(p.GetChildPid(), 0);
        int code = 0;
        EXPECT_FALSE(p.WaitForProcessToEnd(code, err, -1));
        EXPECT_EQ(std::string(err), "no process has been started");
    }
}

TEST(YmProcess, RefusesWhatItCannotPassOn) {
    YmProcess p;
    char err[YmProcess::kErrorBufferSize];
    EXPECT_FALSE(p.StartProcess("", std::string(""), err, 0));
    EXPECT_EQ(std::string(err), "no program to start");
    EXPECT_FALSE(p.StartProcess("/bin/true", Args{std::string("a\0b", 3)}, err, 0));
    EXPECT_EQ(std::string(err), "an argument holds a NUL byte");
    EXPECT_FALSE(p.StartProcess("/bin/true", std::string(""), err, 7));
    EXPECT_EQ(std::string(err), "unknown process flags 7");
}

TEST(YmProcess, ASmallErrorBufferIsNeverOverrun) {
    TempDir dir;
    YmProcess p;
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_FALSE(p.StartProcess(dir / "nope", std::string(""), buf, 0, 8));
    EXPECT_EQ(std::string(buf), "cannot ");
    EXPECT_EQ(buf[8], 'z');
}

TEST(YmProcess, ATimeLimitRunsOut) {
    YmProcess p;
    char err[YmProcess::kErrorBufferSize];
    ASSERT_TRUE(p.StartProcess("/bin/sh", Args{"-c", "exec sleep 30"}, err, 0)) << err;
    int code = 0;
    EXPECT_FALSE(p.WaitForProcessToEnd(code, err, 20));
    EXPECT_EQ(p.LastErrNo(), ETIMEDOUT);
    EXPECT_NE(std::string(err).find("timed out after 20 ms"), std::string::npos) << err;
    // Still running and still ours to collect.
    ASSERT_EQ(::kill(p.GetChildPid(), SIGKILL), 0);
    ASSERT_TRUE(p.WaitForProcessToEnd(code, err, -1)) << err;
    EXPECT_EQ(code, 128 + SIGKILL);
}

// The child has standard input, output and error and nothing else: not a
// descriptor opened without close-on-exec, not one inherited by the test
// itself.
TEST(YmProcess, NoDescriptorLeaksIntoTheChild) {
    int leak = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leak, 3);
    // The listing is made by a child of the shell (not the last command,
    // so the shell does not exec into it), of the shell's own table.
    const std::string list = "ls /proc/$$/fd; exit 0";

    // First show that the method sees a leak when there is one.
    testing::internal::CaptureStdout();
    int rc = std::system(("/bin/sh -c '" + list + "'").c_str());
    std::string viaSystem = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_NE(("\n" + viaSystem).find("\n" + std::to_string(leak) + "\n"), std::string::npos) << viaSystem;

    YmProcess p;
    char err[YmProcess::kErrorBufferSize];
    testing::internal::CaptureStdout();
    bool started = p.StartProcess("/bin/sh", Args{"-c", list}, err, 0);
    int code = -5;
    bool waited = started && p.WaitForProcessToEnd(code, err, -1);
    std::string listing = testing::internal::GetCapturedStdout();
    ::close(leak);
    ASSERT_TRUE(started) << err;
    ASSERT_TRUE(waited) << err;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(listing, "0\n1\n2\n");
}

}  // namespace
