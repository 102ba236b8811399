/*
 * Runs one program as a child through fork and execv with no shell, and reports a failed exec back
 * over a close-on-exec pipe, so StartProcess fails at once when the program cannot run.
 * SplitArguments turns an argument string into argv entries. pid_ and waited_ carry the state
 * between StartProcess, WaitForProcessToEnd and the destructor: a new start is refused while a
 * started child has not been waited for, and a wait succeeds only once per child.
 */
#include "platform/YmProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

void SetError(char* buffer, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

void SetError(char* buffer, size_t size, const char* fmt, ...) {
    // With no buffer the message is dropped; lastErrNo_, set by the callers, still holds the code.
    if (!buffer || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, size, fmt, ap);
    va_end(ap);
}

std::string ErrText(int e) {
    char buf[256];
    // This strerror_r is the form returning a char pointer, and the text is copied into the string
    // before buf goes out of scope.
    return strerror_r(e, buf, sizeof buf);
}

// Carriage return also counts as a separator here.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs in the child between fork and exec: async-signal-safe calls only.
// Every descriptor above stderr gets close-on-exec, so the exec drops all
// of them (ours and the host's) except what the child is meant to have.
void MarkDescriptorsCloseOnExec(int fallbackLimit) {
    // close_range marks every descriptor at once; when it fails, the loop marks each one below
    // fallbackLimit separately.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < fallbackLimit; ++fd) {
        int fl = ::fcntl(fd, F_GETFD);
        if (fl >= 0 && !(fl & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
}

}  // namespace

YmProcess::~YmProcess() {
    // Only a child that has already ended is reaped; a running child is neither waited for nor
    // signalled.
    if (pid_ > 0 && !waited_) {
        int status = 0;
        (void)::waitpid(pid_, &status, WNOHANG);
    }
}

std::vector<std::string> YmProcess::SplitArguments(const std::string& arguments) {
    std::vector<std::string> out;
    std::string current;
    bool inToken = false;
    bool inQuote = false;
    for (char c : arguments) {
        if (inQuote) {
            if (c == '"')
                inQuote = false;
            else
                current += c;
        } else if (c == '"') {
            inQuote = true;
            inToken = true;  // "" is an empty argument
        } else if (IsBlank(c)) {
            // Example: a "b c" d gives a, "b c" and d; x""y gives the single argument xy.
            if (inToken) out.push_back(current);
            current.clear();
            inToken = false;
        } else {
            current += c;
            inToken = true;
        }
    }
    if (inToken) out.push_back(current);
    return out;
}

bool YmProcess::StartProcess(const std::string& programPath, const std::string& arguments, char* errorBuffer,
                             int flags, size_t errorBufferSize) {
    return StartProcess(programPath, SplitArguments(arguments), errorBuffer, flags, errorBufferSize);
}

bool YmProcess::StartProcess(const std::string& programPath, const std::vector<std::string>& arguments,
                             char* errorBuffer, int flags, size_t errorBufferSize) {
    // The buffer is emptied first, so an earlier message never survives a successful call.
    SetError(errorBuffer, errorBufferSize, "%s", "");
    lastErrNo_ = 0;
    auto fail = [&](int e, const std::string& text) {
        lastErrNo_ = e;
        SetError(errorBuffer, errorBufferSize, "%s", text.c_str());
        return false;
    };
    // While a started child is not waited for, a second start would overwrite pid_ and lose track
    // of it.
    if (pid_ > 0 && !waited_) return fail(EBUSY, "a child process is already running");
    if (flags != 0) return fail(EINVAL, "unknown process flags " + std::to_string(flags));
    if (programPath.empty()) return fail(EINVAL, "no program to start");
    // execv takes C strings, so an embedded NUL would cut the path or an argument short without
    // notice.
    if (programPath.find('\0') != std::string::npos) return fail(EINVAL, "the program path holds a NUL byte");
    for (const auto& a : arguments)
        if (a.find('\0') != std::string::npos) return fail(EINVAL, "an argument holds a NUL byte");

    // Everything the child needs is built before the fork: after it the
    // child may only make async-signal-safe calls.
    std::vector<char*> argv;
    // argv points into programPath and arguments, which the caller keeps alive until after the
    // fork.
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(programPath.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    struct rlimit rl;
    // The bound for the fallback loop; a finite soft limit below 1048576 replaces it, so a limit
    // of 1024 scans descriptors 3 to 1023.
    int fdLimit = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1048576)
        fdLimit = static_cast<int>(rl.rlim_cur);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it (close-on-exec), which the parent sees as end of file.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        return fail(e, "pipe2 failed: " + ErrText(e));
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(e, "fork failed: " + ErrText(e));
    }
    if (pid == 0) {
        ::close(report[0]);
        MarkDescriptorsCloseOnExec(fdLimit);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::execv(argv[0], argv.data());
        int e = errno;
        // The exec's errno is sent as raw int bytes; the result of the write is ignored because
        // the child exits next anyway.
        ssize_t w = ::write(report[1], &e, sizeof e);
        (void)w;
        ::_exit(127);
    }

    ::close(report[1]);
    int childErr = 0;
    ssize_t got;
    do {
        // Blocks until the exec succeeds (end of file, 0 bytes) or the child sends its errno
        // (sizeof(int) bytes), retrying on EINTR.
        got = ::read(report[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole errno means the child has exited with 127, so it is reaped here and no pid is kept.
    if (got == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(childErr, "cannot execute " + programPath + ": " + ErrText(childErr));
    }
    // Any other read result, end of file included, counts as a successful start.
    pid_ = pid;
    waited_ = false;
    return true;
}

bool YmProcess::WaitForProcessToEnd(int& exitCode, char* errorBuffer, int timeoutMs, size_t errorBufferSize) {
    SetError(errorBuffer, errorBufferSize, "%s", "");
    lastErrNo_ = 0;
    if (pid_ <= 0) {
        lastErrNo_ = ECHILD;
        SetError(errorBuffer, errorBufferSize, "no process has been started");
        return false;
    }
    if (waited_) {
        lastErrNo_ = ECHILD;
        SetError(errorBuffer, errorBufferSize, "process %d has already been waited for", static_cast<int>(pid_));
        return false;
    }

    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    for (;;) {
        // A negative timeout blocks inside waitpid; otherwise WNOHANG polls, and waitpid returns 0
        // while the child still runs.
        pid_t r = ::waitpid(pid_, &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid_) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            lastErrNo_ = e;
            SetError(errorBuffer, errorBufferSize, "waitpid(%d) failed: %s", static_cast<int>(pid_),
                     ErrText(e).c_str());
            return false;
        }
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The monotonic clock keeps changes to the wall clock from shortening or stretching the
        // wait.
        long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        // A timeout of 0 gives a single poll: elapsed time is at least 0, so the first
        // still-running answer times out.
        if (elapsedMs >= timeoutMs) {
            lastErrNo_ = ETIMEDOUT;
            SetError(errorBuffer, errorBufferSize, "process %d timed out after %d ms", static_cast<int>(pid_),
                     timeoutMs);
            return false;
        }
        // Naps at most 10 ms and never past the deadline: with 25 ms allowed and 20 ms elapsed,
        // the nap is 5 ms.
        long long nap = timeoutMs - elapsedMs;
        if (nap > 10) nap = 10;
        struct timespec ts = {0, static_cast<long>(nap) * 1000000L};
        ::nanosleep(&ts, nullptr);
    }
    waited_ = true;
    // exit(3) gives 3, a SIGKILL (9) gives 137, and any other status gives -1.
    if (WIFEXITED(status))
        exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exitCode = 128 + WTERMSIG(status);
    else
        exitCode = -1;
    return true;
}
