/*
 * Runs the host programs as child processes whose output goes to a file, then reads back what they
 * leave: summary lines, trace files of offsets, and extent-by-extent differences between two
 * images. RunProgram is StartProgram plus WaitProgram on a temporary file that is removed
 * afterwards.
 */
#include "support/HostRun.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TestHome.h"

namespace {

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args,
                        std::vector<std::string>& storage) {
    // The char pointers point into storage, so storage must outlive argv and stay unchanged until
    // exec. argv[0] is the program path.
    storage.clear();
    storage.push_back(program);
    for (const auto& a : args) storage.push_back(a);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath) {
    std::vector<std::string> storage;
    std::vector<char*> argv = Argv(program, args, storage);
    // Opened before fork so both processes share it. The dup2 copies do not inherit close-on-exec,
    // so only stdout and stderr keep the file across exec.
    int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        // stdin reads from /dev/null, so the child never waits on the test's terminal.
        if (devnull >= 0) ::dup2(devnull, 0);
        ::execv(program.c_str(), argv.data());
        // This message lands in the output file. 127 is the shell's status for a command that
        // could not run.
        std::fprintf(stderr, "exec %s failed: %s\n", program.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(fd);
    // A failed fork also returns -1 here, after the parent's copy of the file is closed.
    return pid;
}

RunResult WaitProgram(pid_t pid, const std::string& outputPath) {
    RunResult r;
    int status = 0;
    if (pid > 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) {
            r.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            r.signal = WTERMSIG(status);
        }
    }
    // The output is read even when pid was invalid, so a failed start still returns exitCode -1
    // and whatever the file holds.
    r.output = ReadFileBytes(outputPath);
    return r;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
    char tmpl[] = "/tmp/revu-run-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // mkstemp only reserves a unique name; StartProgram reopens the file with O_TRUNC.
    if (fd >= 0) ::close(fd);
    std::string out = tmpl;
    RunResult r = WaitProgram(StartProgram(program, args, out), out);
    ::unlink(out.c_str());
    return r;
}

bool WaitFor(const std::function<bool()>& cond, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        // cond is tried at least once, even with seconds 0, and again after each sleep until the
        // deadline has passed.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string SummaryValue(const std::string& output, const std::string& key) {
    std::istringstream in(output);
    std::string line;
    std::string prefix = "  " + key + " ";
    std::string found;
    while (std::getline(in, line)) {
        // Only lines starting with two spaces, the key and a space match, and the last such line
        // wins. Example: "  extents sent    12" for key "extents sent" gives "12".
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        size_t b = line.find_first_not_of(' ', prefix.size());
        found = b == std::string::npos ? std::string() : line.substr(b);
    }
    return found;
}

long long SummaryNumber(const std::string& output, const std::string& key) {
    std::string v = SummaryValue(output, key);
    // -1 marks a missing key. strtoll stops at the first non-digit, so "12 MiB" reads as 12.
    if (v.empty()) return -1;
    return std::strtoll(v.c_str(), nullptr, 10);
}

std::vector<long long> TraceExtents(const std::string& path, long long extentSize) {
    std::vector<long long> out;
    std::ifstream in(path);
    long long off = 0, len = 0;
    while (in >> off >> len) out.push_back(off / extentSize);
    return out;
}

int CountLines(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

std::set<long long> DifferingExtents(const std::string& a, const std::string& b, long long extentSize) {
    std::set<long long> out;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(static_cast<size_t>(extentSize)), bb(static_cast<size_t>(extentSize));
    for (long long i = 0;; ++i) {
        // The short tail of a file is padded with zeros, and the loop runs until both files are
        // used up. Example: 10000 bytes against 8192 with 4096-byte extents: extent 2 compares the
        // last 1808 bytes of the first file with zeros.
        std::fill(ba.begin(), ba.end(), 0);
        std::fill(bb.begin(), bb.end(), 0);
        fa.read(ba.data(), extentSize);
        fb.read(bb.data(), extentSize);
        if (fa.gcount() == 0 && fb.gcount() == 0) break;
        if (ba != bb) out.insert(i);
    }
    return out;
}

bool CopySparse(const std::string& from, const std::string& to) {
    return RunShell("cp --sparse=always '" + from + "' '" + to + "'") == 0;
}
