// The result of every fallible operation.
//
// A success costs one null pointer. An error holds a negative status, the
// operating system's (or our own) error number, and a stack of message
// frames, each with its code location. Copies share the frames: pushing a
// frame onto a copy shows in every copy, which is how a step adds context
// to the error a callee returned.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "platform/FXCodeLocation.h"

#define TU_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))

class CTuError {
public:
    struct Frame {
        std::string text;
        std::string file;
        std::string function;
        int line;
    };

    CTuError() = default;  // success
    static CTuError Success() { return CTuError(); }

    // A new error with an error number and a first frame.
    static CTuError Make(const FXCodeLocation& loc, int errNo, const char* fmt, ...) TU_PRINTF(3, 4);
    static CTuError MakeV(const FXCodeLocation& loc, int errNo, const char* fmt, va_list ap);

    int Status() const { return details_ ? details_->status : 0; }
    bool IsError() const { return Status() < 0; }
    bool IsSuccess() const { return !IsError(); }
    // The error number; 0 for success.
    int ErrNo() const { return details_ ? details_->errNo : 0; }

    // Adds a frame. Pushing onto a success turns it into a general failure
    // (error number -1): a caller that pushes means the step failed.
    CTuError& Push(const FXCodeLocation& loc, const char* fmt, ...) TU_PRINTF(3, 4);
    CTuError& PushV(const FXCodeLocation& loc, const char* fmt, va_list ap);
    // Replaces the error number, keeping the frames.
    void SetErrNo(int errNo);

    // The whole error as one line: the newest frame first, blank frames
    // left out, and the error number with its meaning at the end.
    std::string AsString() const;
    // Every frame with its location, oldest first; for logs and debugging.
    std::string Trace() const;
    // The text of the newest non-blank frame ("" for success).
    std::string Message() const;
    const std::vector<Frame>& Frames() const;

private:
    struct Details {
        int status = -1;
        int errNo = -1;
        std::vector<Frame> frames;
    };
    void Ensure();
    std::shared_ptr<Details> details_;
};

// Helpers for errors that carry an error number.
namespace FXErrorUtil {
CTuError ErrorErrNo(const FXCodeLocation& loc, int errNo, const char* fmt, ...) TU_PRINTF(3, 4);
void PushErrNo(CTuError& err, const FXCodeLocation& loc, int errNo, const char* fmt, ...) TU_PRINTF(4, 5);
bool IsErrNo(const CTuError& err, int errNo);
}  // namespace FXErrorUtil

// printf into a std::string.
std::string TuFormat(const char* fmt, ...) TU_PRINTF(1, 2);
std::string TuFormatV(const char* fmt, va_list ap);
