/*
 * Compiles the host's sources straight into the test binary by including their .cpp files, so
 * CmdBackup runs in-process. RunInChild runs a body in a forked child whose output is captured in
 * a file.
 */
#include "support/InProcessHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// The host's sources; CmdBackup and what it uses.
#include "host/Args.cpp"
#include "host/CmdBackup.cpp"
#include "host/Common.cpp"
#include "host/DestState.cpp"
#include "host/DirtyList.cpp"
#include "host/HostUtil.cpp"
#include "host/LunHost.cpp"
#include "host/Progress.cpp"
#include "host/Seed.cpp"

int RevuBackupInProcess(const std::vector<std::string>& args) { return host::CmdBackup(args); }

RunResult RunInChild(const std::function<int()>& body, const std::string& outputPath) {
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return RunResult();
    pid_t pid = ::fork();
    // The child sends standard output and error to the file and leaves through _exit, so no exit
    // handlers or gtest teardown run in it.
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        int rc = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(rc);
    }
    ::close(fd);
    // If open fails, no child is started and a default RunResult comes back; otherwise WaitProgram
    // collects the child's result.
    return WaitProgram(pid, outputPath);
}
