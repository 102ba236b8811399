// A change-tracking driver's dirty-extent list, as a text file: one driver
// extent number per line (decimal), blank lines and "#" comments allowed.
//
// The file is not trusted: a line that is not a number is an error naming
// the line; numbers whose driver extent lies beyond the volume are dropped
// (nothing of the volume is there); repeats and disorder are folded into
// one ascending list. Memory is bounded by the volume size (one bit per
// driver extent), whatever the file holds.
#pragma once

#include <string>
#include <vector>

#include "platform/CTuError.h"

namespace host {

struct DirtyList {
    std::vector<unsigned long> extents;  // ascending, no repeats
    unsigned long long lines = 0;        // numbers read
    unsigned long long beyondVolume = 0; // dropped: past the end of the volume
    unsigned long long repeats = 0;      // dropped: already listed
};

// Driver extent sizes the mapping onto extents handles exactly: whole KiB,
// from 1 KiB to 1 TiB.
bool ValidDriverExtentSize(unsigned long long bytes, std::string* why);

class DirtyListParser {
public:
    // driverExtents: how many driver extents the volume has (numbers at or
    // above it are dropped).
    explicit DirtyListParser(unsigned long long driverExtents);
    // Feeds the next bytes of the file.
    CTuError Feed(const char* data, size_t n);
    // Ends the input; fills out.
    CTuError Finish(DirtyList* out);

private:
    CTuError Line();

    unsigned long long limit_;
    std::vector<unsigned char> bits_;
    std::string line_;
    unsigned long long lineNo_ = 0;
    DirtyList result_;
    bool failed_ = false;
};

// Reads the file at path for a volume of volumeBytes bytes.
CTuError LoadDirtyList(const std::string& path, unsigned long long driverExtentSize, unsigned long long volumeBytes,
                       DirtyList* out);

}  // namespace host
