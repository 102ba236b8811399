// An independent look at a checksum database file: its bytes are read here
// by the published layout (REVUCheckSumDB.h: 20-byte header, then records
// of digest + big-endian checkpoint), and its digests are checked against a
// LUN with OpenSSL's SHA-1, not with the library's code.
#pragma once

#include <string>
#include <vector>

struct DbFile {
    bool ok = false;
    std::string why;
    unsigned extentSize = 0;
    unsigned csumLen = 0;
    std::vector<std::string> digests;  // raw bytes, one per whole record
    std::vector<int> checkpoints;
};

DbFile ReadDbFile(const std::string& path);

// The checksum database files under a home's revudb folder.
std::vector<std::string> DbFilesIn(const std::string& home);

// Records that vouch for data the LUN does not hold: extents whose record
// carries a digest (not zero_csum) that differs from the SHA-1 of the same
// extent of the LUN at dataOffset + extent * extentSize (zero-filled past
// the LUN's end). Empty when the database is unreadable (see ReadDbFile).
std::vector<long long> RecordsNotMatchingLun(const std::string& dbPath, const std::string& lunPath,
                                             long long dataOffset = 0);

// SHA-1 of bytes, as 40 hex digits (OpenSSL).
std::string Sha1Hex(const std::string& bytes);
