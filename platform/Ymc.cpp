/*
 * Computes SHA-1 digests through OpenSSL's EVP interface, with one fetched algorithm and context
 * kept per thread, and turns any OpenSSL failure into a YmException carrying EIO and OpenSSL's
 * error text.
 */
#include "platform/Ymc.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>

namespace {

// One context per thread, reused for every digest: EVP context set-up
// costs more than hashing a 4 KiB extent.
struct Sha1Context {
    EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    Sha1Context() {
        // A failed fetch or allocation leaves a null pointer; sha1 checks for it on every call and
        // throws then.
        md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        ctx = EVP_MD_CTX_new();
    }
    ~Sha1Context() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
};

[[noreturn]] void Fail(const char* what) {
    unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    throw YmException(EIO, std::string(what) + ": " + text);
}

}  // namespace

namespace Ymc {

void sha1(const void* data, size_t len, unsigned char digest[20]) {
    thread_local Sha1Context c;
    if (!c.md || !c.ctx) Fail("SHA-1 is not available");
    unsigned int outLen = 0;
    // Initialising again resets the reused context, so an earlier digest leaves nothing behind.
    if (EVP_DigestInit_ex(c.ctx, c.md, nullptr) != 1) Fail("SHA-1 init failed");
    if (EVP_DigestUpdate(c.ctx, data, len) != 1) Fail("SHA-1 update failed");
    if (EVP_DigestFinal_ex(c.ctx, digest, &outLen) != 1 || outLen != 20) Fail("SHA-1 final failed");
}

void sha1(const void* data, size_t len, YmcBucket& out) {
    sha1(data, len, out.data());
    out.setSize(20);
}

}  // namespace Ymc
