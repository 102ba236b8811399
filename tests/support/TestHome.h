// Test fixtures shared by the suites.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/EvDebug.h"

// A fresh agent home directory for one test: REVU_HOME points at a new
// temporary folder, removed again afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string& path() const { return path_; }
    // A path inside the home.
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
    std::string savedHome_;
    bool hadHome_ = false;
};

// A scratch directory removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Captures every log line written while it lives, at every level.
class LogCapture {
public:
    explicit LogCapture(int level = 7);
    ~LogCapture();
    const std::vector<EvRecord>& lines() const { return lines_; }
    // Texts only, in order.
    std::vector<std::string> texts() const;
    bool Contains(const std::string& text) const;
    // Index of the first line with exactly this text, or -1.
    int IndexOf(const std::string& text) const;
    int LevelOf(const std::string& text) const;

private:
    std::vector<EvRecord> lines_;
    int savedLevel_;
};

// Small file helpers.
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);
// Runs a shell command (test set-up only); returns its exit status.
int RunShell(const std::string& cmd);
// Whether a program is on PATH.
bool HaveProgram(const std::string& name);
