/*
 * Checks a checksum database file independently of the library. ReadDbFile validates the 20-byte
 * header's signature and size word and splits the rest into fixed-size records of digest plus
 * big-endian checkpoint. RecordsNotMatchingLun compares each non-zero digest with an OpenSSL SHA-1
 * of the same extent read from a LUN file. DbFilesIn finds the .db files, and Sha1Hex formats a
 * digest as hex for assertions.
 */
#include "support/DbCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/TestHome.h"

namespace {
// Most significant byte first: bytes 00 00 10 00 give 4096.
unsigned BigEndian32(const unsigned char* p) {
    return (static_cast<unsigned>(p[0]) << 24) | (static_cast<unsigned>(p[1]) << 16) |
           (static_cast<unsigned>(p[2]) << 8) | static_cast<unsigned>(p[3]);
}

// Returns the raw digest bytes (20 for SHA-1), the same form as the stored digests, so the two
// compare directly.
std::string Sha1Raw(const void* data, size_t n) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, n, md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}
}  // namespace

// High nibble first: byte 0xA5 becomes "a5".
std::string Sha1Hex(const std::string& bytes) {
    std::string raw = Sha1Raw(bytes.data(), bytes.size());
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

DbFile ReadDbFile(const std::string& path) {
    DbFile db;
    std::string bytes = ReadFileBytes(path);
    static const unsigned char kSig[8] = {0x52, 0x45, 0x56, 0x55, 0x44, 0x42, 0x0A, 0xEA};
    // Shorter than 20 bytes or a signature mismatch leaves ok false with why set.
    if (bytes.size() < 20 || std::memcmp(bytes.data(), kSig, 8) != 0) {
        db.why = "no header";
        return db;
    }
    const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data());
    db.extentSize = BigEndian32(h + 8);
    db.csumLen = BigEndian32(h + 12);
    // The size word at offset 16 must equal extentSize*11 + csumLen (extentSize 4096 and csumLen
    // 20 give 45076), and csumLen must be 1 to 64.
    if (BigEndian32(h + 16) != db.extentSize * 11u + db.csumLen || db.csumLen == 0 || db.csumLen > 64) {
        db.why = "bad header";
        return db;
    }
    // Each record is a digest plus a 4-byte checkpoint (24 bytes when csumLen is 20); a trailing
    // partial record fails the loop condition and is ignored.
    size_t rec = db.csumLen + 4;
    for (size_t off = 20; off + rec <= bytes.size(); off += rec) {
        db.digests.push_back(bytes.substr(off, db.csumLen));
        db.checkpoints.push_back(static_cast<int>(BigEndian32(h + off + db.csumLen)));
    }
    db.ok = true;
    return db;
}

// Returns an empty list when revudb is missing. The result is sorted because readdir order is
// unspecified, and the size > 3 check excludes a bare ".db".
std::vector<std::string> DbFilesIn(const std::string& home) {
    std::vector<std::string> out;
    std::string dir = home + "/revudb";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) out.push_back(dir + "/" + name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<long long> RecordsNotMatchingLun(const std::string& dbPath, const std::string& lunPath,
                                             long long dataOffset) {
    std::vector<long long> bad;
    DbFile db = ReadDbFile(dbPath);
    // A zero extent size is rejected because it would give zero-length buffers.
    if (!db.ok || db.extentSize == 0) return bad;
    int fd = ::open(lunPath.c_str(), O_RDONLY | O_CLOEXEC);
    // Records whose digest is all zero bytes are skipped and never compared.
    std::string zero(db.csumLen, '\0');
    std::vector<char> buf(db.extentSize);
    for (size_t e = 0; e < db.digests.size(); ++e) {
        if (db.digests[e] == zero) continue;
        // Zeroing each time makes bytes past the LUN's end hash as zeros, and all bytes when the
        // LUN could not be opened.
        std::fill(buf.begin(), buf.end(), 0);
        if (fd >= 0) {
            size_t got = 0;
            // Example: dataOffset 0, e = 3 and extentSize 4096 give offset 12288.
            off_t at = static_cast<off_t>(dataOffset + static_cast<long long>(e) * db.extentSize);
            // pread may return fewer bytes, so it loops until the buffer is full, stopping at end
            // of file (0) or on an error (-1).
            while (got < buf.size()) {
                ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, at + static_cast<off_t>(got));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
        }
        if (Sha1Raw(buf.data(), buf.size()) != db.digests[e]) bad.push_back(static_cast<long long>(e));
    }
    if (fd >= 0) ::close(fd);
    return bad;
}
