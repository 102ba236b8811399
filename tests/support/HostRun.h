// Running the host programs from tests: start, wait, capture their output,
// and read what they leave behind (summaries, trace files, logs).
#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#ifdef REVU_BINARY_DIR
inline std::string RevuBinary() { return std::string(REVU_BINARY_DIR) + "/host/revu"; }
#endif

struct RunResult {
    int exitCode = -1;  // -1 when a signal ended the program
    int signal = 0;     // the signal that ended it, 0 when it exited
    std::string output; // standard output and error, interleaved
};

// Runs program with args (argv[1..]) to its end; the environment is ours.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args);

// Starts it in the background with its output going to outputPath.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath);
// Waits for a program started with StartProgram.
RunResult WaitProgram(pid_t pid, const std::string& outputPath);

// Polls cond every 20 ms for up to seconds; true when it became true.
bool WaitFor(const std::function<bool()>& cond, double seconds);

// The value after "key" on a summary line ("  extents sent    12").
std::string SummaryValue(const std::string& output, const std::string& key);
long long SummaryNumber(const std::string& output, const std::string& key);

// The extent indices of a trace file ("offset length" per line).
std::vector<long long> TraceExtents(const std::string& path, long long extentSize);

// How many lines of a file hold text.
int CountLines(const std::string& path, const std::string& text);

// Extents (of extentSize bytes) whose bytes differ between two files.
std::set<long long> DifferingExtents(const std::string& a, const std::string& b, long long extentSize);

// Copies a file keeping holes (cp --sparse=always).
bool CopySparse(const std::string& from, const std::string& to);
