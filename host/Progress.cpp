/*
 * Draws the transfer's progress line on standard error. Sent counts each extent and calls Tick
 * every kCheckEvery extents. Tick reads the clock and lets Draw redraw at most every quarter
 * second. Finish blanks the line so that other output starts clean.
 */
#include "host/Progress.h"

#include <unistd.h>

#include <cstdio>

#include "host/HostUtil.h"

namespace host {

Progress::Progress(long long total, bool enabled) : total_(total), enabled_(enabled), start_(MonotonicSeconds()) {}

Progress::~Progress() { Finish(); }

bool Progress::StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void Progress::Tick() {
    sinceCheck_ = 0;
    double now = MonotonicSeconds();
    // lastDraw_ starts at 0, so the first Tick always draws.
    if (now - lastDraw_ >= 0.25) Draw(now);
}

void Progress::Draw(double now) {
    lastDraw_ = now;
    double elapsed = now - start_;
    double pct = total_ > 0 ? 100.0 * static_cast<double>(position_) / static_cast<double>(total_) : 0.0;
    std::string rate = elapsed > 0 ? HumanBytes(static_cast<double>(bytes_) / elapsed) + "/s" : "-";
    std::string eta = "-";
    // The time left scales elapsed time by the ratio of remaining to done: 10 s elapsed at 25%
    // gives 30 s.
    if (elapsed > 0.5 && position_ > 0 && total_ > position_)
        eta = HumanDuration(elapsed * static_cast<double>(total_ - position_) / static_cast<double>(position_));
    std::fprintf(stderr, "\r  at %s of %s (%5.1f%%)  sent %s  %s  ETA %s   ", HumanBytes(static_cast<double>(position_)).c_str(),
                 HumanBytes(static_cast<double>(total_)).c_str(), pct, HumanBytes(static_cast<double>(bytes_)).c_str(),
                 rate.c_str(), eta.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Finish() {
    if (!drawn_) return;
    // Overwrites the line with 100 spaces and returns to its start.
    std::fprintf(stderr, "\r%100s\r", "");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace host
