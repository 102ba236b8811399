// The platform's process runner: starts one program as a child process and
// waits for it.
//
// No shell is involved. The argument string is split into arguments here
// (SplitArguments) and the program is executed directly, so blanks,
// quotes, ';', '$()' or backticks in a value reach the child as plain text
// and never run anything. The child inherits standard input, output and
// error and no other descriptor of ours, whatever their close-on-exec flag.
//
// One object runs one child. Not thread-safe; the object that started a
// child should also wait for it (a child never waited for is reaped, if it
// has ended, when the object goes away; a running one is left alone).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

class YmProcess {
public:
    // Size of the error buffers the callers pass.
    static const size_t kErrorBufferSize = 1024;

    YmProcess() = default;
    ~YmProcess();
    YmProcess(const YmProcess&) = delete;
    YmProcess& operator=(const YmProcess&) = delete;

    // Splits an argument string: blanks (space, tab, newline) separate
    // arguments; a double-quoted section belongs to the argument it stands
    // in, blanks included, and the quotes themselves are dropped. Nothing
    // else is special. An unmatched quote runs to the end of the string.
    static std::vector<std::string> SplitArguments(const std::string& arguments);

    // Starts programPath (a path, not looked up on PATH) with the arguments
    // split from the string. flags: none defined yet, pass 0. On failure
    // returns false and writes a NUL-terminated reason into errorBuffer
    // (errorBufferSize bytes). A program that cannot be executed (missing,
    // not executable) is a start failure: the reason names the program and
    // the system's error text.
    bool StartProcess(const std::string& programPath, const std::string& arguments, char* errorBuffer, int flags,
                      size_t errorBufferSize = kErrorBufferSize);
    // The same with the arguments already split (argv[1] onwards).
    bool StartProcess(const std::string& programPath, const std::vector<std::string>& arguments,
                      char* errorBuffer, int flags, size_t errorBufferSize = kErrorBufferSize);

    // The child's process id; 0 before a successful start.
    pid_t GetChildPid() const { return pid_; }
    // The error number of the last failure (0 when there was none).
    int LastErrNo() const { return lastErrNo_; }

    // Waits for the child to end. timeoutMs -1: no limit; otherwise at
    // most that many milliseconds (false with "timed out" when the child is
    // still running; it is left running). exitCode: the child's exit
    // status, or 128 + the signal number when a signal ended it.
    bool WaitForProcessToEnd(int& exitCode, char* errorBuffer, int timeoutMs,
                             size_t errorBufferSize = kErrorBufferSize);

private:
    pid_t pid_ = 0;
    bool waited_ = false;
    int lastErrNo_ = 0;
};
