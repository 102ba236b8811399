// The one seam between the library and the operating system.
//
// Every file, device, clock and sleep call of the library and the platform
// layer goes through this table (and the host's writes of the LUN and of
// its own small files), so a test can make the Nth read fail, count
// seeks, or fast-forward a 5,000 ms sleep without touching the engine.
// Swap entries with TuSysOverride (restores the table when it goes away).
#pragma once

#include <sys/types.h>

#include <ctime>

struct TuSysCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    clock_t (*clock)();
    time_t (*time)(time_t* t);
    void (*sleep_ms)(unsigned int ms);
    // Positional write (the file offset does not move).
    ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
};

// The table in force. Not thread-safe to change while other threads use it.
TuSysCalls& TuSys();
const TuSysCalls& TuRealSys();

// Replaces the table for a scope; the destructor restores the previous one.
class TuSysOverride {
public:
    TuSysOverride() : saved_(TuSys()) {}
    ~TuSysOverride() { TuSys() = saved_; }
    TuSysOverride(const TuSysOverride&) = delete;
    TuSysOverride& operator=(const TuSysOverride&) = delete;

private:
    TuSysCalls saved_;
};

// The platform's millisecond sleep.
void TUSLEEP_InTeRnAl(unsigned int ms);
