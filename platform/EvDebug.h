// The platform's log.
//
// Levels run from -1 (failures and lines that must always appear) to 7
// (per-extent decisions). One process-wide filter decides which levels are
// written; a filtered-out call returns before any formatting, so per-extent
// lines cost a compare when their level is off. The filter comes from the
// environment (REVU_LOG_LEVEL), else the registry value "iLOG_LEVEL" of the
// section "~Orvalent/REVU", else 1.
//
// Each line carries the time, the pid, the label, the level and the job id.
// Lines go to a log file instance (EvLogFile) under <home>/log; the default
// instance is <home>/log/revu.log.
#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>

#include "platform/CTuError.h"

// One log file, opened on first use, rotated to "<name>.1" at its size limit.
class EvLogFile {
public:
    explicit EvLogFile(const char* baseName);
    ~EvLogFile();
    EvLogFile(const EvLogFile&) = delete;
    EvLogFile& operator=(const EvLogFile&) = delete;

    void SetSizeLimit(unsigned long long bytes);
    void Write(const std::string& line);
    // Closes the file; the next line reopens it (after a change of home).
    void Reset();
    std::string Path() const;

private:
    std::string baseName_;
    mutable std::mutex mu_;
    int fd_ = -1;
    std::string path_;
    unsigned long long limit_ = 0;
    unsigned long long size_ = 0;
};

// The process's default log file.
EvLogFile& EvDefaultLogFile();

struct EvRecord {
    std::string label;
    int level;  // kNoLevel for lines written without one
    unsigned long long jobId;
    std::string text;
};

class EvDebug {
public:
    static constexpr int kNoLevel = 0x7fff;

    EvDebug();
    explicit EvDebug(EvLogFile* file);
    explicit EvDebug(const char* label);

    void setLogFileSizeLimit(unsigned long long bytes);
    // Identifies the log (id), its job and a name; mirrors the agent's call.
    void Init(unsigned int id, unsigned long long jobId, bool unused, const char* name);
    void SetLabel(const char* label) { label_ = label ? label : ""; }

    static bool Enabled(int level) {
        return level == kNoLevel ? level_.load(std::memory_order_relaxed) >= 0
                                 : level <= level_.load(std::memory_order_relaxed);
    }
    static void SetLevel(int level);
    static int Level() { return level_.load(std::memory_order_relaxed); }
    // Reads the filter again from the environment and the registry.
    static void ReloadLevel();

    void DebugLvl(const char* label, int level, unsigned long long jobId, const char* fmt, ...) TU_PRINTF(5, 6);
    void Debug(const char* label, const char* fmt, ...) TU_PRINTF(3, 4);
    void debugLvl(int level, unsigned long long jobId, const char* fmt, ...) TU_PRINTF(4, 5);
    void debug(const char* fmt, ...) TU_PRINTF(2, 3);
    void VWrite(const char* label, int level, unsigned long long jobId, const char* fmt, va_list ap);

    static const char* getHostName();

    // Copies every written line to a sink as well (tests, the host's
    // terminal). Pass nullptr to stop. Not thread-safe to change.
    using Sink = std::function<void(const EvRecord&)>;
    static void SetSink(Sink sink);
    // Also write lines to standard error.
    static void SetStderr(bool on);

private:
    static std::atomic<int> level_;
    EvLogFile* file_;
    std::string label_;
    unsigned long long jobId_ = 0;
};
