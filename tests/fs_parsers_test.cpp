// The XFS, NTFS, FAT and exFAT used-block parsers, on volumes made by each
// file system's own mkfs and filled through a loop mount by its own
// driver. Checked against tools that know the file system (partclone's
// used-block map, mtools' cluster chains) and by replication: only the
// extents our bitmap calls used are copied into a zero-filled file, which
// the file system's own checker must accept and whose files must read back
// unchanged through the real driver.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>

#include "platform/EvDebug.h"
#include "platform/fs/FsParser.h"
#include "revu/unix/REVUVolumeReaderUnix.h"
#include "support/ExtImage.h"
#include "support/FsImage.h"
#include "support/Images.h"
#include "support/TestHome.h"

namespace {

// mkfs.xfs refuses volumes under 300 MB unless it believes it runs under
// the XFS test suite; these variables say so, for smaller test images.
const char* kSmallXfs = "TEST_DIR=/tmp TEST_DEV=/dev/null QA_CHECK_FS=1 ";

struct ParseResult {
    bool parserFound = false;
    CTuError err;
    std::string name;
    long long count = 0;
    std::vector<bool> bits;
};

ParseResult Parse(const std::string& path, unsigned extentSize) {
    ParseResult r;
    FsParser* parser = FsParser::init(path, &r.err);
    if (!parser) return r;
    r.parserFound = true;
    r.name = parser->name();
    void* bitmap = reinterpret_cast<void*>(0x1);  // must be replaced
    r.err = parser->getExtentBitmap(extentSize, &bitmap, &r.count);
    delete parser;  // the bitmap outlives the parser
    if (r.err.IsError()) {
        EXPECT_EQ(bitmap, nullptr);
        EXPECT_EQ(r.count, 0);
        return r;
    }
    r.bits = UnpackBitmap(bitmap, r.count);
    std::free(bitmap);
    return r;
}

struct FsCase {
    const char* name;
    const char* kind;      // the parser's name()
    unsigned long long bytes;
    const char* mkfs;      // {IMG}
    const char* mountRw;   // {DEV} {DIR}
    const char* mountRo;
    const char* checker;   // no-modify check of {IMG}; exit 0 when clean
    const char* oracle;    // partclone tool, or "mtools"
    size_t maxFile;        // largest test file
    std::vector<unsigned> extentSizes;
    std::vector<const char*> tools;  // must be on PATH
};

const std::vector<FsCase>& Cases() {
    static const std::string xfsV5 = std::string(kSmallXfs) + "mkfs.xfs -q -f {IMG}";
    static const std::string xfs1k = std::string(kSmallXfs) + "mkfs.xfs -q -f -b size=1024 -d agcount=5 {IMG}";
    static const std::string xfsV4 = std::string(kSmallXfs) + "mkfs.xfs -q -f -m crc=0 -d agcount=3 {IMG}";
    static const std::vector<FsCase> kCases = {
        {"xfs v5, 4 KiB blocks, 4 AGs (log in a middle AG)", "xfs", 128ull << 20, xfsV5.c_str(),
         "mount -t xfs {DEV} {DIR}", "mount -t xfs -o ro {DEV} {DIR}", "xfs_repair -n -f {IMG}", "partclone.xfs",
         3u << 20, {4096, 65536, 1u << 20}, {"mkfs.xfs", "xfs_repair", "partclone.xfs"}},
        {"xfs v5, 1 KiB blocks, 5 AGs", "xfs", 96ull << 20, xfs1k.c_str(), "mount -t xfs {DEV} {DIR}",
         "mount -t xfs -o ro {DEV} {DIR}", "xfs_repair -n -f {IMG}", "partclone.xfs", 2u << 20, {1024, 65536},
         {"mkfs.xfs", "xfs_repair", "partclone.xfs"}},
        {"xfs v4 (no CRCs), 3 AGs", "xfs", 96ull << 20, xfsV4.c_str(), "mount -t xfs {DEV} {DIR}",
         "mount -t xfs -o ro {DEV} {DIR}", "xfs_repair -n -f {IMG}", "partclone.xfs", 2u << 20, {4096, 65536},
         {"mkfs.xfs", "xfs_repair", "partclone.xfs"}},
        {"ntfs, 4 KiB clusters", "ntfs", 64ull << 20, "mkfs.ntfs -q -F -f {IMG}", "ntfs-3g {DEV} {DIR}",
         "ntfs-3g -o ro {DEV} {DIR}", "ntfsfix -n {IMG}", "partclone.ntfs", 3u << 20, {4096, 65536, 1u << 20},
         {"mkfs.ntfs", "ntfs-3g", "ntfsfix", "partclone.ntfs"}},
        {"ntfs, 64 KiB clusters (larger than the extent)", "ntfs", 64ull << 20, "mkfs.ntfs -q -F -f -c 65536 {IMG}",
         "ntfs-3g {DEV} {DIR}", "ntfs-3g -o ro {DEV} {DIR}", "ntfsfix -n {IMG}", "partclone.ntfs", 2u << 20,
         {4096, 65536, 262144}, {"mkfs.ntfs", "ntfs-3g", "ntfsfix", "partclone.ntfs"}},
        {"fat12, 4 MiB", "fat12", 4ull << 20, "mkfs.fat -F 12 {IMG}", "fusefat -o rw+,blkdev,fsname={DEV} {DEV} {DIR}",
         "fusefat -o ro,blkdev,fsname={DEV} {DEV} {DIR}", "fsck.fat -n {IMG}", "mtools", 400u << 10, {512, 4096, 65536},
         {"mkfs.fat", "fusefat", "fsck.fat", "mdir", "mshowfat"}},
        {"fat16, 64 MiB", "fat16", 64ull << 20, "mkfs.fat -F 16 {IMG}", "fusefat -o rw+,blkdev,fsname={DEV} {DEV} {DIR}",
         "fusefat -o ro,blkdev,fsname={DEV} {DEV} {DIR}", "fsck.fat -n {IMG}", "mtools", 2u << 20, {4096, 65536},
         {"mkfs.fat", "fusefat", "fsck.fat", "mdir", "mshowfat"}},
        {"fat32, 512-byte clusters", "fat32", 48ull << 20, "mkfs.fat -F 32 -s 1 {IMG}",
         "fusefat -o rw+,blkdev,fsname={DEV} {DEV} {DIR}", "fusefat -o ro,blkdev,fsname={DEV} {DEV} {DIR}",
         "fsck.fat -n {IMG}", "mtools", 2u << 20, {512, 4096, 65536},
         {"mkfs.fat", "fusefat", "fsck.fat", "mdir", "mshowfat"}},
        {"exfat, default clusters", "exfat", 64ull << 20, "mkfs.exfat {IMG}", "mount -t exfat-fuse {DEV} {DIR}",
         "mount -t exfat-fuse -o ro {DEV} {DIR}", "fsck.exfat -n {IMG}", "partclone.exfat", 3u << 20,
         {4096, 65536}, {"mkfs.exfat", "mount.exfat-fuse", "fsck.exfat", "partclone.exfat"}},
        {"exfat, 128 KiB clusters", "exfat", 96ull << 20, "mkfs.exfat -c 128K {IMG}", "mount -t exfat-fuse {DEV} {DIR}",
         "mount -t exfat-fuse -o ro {DEV} {DIR}", "fsck.exfat -n {IMG}", "partclone.exfat", 3u << 20,
         {4096, 65536, 1u << 20}, {"mkfs.exfat", "mount.exfat-fuse", "fsck.exfat", "partclone.exfat"}},
    };
    return kCases;
}

bool HaveTools(const FsCase& c) {
    for (const char* t : c.tools)
        if (!HaveProgram(t)) return false;
    return HaveProgram("losetup") && HaveProgram("mountpoint");
}

bool MakeImage(const FsCase& c, const std::string& image) {
    if (RunShell("rm -f " + ShellQuote(image) + " && truncate -s " + std::to_string(c.bytes) + " " +
                 ShellQuote(image)) != 0)
        return false;
    return RunShell(Expand(c.mkfs, {{"IMG", ShellQuote(image)}}) + " >/dev/null 2>&1") == 0;
}

// Files of many sizes in nested directories; some are deleted again so
// that freed holes sit between used runs. Returns what must remain.
std::map<std::string, std::string> Fill(const std::string& dir, size_t maxFile) {
    static const size_t kSizes[] = {0,     1,      511,    4096,       4097,      65535, 65536 * 3 + 5,
                                    300000, 777777, 1u << 20, (3u << 20) + 17, 9000,  123456};
    std::map<std::string, std::string> files;
    RunShell("mkdir -p " + ShellQuote(dir + "/d1/d2") + " " + ShellQuote(dir + "/e"));
    unsigned seed = 1;
    for (int round = 0; round < 2; ++round) {
        for (size_t size : kSizes) {
            if (size > maxFile) continue;
            const char* sub = seed % 3 == 0 ? "d1/d2" : (seed % 3 == 1 ? "d1" : "e");
            const std::string rel = std::string(sub) + "/f" + std::to_string(seed);
            std::string content = PatternBytes(size, seed);
            WriteFileBytes(dir + "/" + rel, content);
            files[rel] = content;
            ++seed;
        }
        // Delete every third file of this round.
        int k = 0;
        for (auto it = files.begin(); it != files.end();) {
            if (++k % 3 == 0) {
                ::unlink((dir + "/" + it->first).c_str());
                it = files.erase(it);
            } else {
                ++it;
            }
        }
    }
    RunShell("sync");
    return files;
}

// Copies the extents the bitmap calls used from src into a zero-filled
// file of the same size.
bool CopyUsedExtents(const std::string& src, const std::string& dst, const std::vector<bool>& bits,
                     unsigned extentSize) {
    std::ifstream in(src, std::ios::binary);
    const long long size = FileSizeOf(src);
    if (!in || size < 0) return false;
    if (RunShell("rm -f " + ShellQuote(dst) + " && truncate -s " + std::to_string(size) + " " + ShellQuote(dst)) != 0)
        return false;
    std::fstream out(dst, std::ios::binary | std::ios::in | std::ios::out);
    std::vector<char> buf(extentSize);
    for (size_t e = 0; e < bits.size(); ++e) {
        if (!bits[e]) continue;
        const long long off = static_cast<long long>(e) * extentSize;
        const long long n = std::min<long long>(extentSize, size - off);
        in.seekg(off);
        in.read(buf.data(), n);
        out.seekp(off);
        out.write(buf.data(), n);
    }
    return static_cast<bool>(out);
}

// The first byte range the oracle says is used that touches an extent the
// bitmap calls unused; "" when every used byte is covered.
std::string FirstUncovered(const ByteRanges& used, const std::vector<bool>& bits, unsigned extentSize) {
    for (const auto& r : used.ranges) {
        if (r.second == 0) continue;
        for (unsigned long long e = r.first / extentSize; e <= (r.first + r.second - 1) / extentSize; ++e) {
            if (e >= bits.size() || !bits[e])
                return "bytes " + std::to_string(r.first) + "+" + std::to_string(r.second) + " used, extent " +
                       std::to_string(e) + " marked unused";
        }
    }
    return "";
}

ByteRanges OracleUsed(const FsCase& c, const std::string& image, const std::string& scratch) {
    if (std::string(c.oracle) == "mtools") return MtoolsUsed(image);
    return PartcloneUsed(c.oracle, image, scratch);
}

class FsParsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
        ASSERT_EQ(::mkdir(Mnt().c_str(), 0700), 0);
    }
    std::string Mnt() const { return dir_ / "mnt"; }

    // A volume of the case made and filled through a loop mount. *skip is
    // set (and false returned) when the machine cannot mount it.
    bool MakeFilled(const FsCase& c, const std::string& image, std::map<std::string, std::string>* files,
                    std::string* skip) {
        if (!MakeImage(c, image)) {
            ADD_FAILURE() << "mkfs failed";
            return false;
        }
        LoopDevice loop(image, false);
        if (!loop.ok()) {
            *skip = "no loop device";
            return false;
        }
        MountGuard mount(c.mountRw, loop.device(), Mnt());
        if (!mount.ok()) {
            *skip = "cannot mount";
            return false;
        }
        *files = Fill(Mnt(), c.maxFile);
        if (!mount.Unmount()) {
            ADD_FAILURE() << "umount failed";
            return false;
        }
        return true;
    }

    // Mounts the image read-only and compares every file.
    void ExpectFiles(const FsCase& c, const std::string& image, const std::map<std::string, std::string>& files) {
        LoopDevice loop(image, true);
        ASSERT_TRUE(loop.ok());
        MountGuard mount(c.mountRo, loop.device(), Mnt());
        ASSERT_TRUE(mount.ok()) << "the copy does not mount";
        for (const auto& f : files) {
            SCOPED_TRACE(f.first);
            EXPECT_TRUE(ReadFileBytes(Mnt() + "/" + f.first) == f.second) << "content differs";
        }
    }

    TempDir dir_;
};

TEST_F(FsParsersTest, BitmapCoversWhatTheFileSystemUsesAndReplicatesIt) {
    int n = 0;
    int ran = 0;
    for (const FsCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        if (!HaveTools(c)) {
            std::printf("[  SKIPPED ] %s: tools missing\n", c.name);
            continue;
        }
        const std::string image = dir_ / ("img" + std::to_string(n++));
        std::map<std::string, std::string> files;
        std::string skip;
        bool mounts = true;
        if (!MakeFilled(c, image, &files, &skip)) {
            if (skip != "cannot mount") {
                if (!skip.empty()) std::printf("[  SKIPPED ] %s: %s\n", c.name, skip.c_str());
                continue;
            }
            // This kernel cannot mount it (XFS v4 support is often left
            // out): check the freshly made volume without files.
            std::printf("[  PARTLY  ] %s: cannot mount, checking the empty volume only\n", c.name);
            mounts = false;
            files.clear();
        }
        ++ran;
        ASSERT_EQ(RunShell(Expand(c.checker, {{"IMG", ShellQuote(image)}}) + " >/dev/null 2>&1"), 0)
            << "the original does not check clean";
        ByteRanges used = OracleUsed(c, image, dir_.path());
        ASSERT_TRUE(used.ok) << c.oracle << " failed";
        ASSERT_FALSE(used.ranges.empty());
        for (unsigned extentSize : c.extentSizes) {
            SCOPED_TRACE("extent size " + std::to_string(extentSize));
            ParseResult r = Parse(image, extentSize);
            ASSERT_TRUE(r.parserFound) << r.err.AsString();
            ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
            EXPECT_EQ(r.name, c.kind);
            ASSERT_EQ(r.count, static_cast<long long>((c.bytes + extentSize - 1) / extentSize));
            EXPECT_EQ(FirstUncovered(used, r.bits, extentSize), "");
            // It must also save something: a mostly empty volume.
            long long usedCount = 0;
            for (bool b : r.bits) usedCount += b;
            EXPECT_LT(usedCount, r.count * 3 / 4) << usedCount << " of " << r.count << " extents used";

            const std::string copy = dir_ / "copy";
            ASSERT_TRUE(CopyUsedExtents(image, copy, r.bits, extentSize));
            std::string out = CaptureShell(Expand(c.checker, {{"IMG", ShellQuote(copy)}}) + " 2>&1");
            EXPECT_EQ(RunShell(Expand(c.checker, {{"IMG", ShellQuote(copy)}}) + " >/dev/null 2>&1"), 0)
                << "checker rejects the copy:\n" << out;
            if (mounts) ExpectFiles(c, copy, files);
            ::unlink(copy.c_str());
        }
        ::unlink(image.c_str());
    }
    if (ran == 0) GTEST_SKIP() << "no file system could be made and mounted here";
}

// A copy of the device taken while the file system is mounted (what a
// snapshot of a live volume is) must not be trusted where the file system
// says it is dirty; the reason is logged once and the number is not ENOSYS.
TEST_F(FsParsersTest, DirtySnapshotFallsBackToTheWholeDevice) {
    struct Row {
        size_t caseIndex;
        const char* reason;
    };
    const Row rows[] = {
        {0, "The XFS log on "},
        {8, "is marked dirty (mounted or not cleanly unmounted)"},
    };
    int ran = 0;
    for (const Row& row : rows) {
        const FsCase& c = Cases()[row.caseIndex];
        SCOPED_TRACE(c.name);
        if (!HaveTools(c)) continue;
        const std::string image = dir_ / "live";
        const std::string snap = dir_ / "snap";
        ASSERT_TRUE(MakeImage(c, image));
        {
            LoopDevice loop(image, false);
            if (!loop.ok()) continue;
            MountGuard mount(c.mountRw, loop.device(), Mnt());
            if (!mount.ok()) continue;
            ++ran;
            const std::string content = PatternBytes(2u << 20, 9);
            WriteFileBytes(Mnt() + "/new", content);
            // fsync commits the allocation to the log but leaves the
            // free-space tree dirty in memory.
            int fd = ::open((Mnt() + "/new").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fsync(fd), 0);
            ::close(fd);
            ASSERT_EQ(RunShell("cp --sparse=always " + ShellQuote(image) + " " + ShellQuote(snap)), 0);
        }
        LogCapture log;
        ParseResult r = Parse(snap, 65536);
        EXPECT_FALSE(r.parserFound);
        EXPECT_TRUE(r.err.IsError());
        EXPECT_NE(r.err.ErrNo(), ENOSYS);
        EXPECT_EQ(r.err.ErrNo(), EUCLEAN);
        int lines = 0;
        for (const std::string& t : log.texts())
            if (t.find(row.reason) != std::string::npos && t.find("the whole device is sent") != std::string::npos)
                ++lines;
        EXPECT_EQ(lines, 1) << r.err.AsString();
        // Cleanly unmounted, the same volume is parsed.
        ParseResult clean = Parse(image, 65536);
        EXPECT_TRUE(clean.parserFound) << clean.err.AsString();
    }
    if (ran == 0) GTEST_SKIP() << "could not mount a test volume here";
}

// Through the volume reader: a dirty volume's bitmap is not used, the
// whole device is (null bitmap, every extent counted, no error); the same
// volume once clean gets its bitmap.
TEST_F(FsParsersTest, VolumeReaderSendsADirtyVolumeWhole) {
    const FsCase& c = Cases()[8];  // exFAT: its dirty flag is one bit
    if (!HaveProgram("mkfs.exfat")) GTEST_SKIP() << "exfatprogs missing";
    const std::string image = dir_ / "vol";
    ASSERT_TRUE(MakeImage(c, image));
    const long long extents = static_cast<long long>(c.bytes / 65536);
    for (bool dirty : {true, false}) {
        SCOPED_TRACE(dirty ? "dirty" : "clean");
        PatchFile(image, 106, std::string(1, dirty ? '\x02' : '\x00'));
        LoopDevice loop(image, false);
        if (!loop.ok()) GTEST_SKIP() << "no loop device";
        std::unique_ptr<REVUVolumeReaderUnix> reader(new REVUVolumeReaderUnix());
        reader->setSnapshot("snap", loop.device());
        reader->extentSize = 65536;
        long long count = 0;
        CTuError err;
        void* bitmap = reader->getBitmap(count, err);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(count, extents);
        if (dirty) {
            EXPECT_EQ(bitmap, nullptr);
        } else {
            ASSERT_NE(bitmap, nullptr);
            long long used = 0;
            for (long long e = 0; e < count; ++e) used += reader->testBitmap(e, bitmap, err);
            EXPECT_LT(used, count / 2);
            std::free(bitmap);
        }
    }
}

// --- Damage, and dirty flags set by hand -------------------------------

void Patch(const std::string& path, unsigned long long offset, const std::string& bytes) { PatchFile(path, offset, bytes); }

unsigned long long ReadLe(const std::string& path, unsigned long long offset, int n) {
    std::string b = ReadAt(path, offset, n);
    unsigned long long v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

std::string XfsDb(const std::string& image, const std::string& cmds) {
    return CaptureShell("xfs_db -r " + cmds + " " + ShellQuote(image));
}

unsigned long long XfsField(const std::string& out, const std::string& field) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + " = ", 0) == 0) return std::stoull(line.substr(field.size() + 3), nullptr, 0);
    }
    return ~0ull;
}

// Sets the dirty flag in the NTFS $Volume record (record 3) and in its
// copy in $MFTMirr, found by walking the record's attributes to
// VOLUME_INFORMATION (positions from ntfsinfo).
bool SetNtfsDirty(const std::string& image) {
    std::string info = CaptureShell("ntfsinfo -m " + ShellQuote(image));
    unsigned long long cluster = 0, record = 0, mftLcn = 0, mirrLcn = 0;
    std::istringstream in(info);
    std::string line;
    while (std::getline(in, line)) {
        std::sscanf(line.c_str(), " Cluster Size: %llu", &cluster);
        std::sscanf(line.c_str(), " MFT Record Size: %llu", &record);
        std::sscanf(line.c_str(), " LCN of Data Attribute for FILE_MFT: %llu", &mftLcn);
        std::sscanf(line.c_str(), " LCN of Data Attribute for File_MFTMirr: %llu", &mirrLcn);
    }
    if (!cluster || !record || !mftLcn || !mirrLcn) return false;
    const unsigned long long rec = mftLcn * cluster + 3 * record;
    unsigned long long off = ReadLe(image, rec + 20, 2);
    while (off + 24 < record) {
        const unsigned long long type = ReadLe(image, rec + off, 4);
        const unsigned long long len = ReadLe(image, rec + off + 4, 4);
        if (type == 0xFFFFFFFF || len == 0) return false;
        if (type == 0x70) {
            const unsigned long long flags = off + ReadLe(image, rec + off + 20, 2) + 10;
            // Not under an update-sequence slot.
            if (flags % 512 >= 510) return false;
            Patch(image, rec + flags, std::string("\x01", 1));
            Patch(image, mirrLcn * cluster + 3 * record + flags, std::string("\x01", 1));
            // ntfs-3g's own tools must see the flag too.
            return CaptureShell("ntfsinfo -f -m " + ShellQuote(image)).find("Volume Flags: 0x0001") !=
                   std::string::npos;
        }
        off += len;
    }
    return false;
}

// An NTFS $LogFile restart page (both copies) with a restart area whose
// client list is in use; clean says whether it carries the clean flag.
void WriteRestartPages(const std::string& image, unsigned long long logOffset, bool clean) {
    std::string page(4096, '\0');
    auto put16 = [&page](size_t at, unsigned v) {
        page[at] = static_cast<char>(v & 0xFF);
        page[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](size_t at, unsigned v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    std::memcpy(&page[0], "RSTR", 4);
    put16(4, 0x1E);      // update sequence array offset
    put16(6, 9);         // 8 strides + the sequence number
    put32(16, 4096);     // system page size
    put32(20, 4096);     // log page size
    put16(24, 0x30);     // restart area offset
    put16(26, 1);
    put16(28, 1);
    put16(0x30 + 8, 1);                    // log clients
    put16(0x30 + 10, 0xFFFF);              // free list
    put16(0x30 + 12, 0);                   // client 0 in use
    put16(0x30 + 14, clean ? 0x0002 : 0);  // RESTART_VOLUME_IS_CLEAN
    put16(0x1E, 7);                        // sequence number
    for (int i = 1; i <= 8; ++i) put16(i * 512 - 2, 7);  // array entries stay 0
    Patch(image, logOffset, page);
    Patch(image, logOffset + 4096, page);
}

struct Damage {
    const char* name;
    size_t caseIndex;
    // Changes the image; returns false when it cannot.
    std::function<bool(const std::string& image)> apply;
    int errNo;
    const char* text;  // in the error's text
};

TEST(FsParsersDamageTest, DamagedOrDirtyVolumesAreRefusedWithTheirReason) {
    const std::vector<Damage> rows = {
        {"xfs: superblock byte changed, CRC not", 0,
         [](const std::string& img) {
             Patch(img, 108, "X");  // the label
             return true;
         },
         EUCLEAN, "superblock fails its CRC"},
        {"xfs: AGF 2 byte changed", 0,
         [](const std::string& img) {
             unsigned long long agblocks = XfsField(XfsDb(img, "-c sb -c 'p agblocks'"), "agblocks");
             if (agblocks == ~0ull) return false;
             Patch(img, 2 * agblocks * 4096 + 512 + 60, "\x7F");  // agf_btreeblks
             return true;
         },
         EUCLEAN, "AGF 2 fails its CRC"},
        {"xfs v4: free-space leaf claims too many records", 2,
         [](const std::string& img) {
             unsigned long long root = XfsField(XfsDb(img, "-c 'agf 1' -c 'p bnoroot'"), "bnoroot");
             unsigned long long agblocks = XfsField(XfsDb(img, "-c sb -c 'p agblocks'"), "agblocks");
             if (root == ~0ull || agblocks == ~0ull) return false;
             Patch(img, (agblocks + root) * 4096 + 6, std::string("\xFF\xFF", 2));
             return true;
         },
         EUCLEAN, "has too many records"},
        {"xfs: truncated image", 0,
         [](const std::string& img) { return RunShell("truncate -s -1M " + ShellQuote(img)) == 0; }, EUCLEAN,
         "truncated"},
        {"ntfs: volume marked dirty", 3,
         [](const std::string& img) { return SetNtfsDirty(img); },
         EUCLEAN, "the volume is marked dirty"},
        {"ntfs: $LogFile restart area in use", 3,
         [](const std::string& img) {
             std::string info = CaptureShell("ntfsinfo -i 2 -v " + ShellQuote(img));
             size_t at = info.find("Runlist:");
             unsigned long long vcn = 1, lcn = 0;
             if (at == std::string::npos) return false;
             at = info.find('\n', at);
             if (std::sscanf(info.c_str() + at, " 0x%llx 0x%llx", &vcn, &lcn) != 2 || vcn != 0) return false;
             WriteRestartPages(img, lcn * 4096, false);
             return true;
         },
         EUCLEAN, "$LogFile holds transactions not yet checkpointed"},
        {"ntfs: $Bitmap record torn (update sequence)", 3,
         [](const std::string& img) {
             // Record 6 sits at the MFT's start + 6 records; its first
             // stride ends in the sequence number.
             Patch(img, 4 * 4096 + 6 * 1024 + 510, std::string("\xAB\xCD", 2));
             return true;
         },
         EUCLEAN, "fails its update sequence"},
        {"ntfs: truncated image", 3,
         [](const std::string& img) { return RunShell("truncate -s -64K " + ShellQuote(img)) == 0; }, EUCLEAN,
         "truncated"},
        {"fat16: dirty bit in the boot sector", 6,
         [](const std::string& img) {
             Patch(img, 0x25, std::string("\x01", 1));
             // fsck.fat must see it as dirty too.
             return CaptureShell("fsck.fat -n " + ShellQuote(img) + " 2>&1").find("Dirty bit is set") !=
                    std::string::npos;
         },
         EUCLEAN, "the boot sector marks it dirty"},
        {"fat32: FAT does not start with the media byte", 7,
         [](const std::string& img) {
             unsigned long long reserved = ReadLe(img, 0x0E, 2);
             Patch(img, reserved * 512, std::string("\x12", 1));
             return true;
         },
         EUCLEAN, "does not start with the media byte"},
        {"fat12: truncated image", 5,
         [](const std::string& img) { return RunShell("truncate -s -4K " + ShellQuote(img)) == 0; }, EUCLEAN,
         "truncated"},
        {"exfat: boot sector byte changed, checksum not", 8,
         [](const std::string& img) {
             Patch(img, 100, "Z");  // the volume serial number
             return true;
         },
         EUCLEAN, "the boot region fails its checksum"},
        {"exfat: volume dirty flag", 8,
         [](const std::string& img) {
             Patch(img, 106, std::string("\x02", 1));
             return true;
         },
         EUCLEAN, "is marked dirty"},
    };
    TempDir dir;
    int ran = 0;
    for (const Damage& row : rows) {
        SCOPED_TRACE(row.name);
        const FsCase& c = Cases()[row.caseIndex];
        bool tools = true;
        for (const char* t : c.tools)
            if (std::string(t).rfind("mkfs", 0) == 0 && !HaveProgram(t)) tools = false;
        if (!tools || (row.caseIndex <= 2 && !HaveProgram("xfs_db")) || (row.caseIndex == 3 && !HaveProgram("ntfsinfo")))
            continue;
        const std::string image = dir / "img";
        ASSERT_TRUE(MakeImage(c, image));
        ParseResult before = Parse(image, 65536);
        ASSERT_TRUE(before.parserFound && !before.err.IsError()) << before.err.AsString();
        ASSERT_TRUE(row.apply(image)) << "could not damage the image";
        ++ran;
        LogCapture log;
        ParseResult r = Parse(image, 65536);
        EXPECT_TRUE(r.err.IsError());
        EXPECT_EQ(r.err.ErrNo(), row.errNo) << r.err.AsString();
        EXPECT_NE(r.err.AsString().find(row.text), std::string::npos) << r.err.AsString();
    }
    if (ran == 0) GTEST_SKIP() << "no mkfs tools";
}

// Bytes that only look like a boot sector, or none at all, keep meaning
// "no known file system".
TEST(FsParsersDamageTest, UnknownContentStillGivesEnosys) {
    TempDir dir;
    struct Row {
        const char* name;
        std::string head;
    };
    std::string mbr(512, '\0');
    mbr[0] = static_cast<char>(0xEB);
    mbr[1] = 0x63;
    mbr[2] = static_cast<char>(0x90);
    mbr[510] = 0x55;
    mbr[511] = static_cast<char>(0xAA);
    std::string badBpb = mbr;
    badBpb[0x0B] = 0x00;  // 512 bytes per sector ...
    badBpb[0x0C] = 0x02;
    badBpb[0x0D] = 3;     // ... but 3 sectors per cluster
    const Row rows[] = {
        {"zeros", std::string(4096, '\0')},
        {"random", PatternBytes(70000, 5)},
        {"boot-loader MBR", mbr},
        {"BPB with a cluster size that is no power of two", badBpb},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = dir / "img";
        WriteFileBytes(image, row.head);
        ASSERT_EQ(RunShell("truncate -s 1M " + ShellQuote(image)), 0);
        ParseResult r = Parse(image, 65536);
        EXPECT_FALSE(r.parserFound);
        EXPECT_EQ(r.err.ErrNo(), ENOSYS) << r.err.AsString();
    }
}

TEST(FsParsersDamageTest, CleanRestartAreaInTheLogIsAccepted) {
    if (!HaveProgram("mkfs.ntfs") || !HaveProgram("ntfsinfo")) GTEST_SKIP() << "ntfs-3g tools missing";
    TempDir dir;
    const std::string image = dir / "img";
    ASSERT_TRUE(MakeImage(Cases()[3], image));
    std::string info = CaptureShell("ntfsinfo -i 2 -v " + ShellQuote(image));
    size_t at = info.find("Runlist:");
    ASSERT_NE(at, std::string::npos);
    unsigned long long vcn = 1, lcn = 0;
    ASSERT_EQ(std::sscanf(info.c_str() + info.find('\n', at), " 0x%llx 0x%llx", &vcn, &lcn), 2);
    WriteRestartPages(image, lcn * 4096, true);
    ParseResult r = Parse(image, 65536);
    EXPECT_TRUE(r.parserFound) << r.err.AsString();
    EXPECT_FALSE(r.err.IsError());
}

}  // namespace
