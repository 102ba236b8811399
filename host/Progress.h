// The progress line of a transfer on standard error: position in the LUN,
// throughput and time left. Drawn only when standard error is a terminal,
// at most a few times a second; the clock is looked at once every few
// dozen extents, so a transfer pays next to nothing for it.
#pragma once

#include <string>

namespace host {

class Progress {
public:
    // total: LUN size in bytes. enabled false: stays silent.
    Progress(long long total, bool enabled);
    ~Progress();

    // An extent of length bytes ending at end (offset + length) went out.
    void Sent(long long end, long long length) {
        bytes_ += length;
        if (end > position_) position_ = end;
        if (enabled_ && ++sinceCheck_ >= kCheckEvery) Tick();
    }
    // Clears the line (before other output).
    void Finish();
    long long bytesSent() const { return bytes_; }

    static bool StderrIsTerminal();

private:
    static constexpr int kCheckEvery = 32;
    void Tick();
    void Draw(double now);

    long long total_;
    bool enabled_;
    bool drawn_ = false;
    int sinceCheck_ = 0;
    long long bytes_ = 0;
    long long position_ = 0;
    double start_;
    double lastDraw_ = 0;
};

}  // namespace host
