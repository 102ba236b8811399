// SHA-1 for the transfers, over OpenSSL's libcrypto (which uses the CPU's
// SHA extensions where present).
#pragma once

#include <cstddef>
#include <exception>
#include <string>

class YmException : public std::exception {
public:
    YmException(int errNo, std::string message) : errNo_(errNo), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    int ErrNo() const { return errNo_; }
    const std::string& Message() const { return message_; }

private:
    int errNo_;
    std::string message_;
};

// Holds one digest.
class YmcBucket {
public:
    static constexpr unsigned kMax = 64;
    const unsigned char* data() const { return bytes_; }
    unsigned char* data() { return bytes_; }
    unsigned size() const { return size_; }
    void setSize(unsigned n) { size_ = n; }

private:
    unsigned char bytes_[kMax] = {0};
    unsigned size_ = 0;
};

namespace Ymc {
// The SHA-1 of len bytes into out (20 bytes). Throws YmException on failure.
void sha1(const void* data, size_t len, YmcBucket& out);
// The same straight into a 20-byte array.
void sha1(const void* data, size_t len, unsigned char digest[20]);
}  // namespace Ymc
