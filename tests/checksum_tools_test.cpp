// The checksum tools against small real ext4 images made with mkfs.ext4 and
// debugfs. Expected digests come from OpenSSL directly and expected used
// extents from dumpe2fs, never from the code under test; source databases
// are built byte by byte here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/CTuFile.h"
#include "platform/Registry.h"
#include "platform/TuSys.h"
#include "revu/REVUVolumeReader.h"
#include "revu/unix/REVUVolumeReaderUnix.h"
#include "support/TestHome.h"

namespace {

// The extent size every test uses, and the DbHeader extent size that the tools accept here; other
// sizes are refused with EINVAL in SourceDatabaseOfOtherShapeIsRefused.
const unsigned kExtent = 65536;
const int kExtents = 100;
// 65536 × 100 = 6 553 600 bytes; SetUp checks that the image keeps exactly this size after mkfs
// and debugfs.
const unsigned long long kImageBytes = 1ULL * kExtent * kExtents;  // 6.25 MiB
const char* const kGuid = "6B29FC40-CA47-1067-B31D-00DD010662DA";

// SHA-1 digest as 20 raw bytes (not hex), the record width that DbHeader(…, 20) declares.
std::string Sha1(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string Be32(uint32_t v) {
    std::string s(4, '\0');
    // Most significant byte first, so Be32(0x01020304) gives the bytes 01 02 03 04.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return s;
}

std::string DbHeader(uint32_t extentSize, uint32_t csumLen) {
    // Builds a 20-byte header: the 8-byte tag, then the extent size, the checksum length and a
    // third word derived from the two. At 65536 and 20 the third word is 65536 × 11 + 20 = 720916.
    // Records follow directly after it, so record e starts at 20 + 24 × e.
    return std::string("REVUDB\n\xEA", 8) + Be32(extentSize) + Be32(csumLen) + Be32(extentSize * 11u + csumLen);
}

std::string Record(const std::string& csum, int32_t checkpoint) {
    // A record is the digest followed by the checkpoint as a big-endian word, 24 bytes for a SHA-1
    // digest.
    return csum + Be32(static_cast<uint32_t>(checkpoint));
}

std::string Extent(const std::string& image, long long e, unsigned size = kExtent) {
    // Extent e covers bytes e × size up to (e + 1) × size. substr returns a shorter string for a
    // last partial extent and throws for e past the end of image.
    return image.substr(static_cast<size_t>(e) * size, size);
}

// Deterministic, incompressible-looking bytes.
std::string Pattern(size_t bytes, uint32_t seed) {
    std::string s(bytes, '\0');
    // The seed is mixed into the starting state, and the +1 makes seed 0 start at 1, since a state
    // of 0 would stay 0 under the shift-xor steps below.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low byte of each new state is kept.
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A failed popen gives an empty string, which the callers then see as missing output.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Per extent: whether dumpe2fs shows any block in it as used (blocks before
// the first data block and beyond the file system count as used).
std::vector<bool> UsedExtentsFromDumpe2fs(const std::string& image) {
    // Standard error is dropped, so only dumpe2fs's report is parsed.
    std::string text = Capture("dumpe2fs '" + image + "' 2>/dev/null");
    unsigned long long blocks = 0, blockSize = 0, first = 0;
    std::vector<std::pair<unsigned long long, unsigned long long>> free;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // rfind(prefix, 0) == 0 means the line starts with prefix; substr skips the 12 characters
        // of "Block count:" and stoull skips the blanks that follow.
        if (line.rfind("Block count:", 0) == 0) blocks = std::stoull(line.substr(12));
        if (line.rfind("Block size:", 0) == 0) blockSize = std::stoull(line.substr(11));
        if (line.rfind("First block:", 0) == 0) first = std::stoull(line.substr(12));
        // Only lines that begin with two spaces and "Free blocks: " (15 characters) are taken as a
        // group's list of free ranges; any other line goes on to the next.
        size_t at = line.find("  Free blocks: ");
        if (at != 0) continue;
        std::istringstream ranges(line.substr(15));
        std::string range;
        while (std::getline(ranges, range, ',')) {
            // Skips pieces with no number, such as an empty list.
            if (range.find_first_of("0123456789") == std::string::npos) continue;
            size_t dash = range.find('-');
            // stoull stops at the dash, so " 41-8192" gives a = 41 and b = 8192, and a single
            // number gives a range of one block.
            unsigned long long a = std::stoull(range);
            unsigned long long b = dash == std::string::npos ? a : std::stoull(range.substr(dash + 1));
            free.push_back({a, b});
        }
    }
    // Every block starts as used; only the listed free ranges clear it, and ranges are clamped to
    // the block count.
    std::vector<bool> usedBlock(blocks, true);
    for (auto& r : free)
        for (unsigned long long b = r.first; b <= r.second && b < blocks; ++b) usedBlock[b] = false;
    // Blocks before First block are forced back to used, e.g. block 0 when the first block is 1.
    for (unsigned long long b = 0; b < first && b < blocks; ++b) usedBlock[b] = true;
    std::vector<bool> used(kExtents, false);
    // Without a block size there is nothing to map; the empty result fails the size check in
    // SetUp.
    if (blockSize == 0) return std::vector<bool>();
    // With 1024-byte blocks this is 64 blocks per extent, so extent e covers blocks 64e to 64e +
    // 63.
    unsigned long long perExtent = kExtent / blockSize;
    for (int e = 0; e < kExtents; ++e)
        for (unsigned long long b = e * perExtent; b < (e + 1) * perExtent; ++b)
            if (b >= blocks || usedBlock[b]) used[e] = true;
    return used;
}

// A Linux reader that remembers which extents it was asked about.
class ProbingReader : public REVUVolumeReaderUnix {
public:
    bool testBitmap(long long extent, void* bitmap, CTuError& err) override {
        // Keeps every extent asked of testBitmap, in call order and with repeats, before deferring
        // to the Linux reader.
        asked.push_back(extent);
        return REVUVolumeReaderUnix::testBitmap(extent, bitmap, err);
    }
    std::vector<long long> asked;
};

// Ranges [offset, offset + length) read through the syscall seam from one
// file.
struct ReadWatch {
    // Kept in statics because the seam takes a plain function pointer (see the TuSys().read
    // assignment in UnusedExtentWithZeroRecordIsNotRead), which carries no state of its own.
    static std::string target;
    static std::vector<std::pair<long long, long long>> reads;
    static ssize_t Read(int fd, void* buf, size_t n) {
        char link[64], path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // Resolves the descriptor to its file's path through /proc. readlink adds no terminating
        // NUL, hence the one byte kept free and the NUL written below.
        ssize_t len = readlink(link, path, sizeof path - 1);
        if (len > 0) {
            path[len] = '\0';
            // Records where the read starts (the current file offset) and how many bytes were
            // asked for, but only for the watched file.
            if (target == path) reads.push_back({TuRealSys().lseek(fd, 0, SEEK_CUR), static_cast<long long>(n)});
        }
        // Forwards through TuRealSys rather than TuSys, whose read is pointed at this function
        // while the watch is on.
        return TuRealSys().read(fd, buf, n);
    }
};
std::string ReadWatch::target;
std::vector<std::pair<long long, long long>> ReadWatch::reads;

class ChecksumToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test needs these e2fsprogs tools and is skipped when any of them is missing.
        if (!HaveProgram("mkfs.ext4") || !HaveProgram("debugfs") || !HaveProgram("dumpe2fs"))
            GTEST_SKIP() << "e2fsprogs tools are not installed";
        // The canonical path of the temporary folder is used so that image matches the path
        // readlink gives back in ReadWatch.
        char* real = realpath(dir.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        root = real;
        std::free(real);
        image = root + "/snap.img";
        // No journal and a tiny inode table, so that a 5 MiB file fills the
        // blocks from about 40 on: extents 1-80 hold file data, 81-99 are
        // free.
        ASSERT_EQ(RunShell("truncate -s " + std::to_string(kImageBytes) + " '" + image +
                           "' && mkfs.ext4 -q -F -b 1024 -N 16 -O ^has_journal,^resize_inode '" + image +
                           "' >/dev/null 2>&1"),
                  0);
        // 5 << 20 = 5 242 880 bytes of patterned data, copied into the image as the file data.
        WriteFileBytes(root + "/data", Pattern(5u << 20, 1));
        ASSERT_EQ(RunShell("debugfs -w -R 'write " + root + "/data data' '" + image + "' >/dev/null 2>&1"), 0);
        // The used-extent map comes from dumpe2fs, not from the reader under test, and must cover
        // all 100 extents.
        used = UsedExtentsFromDumpe2fs(image);
        ASSERT_EQ(used.size(), static_cast<size_t>(kExtents));
        ASSERT_EQ(ReadFileBytes(image).size(), kImageBytes);

        // NewDbPath is built from these settings: archGroupCopyId 3, appTypeId 29 and appId 7 as
        // folders and name parts, the GUID text of the volume ID, and destFiler.
        reader.setInitCheckPoint(5);
        reader.setVolumeID(std::string("{") + kGuid + "}");
        reader.setSnapshot("snap1", image);
        reader.setAppTypeId(29);
        reader.setArchGroupCopyId(3);
        reader.setAppId(7);
        reader.setSourceVolumeMountPath("/mnt/data");
        reader.setJobId(1201);
        reader.destFiler = "filer1";
    }

    std::string NewDbPath() const {
        return home.path() + "/tmp/REVUChecksumCompare/SnapChecksumDB/3/29/7/vol3_29_7_" + kGuid + "_filer1.db";
    }
    std::string StdoutHead(const std::string& src) const {
        // The expected head must match the tool's stdout character for character, spelling
        // included.
        return "\n\nSource Checksum File: " + src + "\n\nDestinantion CheckSum File: " + NewDbPath() + "\n\n";
    }
    // A database holding the digests of every extent of data, or for the
    // extents in zeroFor, the zero_csum marker.
    std::string SourceDb(const std::string& data, int records, int32_t checkpoint,
                         const std::set<long long>& zeroFor = {}) const {
        std::string db = DbHeader(kExtent, 20);
        for (long long e = 0; e < records; ++e)
            db += Record(zeroFor.count(e) ? std::string(20, '\0') : Sha1(Extent(data, e)), checkpoint);
        return db;
    }
    CTuError Compare(const std::string& src, std::string* out) {
        // The comparison prints to stdout, which is captured here and returned through out.
        testing::internal::CaptureStdout();
        CTuError err = reader.REVUCreateAndCompareChecksum(src.c_str());
        *out = testing::internal::GetCapturedStdout();
        return err;
    }
    int FirstUnused() const {
        // Scans down from the last extent and returns the highest-numbered unused one, or -1 when
        // every extent is used.
        for (int e = kExtents - 1; e >= 0; --e)
            if (!used[e]) return e;
        return -1;
    }

    TempHome home;
    TempDir dir;
    std::string root;
    std::string image;
    std::vector<bool> used;
    ProbingReader reader;
};

TEST_F(ChecksumToolsTest, SameDataFindsNoChange) {
    std::string data = ReadFileBytes(image);
    std::string src = root + "/job.db";
    WriteFileBytes(src, SourceDb(data, kExtents, 42));
    LogCapture log;
    std::string out;
    CTuError err = Compare(src, &out);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // The tool prints the extent count it handled, 100 here, after the head.
    EXPECT_EQ(out, StdoutHead(src) + "\n100\n\n");
    EXPECT_EQ(log.LevelOf("No Change Detected\n"), 1);
    EXPECT_FALSE(log.Contains("Change Detected for following extents:\n"));
    EXPECT_EQ(log.LevelOf("*****************REVU Checksum Comparison Done*****************"), 3);
    EXPECT_EQ(log.LevelOf("The source extent count is equal to destination extent count [100]"), 1);
    // The new database is the source database again (same digests, same
    // checkpoint), byte for byte.
    EXPECT_EQ(ReadFileBytes(NewDbPath()), SourceDb(data, kExtents, 42));
    // The reader adopts the checkpoint held in the source records, 42, in place of the 5 set in
    // SetUp.
    EXPECT_EQ(reader.initCheckPoint, 42);
}

TEST_F(ChecksumToolsTest, ChangedExtents3And17AreReportedExactly) {
    ASSERT_TRUE(used[3] && used[17]) << "the image layout changed";
    // Both extents lie in the data file's blocks (debugfs icheck agrees).
    for (int block : {3 * 64 + 32, 17 * 64 + 32}) {
        std::string owner = Capture("debugfs -R 'icheck " + std::to_string(block) + "' '" + image + "' 2>/dev/null");
        EXPECT_NE(owner.find(std::to_string(block) + "\t12"), std::string::npos) << owner;
    }
    std::string before = ReadFileBytes(image);
    std::string src = root + "/job.db";
    WriteFileBytes(src, SourceDb(before, kExtents, 9));

    std::string after = before;
    // Byte 3 × 65536 + 32768 = 229376 lies in block 224, and the next change lies in block 1120,
    // so each edit lands inside the file's data.
    after[3 * kExtent + 32 * 1024] ^= 0x5a;
    after[17 * kExtent + 32 * 1024 + 7] ^= 0x01;
    WriteFileBytes(image, after);

    LogCapture log;
    std::string out;
    CTuError err = Compare(src, &out);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // Each changed extent is printed with a trailing comma, and a backspace character follows the
    // last one.
    EXPECT_EQ(out, StdoutHead(src) + "\n100\n\nChange detected for the following extents:\n\n[3,17,\b]\n\n");
    int at = log.IndexOf("Change Detected for following extents:\n");
    ASSERT_GE(at, 0);
    EXPECT_EQ(log.lines()[at].level, 1);
    EXPECT_EQ(log.lines()[at].jobId, 0u);
    ASSERT_GT(log.lines().size(), static_cast<size_t>(at + 2));
    // The changed extents are logged one per line, right after the heading line.
    EXPECT_EQ(log.lines()[at + 1].text, "3");
    EXPECT_EQ(log.lines()[at + 2].text, "17");
    EXPECT_FALSE(log.Contains("No Change Detected\n"));
    // The new database holds the digests of the changed data.
    std::string db = ReadFileBytes(NewDbPath());
    // 20-byte header plus 100 records of 24 bytes, 2420 bytes in all.
    ASSERT_EQ(db.size(), 20u + 24u * kExtents);
    // The record of extent 3 starts at 20 + 24 × 3 = 92 and must hold the new digest with the
    // source checkpoint 9.
    EXPECT_EQ(db.substr(20 + 24 * 3, 24), Record(Sha1(Extent(after, 3)), 9));
    EXPECT_EQ(db.substr(20 + 24 * 17, 24), Record(Sha1(Extent(after, 17)), 9));
    EXPECT_EQ(db.substr(20 + 24 * 4, 24), Record(Sha1(Extent(before, 4)), 9));
}

TEST_F(ChecksumToolsTest, ShortSourceDatabaseStopsAtReadFailureAndSucceeds) {
    ASSERT_TRUE(used[10]);
    std::string data = ReadFileBytes(image);
    std::string src = root + "/job.db";
    // Ten whole records and half of the eleventh.
    WriteFileBytes(src, SourceDb(data, 10, 3) + Sha1(Extent(data, 10)).substr(0, 12));
    LogCapture log;
    std::string out;
    CTuError err = Compare(src, &out);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // After the failed read the tool prints "Read Failure" and a count of 10, not 100.
    EXPECT_EQ(out, StdoutHead(src) + "Read Failure\n\n10\n\n");
    EXPECT_EQ(log.LevelOf("Extent 10 unreadable"), 1);
    EXPECT_EQ(log.LevelOf("The total number of extents from source file size is: 10"), 1);
    EXPECT_EQ(log.LevelOf("The destination extent count is greater than source extent count [100]"), 1);
    EXPECT_EQ(log.LevelOf("No Change Detected\n"), 1);
    // Only the ten whole records are written out: 20 + 240 = 260 bytes.
    EXPECT_EQ(ReadFileBytes(NewDbPath()).size(), 20u + 24u * 10);
}

TEST_F(ChecksumToolsTest, UnusedExtentWithZeroRecordIsNotRead) {
    int unused = FirstUnused();
    // Extents 81–99 are expected to be free in this layout.
    ASSERT_GE(unused, 81);
    std::string data = ReadFileBytes(image);
    std::string src = root + "/job.db";
    WriteFileBytes(src, SourceDb(data, kExtents, 11, {unused}));
    // Garbage in the free extent: hashing it would show as a change.
    std::string changed = data;
    // Changes one byte in every 512, 128 bytes of the free extent, so hashing it would not match
    // the zero marker.
    for (unsigned i = 0; i < kExtent; i += 512) changed[unused * kExtent + i] = '\x77';
    WriteFileBytes(image, changed);

    ReadWatch::target = image;
    ReadWatch::reads.clear();
    std::string out;
    CTuError err;
    {
        TuSysOverride seam;
        // From here until the block ends, reads made through the seam are recorded in
        // ReadWatch::reads.
        TuSys().read = &ReadWatch::Read;
        err = Compare(src, &out);
    }
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(out, StdoutHead(src) + "\n100\n\n");
    EXPECT_FALSE(ReadWatch::reads.empty());
    long long lo = 1LL * unused * kExtent, hi = lo + kExtent;
    // Half-open ranges overlap when each one starts before the other ends. For extent 99 the range
    // is [6488064, 6553600), and no read may touch it.
    for (auto& r : ReadWatch::reads) EXPECT_FALSE(r.first < hi && r.first + r.second > lo) << r.first;
    std::string db = ReadFileBytes(NewDbPath());
    ASSERT_EQ(db.size(), 20u + 24u * kExtents);
    // The zero marker is carried into the new database unchanged, with the source checkpoint 11.
    EXPECT_EQ(db.substr(20 + 24 * unused, 24), Record(std::string(20, '\0'), 11));
    // The bitmap must still have been asked about that extent.
    EXPECT_NE(std::find(reader.asked.begin(), reader.asked.end(), unused), reader.asked.end());
}

TEST_F(ChecksumToolsTest, LimitBeyondTheVolumeNeverAsksTheBitmap) {
    std::string data = ReadFileBytes(image);
    std::string src = root + "/job.db";
    // 120 records: 100 real ones, then zero_csum records past the volume.
    std::set<long long> past;
    for (long long e = kExtents; e < 120; ++e) past.insert(e);
    // Twenty zero extents are appended so that the source data covers all 120 records.
    std::string padded = data + std::string(20 * kExtent, '\0');
    WriteFileBytes(src, SourceDb(padded, 120, 4, past));
    LogCapture log;
    std::string out;
    CTuError err = Compare(src, &out);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(out, StdoutHead(src) + "\n120\n\n");
    EXPECT_EQ(log.LevelOf("The source extent count is greater than destination extent count [120]"), 1);
    // Records 100–119 lie beyond the 100-extent volume, and the bitmap must not be asked about
    // them.
    for (long long e : reader.asked) EXPECT_LT(e, kExtents);
    std::string db = ReadFileBytes(NewDbPath());
    ASSERT_EQ(db.size(), 20u + 24u * 120);
    // The last record, at 20 + 24 × 119 = 2876, keeps its zero marker.
    EXPECT_EQ(db.substr(20 + 24 * 119, 24), Record(std::string(20, '\0'), 4));
}

TEST_F(ChecksumToolsTest, RecordsPastTheDeviceEndTheLoopAtTheDeviceEnd) {
    std::string data = ReadFileBytes(image);
    std::string src = root + "/job.db";
    // The padding is nonzero, so records 100–119 carry real digests rather than the zero marker.
    std::string padded = data + std::string(20 * kExtent, '\x01');
    WriteFileBytes(src, SourceDb(padded, 120, 4));
    std::string out;
    CTuError err = Compare(src, &out);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // The count printed stops at the device's 100 extents, although the source holds 120 records.
    EXPECT_EQ(out, StdoutHead(src) + "\n100\n\n");
}

TEST_F(ChecksumToolsTest, SourceDatabaseOfOtherShapeIsRefused) {
    struct Case {
        const char* name;
        uint32_t extentSize;
        uint32_t csumLen;
        std::string expected;
    };
    std::string src = root + "/job.db";
    const Case cases[] = {
        {"SHA-256 sized records", kExtent, 32, "REVU DB " + src + " holds checksums of 32 bytes, not 20"},
        {"other extent size", 4096, 20, "REVU DB " + src + " describes extents of 4096 bytes, not 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string db = DbHeader(c.extentSize, c.csumLen);
        // Records of the declared width filled with 0x33 bytes, each with checkpoint 1.
        for (int e = 0; e < kExtents; ++e) db += std::string(c.csumLen, '\x33') + Be32(1);
        WriteFileBytes(src, db);
        std::string out;
        CTuError err = Compare(src, &out);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL)) << err.AsString();
        EXPECT_EQ(err.Message(), c.expected);
        // Only the head is printed before the refusal.
        EXPECT_EQ(out, StdoutHead(src));
        // The checkpoint set in SetUp is kept when the database is refused.
        EXPECT_EQ(reader.initCheckPoint, 5);
    }
}

TEST_F(ChecksumToolsTest, MissingSourceDatabaseKeepsItsErrorNumber) {
    std::string src = root + "/none.db";
    LogCapture log;
    std::string out;
    CTuError err = Compare(src, &out);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT)) << err.AsString();
    EXPECT_EQ(err.Message(), "Error Opening file " + src + "\n");
    EXPECT_EQ(log.LevelOf("Error Opening file " + src + "\n"), 1);
}

TEST_F(ChecksumToolsTest, NoKnownFileSystemFailsWithTheBitmapMessage) {
    std::string blank = root + "/blank.img";
    // Patterned bytes hold no file system, so no bitmap can be learnt for this image.
    WriteFileBytes(blank, Pattern(kImageBytes, 3));
    reader.setSnapshot("snap1", blank);
    std::string src = root + "/job.db";
    // A header with no records is enough to reach the bitmap step.
    WriteFileBytes(src, DbHeader(kExtent, 20));
    std::string out;
    CTuError err = Compare(src, &out);
    // The message carries a bracketed error part that the test does not check beyond its closing
    // bracket.
    EXPECT_EQ(err.ErrNo(), -1) << err.AsString();
    std::string head = "Couldn't open bitmap for snapshot [" + blank + "],error=[";
    EXPECT_EQ(err.Message().substr(0, head.size()), head) << err.Message();
    EXPECT_EQ(err.Message().back(), ']');
}

TEST_F(ChecksumToolsTest, ComparisonConfigurationChecksComeFirstInOrder) {
    struct Case {
        const char* message;
        void (*spoil)(REVUVolumeReader&);
    };
    const Case cases[] = {
        {"Initial checkpoint number hasn't been set yet.", [](REVUVolumeReader& r) { r.initCheckPoint = -1; }},
        {"Source volume ID hasn't been set yet.", [](REVUVolumeReader& r) { r.volumeID.clear(); }},
        {"Source snap info hasn't been set yet.",
         [](REVUVolumeReader& r) {
             r.snapshotId.clear();
             r.snapshotPath.clear();
         }},
        {"Extent size must be a power of 2.", [](REVUVolumeReader& r) { r.extentSize = 65537; }},
        {"AppTypeId has not been set.", [](REVUVolumeReader& r) { r.appTypeId = 0; }},
        {"ArchGroupCopyId has not been set.", [](REVUVolumeReader& r) { r.archGroupCopyId = 0; }},
        {"AppId has not been set.", [](REVUVolumeReader& r) { r.appId = 0; }},
        {"Source volume mount path has not been set.", [](REVUVolumeReader& r) { r.sourceVolumeMountPath.clear(); }},
        {"Destination filer name hasn't been set yet.", [](REVUVolumeReader& r) { r.destFiler.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case uses a fresh, otherwise complete reader, so the check for the one spoiled
        // setting is the one expected to fail.
        ProbingReader r;
        r.setInitCheckPoint(5);
        r.setVolumeID("vol");
        r.setSnapshot("snap1", image);
        r.setAppTypeId(29);
        r.setArchGroupCopyId(3);
        r.setAppId(7);
        r.setSourceVolumeMountPath("/mnt/data");
        r.destFiler = "filer1";
        c.spoil(r);
        std::string out;
        testing::internal::CaptureStdout();
        CTuError err = r.REVUCreateAndCompareChecksum((root + "/job.db").c_str());
        out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
        EXPECT_EQ(err.Message(), c.message);
        EXPECT_EQ(out, "");
        // A failed check leaves no settings object behind.
        EXPECT_EQ(r.settings, nullptr);
    }
    // None of the failed runs may create the output folder.
    EXPECT_FALSE(CTuPath::Exists(home.path() + "/tmp/REVUChecksumCompare"));
}

TEST_F(ChecksumToolsTest, ComparisonDatabaseNameCarriesTheVolumeGuidText) {
    struct Case {
        std::string volumeID;
        std::string guidText;
    };
    // The GUID text is what lies between the braces. An id without braces is used whole, and
    // "open{only" with no closing brace gives "only".
    const Case cases[] = {
        {std::string("{") + kGuid + "}", kGuid},
        {std::string("\\\\?\\Volume{") + kGuid + "}\\", kGuid},
        {"plain-volume-id", "plain-volume-id"},
        {"open{only", "only"},
    };
    std::string data = ReadFileBytes(image);
    std::string src = root + "/job.db";
    WriteFileBytes(src, SourceDb(data, kExtents, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volumeID);
        reader.setVolumeID(c.volumeID);
        std::string out;
        CTuError err = Compare(src, &out);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        std::string expected =
            home.path() + "/tmp/REVUChecksumCompare/SnapChecksumDB/3/29/7/vol3_29_7_" + c.guidText + "_filer1.db";
        EXPECT_TRUE(CTuPath::Exists(expected));
        // The new database must be named on stdout as well.
        EXPECT_NE(out.find("Destinantion CheckSum File: " + expected + "\n\n"), std::string::npos);
    }
}

TEST_F(ChecksumToolsTest, NamesThatLeaveTheFolderAreRefused) {
    std::string src = root + "/job.db";
    WriteFileBytes(src, DbHeader(kExtent, 20));
    struct Case {
        const char* what;
        std::string volumeID;
        std::string filer;
    };
    const Case cases[] = {
        {"GUID with a slash", "{../../../../escape}", "filer1"},
        {"filer with a slash", "{x}", "a/../../../../../escape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader.setVolumeID(c.volumeID);
        reader.destFiler = c.filer;
        std::string out;
        CTuError err = Compare(src, &out);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL)) << err.AsString();
        // A slash in the GUID text or the filer name refuses the run before anything is printed.
        EXPECT_NE(err.Message().find("is not a plain file name"), std::string::npos) << err.Message();
        EXPECT_EQ(out, "");
    }
    // The live-volume tool builds its name from the volume id as well.
    reader.setVolumeID("{../../escape}");
    CTuError err = reader.REVUChecksumCreate();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL)) << err.AsString();
    // find prints nothing, so no file or folder with "escape" in its name was made anywhere under
    // the home folder.
    EXPECT_EQ(Capture("find '" + home.path() + "' -name '*escape*'"), "");
}

TEST_F(ChecksumToolsTest, LongFilerNameIsNoProblem) {
    std::string data = ReadFileBytes(image);
    std::string src = root + "/job.db";
    WriteFileBytes(src, SourceDb(data, kExtents, 1));
    // The file name becomes 10 + 36 + 1 + 150 + 3 = 200 characters, still within Linux's 255-byte
    // limit on one name.
    reader.destFiler = std::string(150, 'f');
    std::string out;
    CTuError err = Compare(src, &out);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_TRUE(CTuPath::Exists(home.path() + "/tmp/REVUChecksumCompare/SnapChecksumDB/3/29/7/vol3_29_7_" + kGuid +
                                "_" + reader.destFiler + ".db"));
}

TEST_F(ChecksumToolsTest, LiveVolumeDatabaseHoldsDigestsOfUsedExtentsOnly) {
    struct Case {
        std::string volumeID;
        std::string fileName;
    };
    // The live name is "vol", the GUID text and ".db", so text outside the braces is dropped.
    const Case cases[] = {
        {std::string("prefix{") + kGuid + "}suffix", std::string("vol") + kGuid + ".db"},
        {"plain-id", "volplain-id.db"},
    };
    std::string data = ReadFileBytes(image);
    std::string expected = DbHeader(kExtent, 20);
    // Used extents get their SHA-1 and unused ones the zero marker, all with checkpoint 5.
    for (int e = 0; e < kExtents; ++e) expected += Record(used[e] ? Sha1(Extent(data, e)) : std::string(20, '\0'), 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volumeID);
        ProbingReader r;
        r.setInitCheckPoint(5);
        r.setVolumeID(c.volumeID);
        // An empty snapshot id is accepted by the live-volume tool.
        r.setSnapshot("", image);
        r.setSourceVolumeMountPath("/mnt/data");
        LogCapture log;
        CTuError err = r.REVUChecksumCreate();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_TRUE(log.Contains("The db name is : " + c.fileName));
        EXPECT_TRUE(log.Contains("The count given is 100"));
        EXPECT_EQ(ReadFileBytes(home.path() + "/tmp/REVUChecksumCompare/LiveVolume/" + c.fileName), expected);
    }
}

TEST_F(ChecksumToolsTest, LiveVolumeDatabaseComparesCleanWithTheSameSnapshot) {
    // The live database is made from the same image and then used as the comparison's source.
    ASSERT_FALSE(reader.REVUChecksumCreate().IsError());
    std::string live = home.path() + "/tmp/REVUChecksumCompare/LiveVolume/vol" + kGuid + ".db";
    LogCapture log;
    std::string out;
    CTuError err = Compare(live, &out);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(out, StdoutHead(live) + "\n100\n\n");
    EXPECT_TRUE(log.Contains("No Change Detected\n"));
}

TEST_F(ChecksumToolsTest, CreationToolsCheckTheirFiveSettingsBeforeMakingAnything) {
    struct Case {
        const char* message;
        void (*spoil)(REVUVolumeReader&);
    };
    const Case cases[] = {
        {"Initial checkpoint number hasn't been set yet.", [](REVUVolumeReader& r) { r.initCheckPoint = -3; }},
        {"Source volume ID hasn't been set yet.", [](REVUVolumeReader& r) { r.volumeID.clear(); }},
        {"Source snap info hasn't been set yet.", [](REVUVolumeReader& r) { r.snapshotPath.clear(); }},
        {"Extent size must be a power of 2.", [](REVUVolumeReader& r) { r.extentSize = 1; }},
        {"Source volume mount path has not been set.", [](REVUVolumeReader& r) { r.sourceVolumeMountPath.clear(); }},
    };
    for (const Case& c : cases) {
        for (bool live : {true, false}) {
            SCOPED_TRACE(std::string(c.message) + (live ? " live" : " corrupt"));
            ProbingReader r;  // no filer, ids or sender: not needed here
            r.setInitCheckPoint(0);
            // The volume ID is a real file path, because the corrupt-snapshot tool reads its
            // source from the volume ID (see CorruptSnapshotToolHashesWholeBlocksOnly).
            r.setVolumeID(image);
            r.setSnapshot("", image);
            r.setSourceVolumeMountPath("/mnt/data");
            c.spoil(r);
            CTuError err = live ? r.REVUChecksumCreate() : r.REVUCreateChecksumForCorruptSnap();
            EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
            EXPECT_EQ(err.Message(), c.message);
        }
    }
    // No failed check may leave the output folder behind.
    EXPECT_FALSE(CTuPath::Exists(home.path() + "/tmp/REVUChecksumCompare"));
}

TEST_F(ChecksumToolsTest, CorruptSnapshotToolHashesWholeBlocksOnly) {
    struct Case {
        unsigned blockSize;  // 0: the default, nothing in the registry
    };
    // The default case runs first, before the registry holds a block size.
    for (Case c : {Case{0}, Case{4096}}) {
        unsigned block = c.blockSize ? c.blockSize : 65536;
        SCOPED_TRACE(block);
        if (c.blockSize) {
            ASSERT_FALSE(RegistrySetInt(kRevuSection, "iREVU_BLOCK_SIZE", c.blockSize).IsError());
        }
        std::string file = root + "/corrupt.bin";
        // Ten whole blocks and a 100-byte tail; the tail is not hashed, so exactly 10 records are
        // expected.
        std::string bytes = Pattern(10 * block + 100, block);
        WriteFileBytes(file, bytes);
        ProbingReader r;
        r.setInitCheckPoint(8);
        r.setVolumeID(file);
        // The snapshot path is not read by this tool; the file is found through the volume ID.
        r.setSnapshot("", "/dev/unused");
        r.setSourceVolumeMountPath("/mnt/data");
        LogCapture log;
        CTuError err = r.REVUCreateChecksumForCorruptSnap();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        std::string expected = DbHeader(block, 20);
        for (int i = 0; i < 10; ++i) expected += Record(Sha1(bytes.substr(static_cast<size_t>(i) * block, block)), 8);
        EXPECT_EQ(ReadFileBytes(home.path() + "/tmp/REVUChecksumCompare/CorruptSnap/voltest.db"), expected);
        EXPECT_EQ(log.LevelOf("The source file size is: " + std::to_string(10 * block + 100)), 1);
        EXPECT_EQ(log.LevelOf("The total number of extents from source file size is: 10"), 1);
        EXPECT_TRUE(log.Contains("The db name is : voltest.db"));
        // The reader takes on the block size as its extent size.
        EXPECT_EQ(r.extentSize, block);
    }
}

TEST_F(ChecksumToolsTest, CorruptSnapshotToolFailsOnAMissingSourceFile) {
    std::string file = root + "/missing.bin";
    reader.setVolumeID(file);
    CTuError err = reader.REVUCreateChecksumForCorruptSnap();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT)) << err.AsString();
    EXPECT_EQ(err.Message(), "Couldn't open the source file " + file);
}

TEST_F(ChecksumToolsTest, GetFileSizeReportsAllBitsForAMissingFile) {
    std::string file = root + "/sized";
    WriteFileBytes(file, std::string(1234, 'x'));
    EXPECT_EQ(reader.GetFileSize(file), 1234u);
    // A missing file reports every bit set rather than 0.
    EXPECT_EQ(reader.GetFileSize(root + "/nothing-here"), ~0ULL);
}

TEST_F(ChecksumToolsTest, ToolsRunOneAfterAnotherOnOneReader) {
    // Each run frees the bitmap it was given; the next must get its own.
    std::string data = ReadFileBytes(image);
    std::string src = root + "/job.db";
    WriteFileBytes(src, SourceDb(data, kExtents, 2));
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        std::string out;
        // Run 1 makes the live database between two comparisons, so each run needs a bitmap of its
        // own after the run before it has freed its copy.
        CTuError err = run == 1 ? reader.REVUChecksumCreate() : Compare(src, &out);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        if (run != 1) {
            EXPECT_EQ(out, StdoutHead(src) + "\n100\n\n");
        }
    }
}

}  // namespace
