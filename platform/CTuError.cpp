/*
 * Builds, extends and renders CTuError values, along with the printf-to-string helpers used for
 * frame text. Make and the FXErrorUtil helpers create a Details block and add its first frame
 * through PushV, which formats with TuFormatV. Push, PushV and SetErrNo change that block in
 * place, and Message, AsString and Trace only read it. A success has no Details, so every reader
 * falls back to status 0, errNo 0 and an empty frame list.
 */
#include "platform/CTuError.h"

#include <cstdio>
#include <cstring>

// Example: "src/net/io.cpp" gives "io.cpp"; a path with no slash is returned whole.
const char* FXCodeLocation::FileBase() const {
    if (!file) return "";
    const char* slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}

// First formats into a 512-byte stack buffer using a copy of ap, because vsnprintf consumes the
// list it gets. Only a longer result formats a second time, with the original ap; a 700-character
// result gives n=700, a 701-byte string, then a resize to 700.
std::string TuFormatV(const char* fmt, va_list ap) {
    char stackBuf[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // n counts characters without the terminator, so n below 512 means the whole text fit.
    if (static_cast<size_t>(n) < sizeof stackBuf) return std::string(stackBuf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string TuFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = TuFormatV(fmt, ap);
    va_end(ap);
    return s;
}

void CTuError::Ensure() {
    // Details defaults to status -1 and errNo -1, so any method that calls this turns a success
    // into an error.
    if (!details_) details_ = std::make_shared<Details>();
}

CTuError CTuError::MakeV(const FXCodeLocation& loc, int errNo, const char* fmt, va_list ap) {
    CTuError e;
    e.Ensure();
    e.details_->errNo = errNo;
    e.PushV(loc, fmt, ap);
    return e;
}

CTuError CTuError::Make(const FXCodeLocation& loc, int errNo, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    CTuError e = MakeV(loc, errNo, fmt, ap);
    va_end(ap);
    return e;
}

CTuError& CTuError::PushV(const FXCodeLocation& loc, const char* fmt, va_list ap) {
    Ensure();
    // Ensure runs first, which is how pushing onto a success makes a general failure with errNo
    // -1.
    details_->frames.push_back(Frame{TuFormatV(fmt, ap), loc.FileBase(),
                                     loc.function ? loc.function : "", loc.line});
    return *this;
}

CTuError& CTuError::Push(const FXCodeLocation& loc, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PushV(loc, fmt, ap);
    va_end(ap);
    return *this;
}

void CTuError::SetErrNo(int errNo) {
    Ensure();
    details_->errNo = errNo;
}

const std::vector<CTuError::Frame>& CTuError::Frames() const {
    // A success has no frame vector, so this static empty one lets the method return a reference
    // without allocating.
    static const std::vector<Frame> kNone;
    return details_ ? details_->frames : kNone;
}

static bool IsBlank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string CTuError::Message() const {
    const auto& frames = Frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if (!IsBlank(it->text)) return it->text;
    return std::string();
}

std::string CTuError::AsString() const {
    if (!IsError()) return "Success";
    std::string out;
    const auto& frames = Frames();
    // Newest frame first: pushing "loading config" onto "open(x) failed" gives "loading config:
    // open(x) failed".
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (IsBlank(it->text)) continue;
        if (!out.empty()) out += ": ";
        out += it->text;
    }
    int e = ErrNo();
    // Values 1 to 4095 are printed with their strerror_r text (the GNU form returning a char
    // pointer). Anything else, such as the -1 left by a push onto a success, prints as "[error
    // -1]".
    if (e > 0 && e < 4096) {
        char buf[128];
        const char* txt = strerror_r(e, buf, sizeof buf);
        out += TuFormat(" [errno %d: %s]", e, txt);
    } else {
        out += TuFormat(" [error %d]", e);
    }
    return out;
}

std::string CTuError::Trace() const {
    if (!IsError()) return "Success";
    std::string out = TuFormat("error %d", ErrNo());
    // Unlike AsString, this keeps blank frames and goes oldest first.
    for (const auto& f : Frames())
        out += TuFormat("\n  at %s:%d (%s): %s", f.file.c_str(), f.line, f.function.c_str(), f.text.c_str());
    return out;
}

namespace FXErrorUtil {

CTuError ErrorErrNo(const FXCodeLocation& loc, int errNo, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    CTuError e = CTuError::MakeV(loc, errNo, fmt, ap);
    va_end(ap);
    return e;
}

void PushErrNo(CTuError& err, const FXCodeLocation& loc, int errNo, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    err.PushV(loc, fmt, ap);
    va_end(ap);
    // The number is set after the push, so it replaces the -1 a push onto a success would leave.
    err.SetErrNo(errNo);
}

// A success never matches, not even for errNo 0.
bool IsErrNo(const CTuError& err, int errNo) { return err.IsError() && err.ErrNo() == errNo; }

}  // namespace FXErrorUtil
