/*
 * Builds the real system-call table and hands out one process-wide copy that tests may change, so
 * any override reaches every caller of TuSys, sleeps included.
 */
#include "platform/TuSys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// O_CLOEXEC is added to every open, so descriptors opened through the table never pass into an
// exec'd child.
int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
int RealIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
clock_t RealClock() { return ::clock(); }
time_t RealTime(time_t* t) { return ::time(t); }
void RealSleepMs(unsigned int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time still left back into ts, so a sleep cut short by a signal resumes
    // only for what remains.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const TuSysCalls kReal = {
    RealOpen, ::read, ::write, ::lseek, ::fsync, ::fdatasync, ::close, RealIoctl, RealClock, RealTime, RealSleepMs,
    ::pwrite,
};

}  // namespace

const TuSysCalls& TuRealSys() { return kReal; }

TuSysCalls& TuSys() {
    static TuSysCalls table = kReal;
    return table;
}

void TUSLEEP_InTeRnAl(unsigned int ms) { TuSys().sleep_ms(ms); }
