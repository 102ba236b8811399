/*
 * Writes formatted log lines to a file, and optionally to standard error and a sink, under one
 * process-wide level filter. EvLogFile opens its file lazily under the log directory, appends
 * under its mutex and rotates to ".1" at a size limit. Each EvDebug instance holds a file pointer,
 * a label and a job id. Its print-style methods check Enabled first, then VWrite builds the line
 * and hands it to each output.
 */
#include "platform/EvDebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/PlatformInfo.h"
#include "platform/Registry.h"

namespace {

// An environment value such as "3" wins, while "3x" or "9" is ignored; then comes the registry,
// then 1. Values outside -1..7 are rejected from either source.
int InitialLevel() {
    const char* env = std::getenv("REVU_LOG_LEVEL");
    if (env && *env) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end && *end == '\0' && v >= -1 && v <= 7) return static_cast<int>(v);
    }
    int reg = 0;
    if (RegistryGetInt("~Orvalent/REVU", "iLOG_LEVEL", &reg) && reg >= -1 && reg <= 7) return reg;
    return 1;
}

EvDebug::Sink& SinkRef() {
    static EvDebug::Sink sink;
    return sink;
}
std::atomic<bool> g_stderr{false};

}  // namespace

// Set once during static initialization; SetLevel and ReloadLevel change it later.
std::atomic<int> EvDebug::level_{InitialLevel()};

EvLogFile::EvLogFile(const char* baseName) : baseName_(baseName ? baseName : "revu") {}

EvLogFile::~EvLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void EvLogFile::SetSizeLimit(unsigned long long bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = bytes;
}

void EvLogFile::Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string EvLogFile::Path() const { return PlatformLogDirectory() + "/" + baseName_ + ".log"; }

// The mutex covers opening, rotating and writing, so lines from several threads do not interleave.
void EvLogFile::Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) {
        std::string dir = PlatformLogDirectory();
        if (!PlatformMakeDirs(dir)) return;  // a log that cannot be written must not fail the job
        path_ = dir + "/" + baseName_ + ".log";
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd_ < 0) return;
        struct stat st;
        // Starts counting from the file's current size, so lines left by an earlier run count
        // toward the limit.
        size_ = (::fstat(fd_, &st) == 0) ? static_cast<unsigned long long>(st.st_size) : 0;
    }
    // Rotates before the line that would cross the limit. With limit 1000, size 990 and a 20-byte
    // line, the file becomes ".1", replacing any older one, and the line starts a fresh file. A
    // limit of 0 never rotates.
    if (limit_ && size_ + line.size() > limit_) {
        std::string old = path_ + ".1";
        ::rename(path_.c_str(), old.c_str());
        ::close(fd_);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0640);
        size_ = 0;
        if (fd_ < 0) return;
    }
    ssize_t n = ::write(fd_, line.data(), line.size());
    // Only bytes actually written are counted; a failed write adds nothing.
    if (n > 0) size_ += static_cast<unsigned long long>(n);
}

EvLogFile& EvDefaultLogFile() {
    static EvLogFile* file = new EvLogFile("revu");  // never destroyed: logs may run at exit
    return *file;
}

EvDebug::EvDebug() : file_(&EvDefaultLogFile()) {}
EvDebug::EvDebug(EvLogFile* file) : file_(file ? file : &EvDefaultLogFile()) {}
EvDebug::EvDebug(const char* label) : file_(&EvDefaultLogFile()), label_(label ? label : "") {}

void EvDebug::setLogFileSizeLimit(unsigned long long bytes) { file_->SetSizeLimit(bytes); }

void EvDebug::Init(unsigned int id, unsigned long long jobId, bool, const char* name) {
    jobId_ = jobId;
    if (name && *name) label_ = name;
    (void)id;
}

void EvDebug::SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
void EvDebug::ReloadLevel() { SetLevel(InitialLevel()); }
void EvDebug::SetSink(Sink sink) { SinkRef() = std::move(sink); }
void EvDebug::SetStderr(bool on) { g_stderr.store(on); }

void EvDebug::VWrite(const char* label, int level, unsigned long long jobId, const char* fmt, va_list ap) {
    EvRecord rec{label ? label : label_, level, jobId, TuFormatV(fmt, ap)};

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    char lvl[8];
    if (level == kNoLevel)
        std::snprintf(lvl, sizeof lvl, "-");
    else
        std::snprintf(lvl, sizeof lvl, "%d", level);
    // Prefix is "<date time>.<ms> <pid> <label> [<level>] job=<id>: "; 123456 microseconds show as
    // 123, and lines without a level show "-".
    std::string line = TuFormat("%s.%03ld %d %s [%s] job=%llu: ", stamp, static_cast<long>(tv.tv_usec / 1000),
                                static_cast<int>(getpid()), rec.label.c_str(), lvl, jobId);
    line += rec.text;
    // Adds a newline only when the text lacks one, so each line ends with exactly one.
    if (line.empty() || line.back() != '\n') line += '\n';
    file_->Write(line);
    if (g_stderr.load()) {
        ssize_t ignored = ::write(2, line.data(), line.size());
        (void)ignored;
    }
    // The sink receives the record without the prefix.
    if (SinkRef()) SinkRef()(rec);
}

void EvDebug::DebugLvl(const char* label, int level, unsigned long long jobId, const char* fmt, ...) {
    if (!Enabled(level)) return;
    va_list ap;
    va_start(ap, fmt);
    VWrite(label, level, jobId, fmt, ap);
    va_end(ap);
}

void EvDebug::Debug(const char* label, const char* fmt, ...) {
    // Lines without a level appear whenever the filter is 0 or more.
    if (!Enabled(kNoLevel)) return;
    va_list ap;
    va_start(ap, fmt);
    VWrite(label, kNoLevel, jobId_, fmt, ap);
    va_end(ap);
}

void EvDebug::debugLvl(int level, unsigned long long jobId, const char* fmt, ...) {
    if (!Enabled(level)) return;
    va_list ap;
    va_start(ap, fmt);
    VWrite(nullptr, level, jobId, fmt, ap);
    va_end(ap);
}

void EvDebug::debug(const char* fmt, ...) {
    if (!Enabled(2)) return;
    va_list ap;
    va_start(ap, fmt);
    VWrite(nullptr, 2, jobId_, fmt, ap);
    va_end(ap);
}

const char* EvDebug::getHostName() {
    static char name[256];
    // Passing one byte less and terminating by hand covers a truncated name that gethostname
    // leaves unterminated; the static buffer is shared by all callers.
    if (gethostname(name, sizeof name - 1) != 0) std::strcpy(name, "localhost");
    name[sizeof name - 1] = '\0';
    return name;
}
