/*
 * Provides per-test scratch state: temporary directories made with mkdtemp and removed with rm
 * -rf, a REVU_HOME override restored afterwards, log capture through the EvDebug sink, and small
 * file and shell helpers. TempHome resets the default log file both when it points REVU_HOME at
 * the new directory and when it puts the old value back.
 */
#include "support/TestHome.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

static std::string MakeTemp(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // Without a scratch directory no fixture can work, so the process aborts.
    if (!mkdtemp(buf.data())) std::abort();
    return buf.data();
}

static void RemoveTree(const std::string& path) {
    if (path.size() < 8) return;  // never anything like "/" or "/tmp"
    std::string cmd = "rm -rf '" + path + "'";
    int rc = std::system(cmd.c_str());
    (void)rc;
}

TempHome::TempHome() {
    const char* old = std::getenv("REVU_HOME");
    // hadHome_ tells an unset variable from one set to an empty string, so the destructor either
    // unsets it or puts back exactly what was there.
    hadHome_ = old != nullptr;
    if (old) savedHome_ = old;
    path_ = MakeTemp("revu-home-");
    setenv("REVU_HOME", path_.c_str(), 1);
    EvDefaultLogFile().Reset();
}

TempHome::~TempHome() {
    EvDefaultLogFile().Reset();
    if (hadHome_)
        setenv("REVU_HOME", savedHome_.c_str(), 1);
    else
        unsetenv("REVU_HOME");
    RemoveTree(path_);
}

TempDir::TempDir() : path_(MakeTemp("revu-test-")) {}
TempDir::~TempDir() { RemoveTree(path_); }

LogCapture::LogCapture(int level) : savedLevel_(EvDebug::Level()) {
    EvDebug::SetLevel(level);
    // The sink lambda holds this; the destructor clears the sink before the object goes away.
    EvDebug::SetSink([this](const EvRecord& r) { lines_.push_back(r); });
}

LogCapture::~LogCapture() {
    // The sink is cleared before the level is restored.
    EvDebug::SetSink(nullptr);
    EvDebug::SetLevel(savedLevel_);
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
}

bool LogCapture::Contains(const std::string& text) const { return IndexOf(text) >= 0; }

int LogCapture::IndexOf(const std::string& text) const {
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].text == text) return static_cast<int>(i);
    return -1;
}

int LogCapture::LevelOf(const std::string& text) const {
    int i = IndexOf(text);
    // -100 when no line has exactly this text.
    return i < 0 ? -100 : lines_[static_cast<size_t>(i)].level;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int RunShell(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    if (rc == -1) return -1;
    // A normal exit gives its status and a death by signal gives 128 plus the signal number, as
    // shells report it. -1 means system itself failed.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

bool HaveProgram(const std::string& name) {
    // command -v runs in the shell, so builtins and functions count as well as files on PATH.
    return RunShell("command -v " + name + " >/dev/null 2>&1") == 0;
}
