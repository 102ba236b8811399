// A raw source volume for fault and crash tests: random bytes with no file
// system (so every extent is used and sent), changed extent by extent, and
// the checks every such test makes on the destination afterwards.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "support/HostRun.h"

class RawVolume {
public:
    RawVolume(std::string path, long long bytes, long long extentSize, unsigned seed);
    const std::string& path() const { return path_; }
    long long extents() const { return bytes_ / extent_; }
    long long extentSize() const { return extent_; }

    // Gives extent e new random bytes (remembered, so it can be put back).
    void Change(long long e);
    // Puts back the bytes extent e held generations ago (0: the current
    // ones), when there were that many.
    void Revert(long long e, size_t generationsAgo);
    // Changes n random extents; with revertEvery > 0 every revertEvery-th of
    // them goes back to older bytes instead (a block that toggles back is
    // what catches a record vouching for data the LUN lost).
    std::vector<long long> ChangeSome(size_t n, size_t revertEvery = 0);
    // Appends extents (the volume grew).
    void Grow(long long moreBytes);

private:
    std::string Fresh();
    void Put(long long e, const std::string& bytes);

    std::string path_;
    long long bytes_;
    long long extent_;
    std::mt19937_64 rng_;
    std::vector<std::vector<std::string>> history_;  // per extent, oldest first
};

#ifdef REVU_BINARY_DIR
// revu verify of the source against a LUN (the built program).
inline RunResult VerifyLun(const std::string& source, const std::string& lun, long long extentSize) {
    return RunProgram(RevuBinary(),
                      {"verify", "--source", source, "--lun", lun, "--extent-size", std::to_string(extentSize)});
}
#endif
