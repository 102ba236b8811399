// Where an error frame was made: file, full function signature, line.
#pragma once

struct FXCodeLocation {
    const char* file;
    const char* function;
    int line;

    // The file name without its directories, for compact messages.
    const char* FileBase() const;
};

#define FX_HERE (FXCodeLocation{__FILE__, __PRETTY_FUNCTION__, __LINE__})
