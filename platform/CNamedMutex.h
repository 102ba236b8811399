// A lock shared by every process of the agent that uses the same name: an
// flock on <home>/locks/<name>.lock. Held until unlock() or destruction.
#pragma once

#include <string>

class CNamedMutex {
public:
    explicit CNamedMutex(const std::string& name);
    ~CNamedMutex();
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    bool lock();     // blocks
    bool trylock();  // false when another holder has it
    bool unlock();
    bool isLocked() const { return locked_; }

private:
    bool openFile();
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
};
