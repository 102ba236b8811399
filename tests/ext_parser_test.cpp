// The ext2/3/4 used-block parser, checked against images made by mkfs and
// debugfs and against what dumpe2fs reports about them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/fs/FsParser.h"
#include "support/ExtImage.h"
#include "support/TestHome.h"

namespace {

// The outcome of one Parse. parserFound says whether init returned a parser, and err holds
// whichever step failed. bits holds count unpacked extent flags, and only on success.
struct ParseResult {
    bool parserFound = false;
    CTuError err;
    std::string name;
    long long count = 0;
    std::vector<bool> bits;
};

ParseResult Parse(const std::string& path, unsigned extentSize) {
    ParseResult r;
    // A null return means no parser for this path, with the reason in r.err. The tests below
    // expect ENOSYS when there is no file system and ENOENT for a missing path.
    FsParser* parser = FsParser::init(path, &r.err);
    if (!parser) return r;
    r.parserFound = true;
    r.name = parser->name();
    // A non-null sentinel, so the error path's nullptr check proves that getExtentBitmap cleared
    // the pointer itself.
    void* bitmap = reinterpret_cast<void*>(0x1);  // must be replaced
    r.err = parser->getExtentBitmap(extentSize, &bitmap, &r.count);
    // The parser is deleted before the bitmap is read. The bitmap is later released with
    // std::free, so it must come from the malloc family.
    delete parser;  // the bitmap outlives the parser
    if (r.err.IsError()) {
        // On failure the caller must get no bitmap and a count of 0.
        EXPECT_EQ(bitmap, nullptr);
        EXPECT_EQ(r.count, 0);
        return r;
    }
    r.bits = UnpackBitmap(bitmap, r.count);
    std::free(bitmap);
    return r;
}

class ExtParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveExtTools()) GTEST_SKIP() << "e2fsprogs tools not installed";
        // Four pattern files with distinct seeds. b is 1.5 MiB plus 77 bytes and c is 10 KiB plus
        // 5, so their last blocks are only partly filled.
        WritePatternFile(dir_ / "a", 300 * 1024, 1);
        WritePatternFile(dir_ / "b", 1536 * 1024 + 77, 2);
        WritePatternFile(dir_ / "c", 10 * 1024 + 5, 3);
        WritePatternFile(dir_ / "d", 700 * 1024, 4);
    }

    // Files written, one deleted again so that free holes sit between
    // used runs.
    int Populate(const std::string& image) {
        // Writes a, then b, then a directory holding c, then d, and finally removes b, leaving its
        // blocks free between a and the later files. Returns DebugfsWrite's status, which must be
        // 0.
        return DebugfsWrite(image, {
                                       "write " + (dir_ / "a") + " a",
                                       "write " + (dir_ / "b") + " b",
                                       "mkdir dir",
                                       "write " + (dir_ / "c") + " dir/c",
                                       "write " + (dir_ / "d") + " d",
                                       "rm b",
                                   });
    }

    std::string Image(const std::string& name) { return dir_ / name; }

    TempDir dir_;
};

// mkfs and args pick the tool and its flags, and deviceBytes is the image size. kind is the name
// the parser must report, and extentSizes are the extent sizes each image is parsed with.
struct Layout {
    const char* name;
    const char* mkfs;
    const char* args;
    unsigned long long deviceBytes;
    const char* fsSize;  // mkfs' size argument; "" for the whole device
    const char* kind;
    std::vector<unsigned> extentSizes;
};

// Built once on first use. The layouts cover 1 KiB and 4 KiB blocks, bigalloc clusters, uninit_bg,
// flex_bg and -O ^64bit, ext2 and ext3, a file system shorter than its device, and a device size
// the extents do not divide.
const std::vector<Layout>& Layouts() {
    static const std::vector<Layout> kLayouts = {
        {"ext4, 4 KiB blocks, flex_bg, metadata_csum", "mkfs.ext4", "-b 4096", 48ull << 20, "", "ext4",
         {512, 1024, 4096, 65536, 1u << 20}},
        {"ext4, 1 KiB blocks (first data block 1)", "mkfs.ext4", "-b 1024", 24ull << 20, "", "ext4",
         {512, 1024, 4096, 65536}},
        {"ext4, bigalloc 4 KiB blocks / 64 KiB clusters", "mkfs.ext4", "-b 4096 -O bigalloc -C 65536", 96ull << 20,
         "", "ext4", {4096, 16384, 65536, 262144}},
        {"ext4, bigalloc 1 KiB blocks / 16 KiB clusters", "mkfs.ext4", "-b 1024 -O bigalloc -C 16384", 24ull << 20, "",
         "ext4", {1024, 8192, 65536}},
        {"ext4, uninit_bg, many small groups", "mkfs.ext4", "-b 1024 -g 2048 -O ^metadata_csum,uninit_bg",
         40ull << 20, "", "ext4", {1024, 65536}},
        {"ext4, flex_bg of 4, 32-bit, many groups", "mkfs.ext4", "-b 4096 -g 4096 -G 4 -O ^64bit", 96ull << 20, "",
         "ext4", {4096, 65536}},
        {"ext3, 1 KiB blocks", "mkfs.ext3", "-b 1024", 16ull << 20, "", "ext3", {1024, 65536}},
        {"ext2, 4 KiB blocks", "mkfs.ext2", "-b 4096", 16ull << 20, "", "ext2", {4096, 65536}},
        {"ext4 smaller than its device", "mkfs.ext4", "-b 4096", 32ull << 20, "6000", "ext4", {4096, 65536}},
        {"device size not a multiple of the extent", "mkfs.ext4", "-b 4096", (10ull << 20) + 8192, "", "ext4",
         {65536, 1u << 20}},
    };
    return kLayouts;
}

TEST_F(ExtParserTest, BitmapMatchesDumpe2fs) {
    int n = 0;
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.name);
        std::string image = Image("img" + std::to_string(n++));
        ASSERT_EQ(MakeExtImage(image, layout.deviceBytes, layout.mkfs, layout.args, layout.fsSize), 0);
        ASSERT_EQ(Populate(image), 0);
        // Confirms that d really landed in the image, so a silent debugfs failure cannot pass as a
        // nearly empty file system.
        ASSERT_NE(DebugfsRead(image, "stat d").find("Inode:"), std::string::npos);
        // The reference the parser is compared against, read from the image through the e2fsprogs
        // tools.
        ExtTruth truth = ReadExtTruth(image);
        ASSERT_TRUE(truth.ok);
        for (unsigned extentSize : layout.extentSizes) {
            SCOPED_TRACE("extent size " + std::to_string(extentSize));
            ParseResult r = Parse(image, extentSize);
            ASSERT_TRUE(r.parserFound) << r.err.AsString();
            ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
            EXPECT_EQ(r.name, layout.kind);
            std::vector<bool> expected = ExpectedExtents(truth, layout.deviceBytes, extentSize);
            // The count covers the whole device, rounded up. (10 MiB + 8192) / 65536 = 160.125
            // gives 161 extents, and 1 MiB extents give 11.
            EXPECT_EQ(r.count, static_cast<long long>((layout.deviceBytes + extentSize - 1) / extentSize));
            long long diff = FirstDifference(r.bits, expected);
            // diff is the first mismatching extent, or -1. The message checks the index first, so
            // a size mismatch does not read past bits.
            EXPECT_EQ(diff, -1) << "extent " << diff << " ours " << (diff >= 0 && diff < r.count ? r.bits[diff] : 0);
            // Not a vacuous comparison: there are both kinds of extent.
            size_t used = 0;
            for (bool b : expected) used += b;
            EXPECT_GT(used, 0u);
            EXPECT_LT(used, expected.size());
        }
    }
}

// The image is only ever read: its bytes are the same afterwards.
TEST_F(ExtParserTest, NeverWritesTheDevice) {
    // The whole image is compared byte for byte before and after Parse.
    std::string image = Image("ro");
    ASSERT_EQ(MakeExtImage(image, 16 << 20, "mkfs.ext4", "-b 1024"), 0);
    ASSERT_EQ(Populate(image), 0);
    std::string before = ReadFileBytes(image);
    ParseResult r = Parse(image, 65536);
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_TRUE(ReadFileBytes(image) == before);
}

TEST_F(ExtParserTest, ReadOnlyLoopDevice) {
    std::string image = Image("loop");
    ASSERT_EQ(MakeExtImage(image, 32 << 20, "mkfs.ext4", "-b 4096"), 0);
    ASSERT_EQ(Populate(image), 0);
    ExtTruth truth = ReadExtTruth(image);
    ASSERT_TRUE(truth.ok);
    // The loop device is opened with true, which the skip message treats as read-only. The parser
    // must then work through it and still match the image's truth at 64 KiB extents.
    LoopDevice loop(image, true);
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    ParseResult r = Parse(loop.device(), 65536);
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_EQ(FirstDifference(r.bits, ExpectedExtents(truth, 32 << 20, 65536)), -1);
}

TEST_F(ExtParserTest, NoFileSystemIsEnosys) {
    std::string image = Image("zero");
    // 1 MiB of zeros: init itself must fail, with ENOSYS.
    WriteFileBytes(image, std::string(1 << 20, '\0'));
    ParseResult r = Parse(image, 65536);
    EXPECT_FALSE(r.parserFound);
    EXPECT_EQ(r.err.ErrNo(), ENOSYS);
    // A device too small to hold any superblock is no file system either.
    WriteFileBytes(image, "tiny");
    r = Parse(image, 65536);
    EXPECT_FALSE(r.parserFound);
    EXPECT_EQ(r.err.ErrNo(), ENOSYS);
}

TEST_F(ExtParserTest, MissingDeviceKeepsItsErrno) {
    ParseResult r = Parse(Image("absent"), 65536);
    EXPECT_FALSE(r.parserFound);
    EXPECT_EQ(r.err.ErrNo(), ENOENT);
}

TEST_F(ExtParserTest, ExtentSizeMustBeAPowerOfTwo) {
    std::string image = Image("pow");
    ASSERT_EQ(MakeExtImage(image, 8 << 20, "mkfs.ext4", "-b 4096"), 0);
    // All five sizes, 0 and 1 included, must be refused by getExtentBitmap with EINVAL while init
    // still succeeds. 65535 and 65537 sit one either side of 65536.
    for (unsigned size : {0u, 1u, 3u, 65535u, 65537u}) {
        SCOPED_TRACE(size);
        ParseResult r = Parse(image, size);
        ASSERT_TRUE(r.parserFound);
        EXPECT_EQ(r.err.ErrNo(), EINVAL);
    }
}

// Damaged images give an error (so the caller sends the whole device),
// never a crash or a half-trusted map.
struct Damage {
    const char* name;
    const char* mkfs;
    const char* args;
    unsigned long long bytes;
    // Damages the freshly made image. It is given the truth read before the damage, for example
    // where group 0's block bitmap lies.
    std::function<void(const std::string& image, const ExtTruth& truth)> apply;
    bool parserFound;  // whether init succeeds and getExtentBitmap is the one to fail
    int errNo;
};

// Flips the bits set in mask in the one byte at offset and leaves the rest of the file unchanged.
// An ASSERT here returns only from XorByte.
void XorByte(const std::string& path, unsigned long long offset, unsigned char mask) {
    std::string b = ReadAt(path, offset, 1);
    ASSERT_EQ(b.size(), 1u);
    b[0] = static_cast<char>(b[0] ^ mask);
    PatchFile(path, offset, b);
}

unsigned long long JournalBlock0(const std::string& image) {
    // The physical block debugfs maps for logical block 0 of inode 8, parsed as a decimal number.
    // Non-numeric output yields 0, which the caller rejects with ASSERT_GT.
    std::string out = DebugfsRead(image, "bmap <8> 0");
    return std::strtoull(out.c_str(), nullptr, 10);
}

TEST_F(ExtParserTest, DamagedImagesAreRefused) {
    // Most damage must give EUCLEAN. A wiped magic gives ENOSYS, and an external journal device
    // gives EOPNOTSUPP. parserFound is true only where init accepts the image and getExtentBitmap
    // is the one to refuse it: the block bitmap checksum and the three needs-recovery cases.
    const std::vector<Damage> cases = {
        {"truncated to half", "mkfs.ext4", "-b 4096", 32 << 20,
         [](const std::string& img, const ExtTruth&) { ASSERT_EQ(::truncate(img.c_str(), 16 << 20), 0); }, false,
         EUCLEAN},
        {"truncated inside the group descriptors", "mkfs.ext4", "-b 1024", 16 << 20,
         [](const std::string& img, const ExtTruth&) { ASSERT_EQ(::truncate(img.c_str(), 2100), 0); }, false,
         EUCLEAN},
        {"superblock magic wiped", "mkfs.ext4", "-b 4096", 8 << 20,
         [](const std::string& img, const ExtTruth&) { PatchFile(img, 1024 + 56, std::string(2, '\0')); }, false,
         ENOSYS},
        {"superblock checksum broken", "mkfs.ext4", "-b 4096", 8 << 20,
         [](const std::string& img, const ExtTruth&) { XorByte(img, 1024 + 0x0C, 0x01); }, false, EUCLEAN},
        {"block size log out of range", "mkfs.ext2", "-b 1024", 8 << 20,
         [](const std::string& img, const ExtTruth&) { PatchFile(img, 1024 + 24, std::string("\x20\0\0\0", 4)); },
         false, EUCLEAN},
        {"block count beyond the device", "mkfs.ext2", "-b 1024", 8 << 20,
         [](const std::string& img, const ExtTruth&) { PatchFile(img, 1024 + 4, std::string("\xff\xff\xff\x7f", 4)); },
         false, EUCLEAN},
        {"group descriptor checksum broken (metadata_csum)", "mkfs.ext4", "-b 4096", 8 << 20,
         [](const std::string& img, const ExtTruth&) { XorByte(img, 4096 + 0x0C, 0x01); }, false, EUCLEAN},
        {"group descriptor checksum broken (uninit_bg)", "mkfs.ext4", "-b 1024 -O ^metadata_csum,uninit_bg", 8 << 20,
         [](const std::string& img, const ExtTruth&) { XorByte(img, 2048 + 0x0C, 0x01); }, false, EUCLEAN},
        {"block bitmap outside the file system (no checksums)", "mkfs.ext2", "-b 1024", 8 << 20,
         [](const std::string& img, const ExtTruth&) { PatchFile(img, 2048, std::string("\xf0\xff\xff\x0f", 4)); },
         false, EUCLEAN},
        {"block bitmap checksum broken", "mkfs.ext4", "-b 4096", 8 << 20,
         [](const std::string& img, const ExtTruth& t) { XorByte(img, t.blockBitmaps.at(0) * t.blockSize + 200, 0x10); },
         true, EUCLEAN},
        {"errors recorded", "mkfs.ext4", "-b 4096", 8 << 20,
         [](const std::string& img, const ExtTruth&) { ASSERT_EQ(DebugfsWrite(img, {"ssv state 2"}), 0); }, false,
         EUCLEAN},
        {"external journal device", "mkfs.ext4", "-b 4096 -O journal_dev", 8 << 20,
         [](const std::string&, const ExtTruth&) {}, false, EOPNOTSUPP},
        {"needs recovery, journal superblock damaged", "mkfs.ext4", "-b 4096", 16 << 20,
         [](const std::string& img, const ExtTruth& t) {
             // With needs_recovery set, the parser must read the journal. Zeroing the first four
             // bytes of the journal's first block must then give EUCLEAN.
             unsigned long long jb = JournalBlock0(img);
             ASSERT_GT(jb, 0u);
             ASSERT_EQ(DebugfsWrite(img, {"feature needs_recovery"}), 0);
             PatchFile(img, jb * t.blockSize, std::string(4, '\0'));
         },
         true, EUCLEAN},
        {"needs recovery, journal on another device", "mkfs.ext4", "-b 4096", 16 << 20,
         [](const std::string& img, const ExtTruth&) {
             // journal_inum 0 leaves no journal inode to replay, which must give EOPNOTSUPP.
             ASSERT_EQ(DebugfsWrite(img, {"feature needs_recovery", "ssv journal_inum 0"}), 0);
         },
         true, EOPNOTSUPP},
        {"needs recovery without a journal", "mkfs.ext4", "-b 4096 -O ^has_journal", 16 << 20,
         [](const std::string& img, const ExtTruth&) { ASSERT_EQ(DebugfsWrite(img, {"feature needs_recovery"}), 0); },
         true, EUCLEAN},
    };
    int n = 0;
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = Image("bad" + std::to_string(n++));
        ASSERT_EQ(MakeExtImage(image, c.bytes, c.mkfs, c.args), 0);
        ExtTruth truth = ReadExtTruth(image);
        c.apply(image, truth);
        // An ASSERT inside apply returns only from the lambda, so the fatal failure is checked
        // here to stop before parsing a half-damaged image.
        if (HasFatalFailure()) return;
        // Both extent sizes must be refused in the same way.
        for (unsigned extentSize : {4096u, 65536u}) {
            ParseResult r = Parse(image, extentSize);
            EXPECT_EQ(r.parserFound, c.parserFound) << r.err.AsString();
            EXPECT_TRUE(r.err.IsError());
            EXPECT_EQ(r.err.ErrNo(), c.errNo) << r.err.AsString();
        }
    }
}

// A journal whose superblock says everything is checkpointed adds
// nothing: the map is exactly the on-disk one.
TEST_F(ExtParserTest, NeedsRecoveryWithCleanJournal) {
    std::string image = Image("clean");
    ASSERT_EQ(MakeExtImage(image, 16 << 20, "mkfs.ext4", "-b 4096"), 0);
    ASSERT_EQ(Populate(image), 0);
    // needs_recovery is set without touching the journal, so replay has nothing to add and the map
    // must equal the on-disk truth.
    ASSERT_EQ(DebugfsWrite(image, {"feature needs_recovery"}), 0);
    ExtTruth truth = ReadExtTruth(image);
    ASSERT_TRUE(truth.ok);
    ASSERT_NE(truth.features.find("needs_recovery"), std::string::npos);
    ParseResult r = Parse(image, 4096);
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    EXPECT_EQ(FirstDifference(r.bits, ExpectedExtents(truth, 16 << 20, 4096)), -1);
}

// A hand-made journal: a committed transaction logs a new copy of group
// 0's block bitmap in which blocks 150-169 are allocated. On disk they are
// free; a replay makes them used, so the map must show them used.
TEST_F(ExtParserTest, BlocksAllocatedInTheJournalAreUsed) {
    std::string image = Image("journal");
    // 256 KiB of 1 KiB blocks is checked below to form a single block group, so one bitmap block
    // covers every block.
    ASSERT_EQ(MakeExtImage(image, 256 << 10, "mkfs.ext2", "-b 1024"), 0);
    WritePatternFile(dir_ / "log", 16 * 1024, 9);
    ASSERT_EQ(DebugfsWrite(image, {"write " + (dir_ / "log") + " log"}), 0);
    std::string ino = DebugfsRead(image, "stat log");
    // log must be inode 12 because journal_inum then names 12. Its 16 blocks become the 16-block
    // journal.
    ASSERT_NE(ino.find("Inode: 12"), std::string::npos) << ino;
    ASSERT_EQ(DebugfsWrite(image, {"ssv journal_inum 12", "feature has_journal needs_recovery"}), 0);
    std::vector<unsigned long long> phys;
    for (int i = 0; i < 5; ++i) {
        // The physical blocks of log's first five logical blocks: 0 is the superblock, 1 the
        // descriptor, 2 the logged bitmap, 3 the commit and 4 the zero block ending the log.
        phys.push_back(std::strtoull(DebugfsRead(image, "bmap log " + std::to_string(i)).c_str(), nullptr, 10));
        ASSERT_GT(phys.back(), 0u);
    }
    // Encodes v big-endian, high byte first, which is how these journal fields are written.
    auto be32 = [](uint32_t v) {
        std::string s(4, '\0');
        s[0] = static_cast<char>(v >> 24);
        s[1] = static_cast<char>(v >> 16);
        s[2] = static_cast<char>(v >> 8);
        s[3] = static_cast<char>(v);
        return s;
    };
    // Journal superblock (v2): block size 1024, 16 blocks, log from 1,
    // sequence 7 starting at block 1.
    std::string jsb(1024, '\0');
    jsb.replace(0, 12, be32(0xC03B3998u) + be32(4) + be32(0));
    jsb.replace(12, 20, be32(1024) + be32(16) + be32(1) + be32(7) + be32(1));
    PatchFile(image, phys[0] * 1024, jsb);
    ExtTruth truth = ReadExtTruth(image);
    ASSERT_TRUE(truth.ok);
    ASSERT_EQ(truth.blockBitmaps.size(), 1u);
    // Blocks 150 to 169 must start free on disk, otherwise the test could pass without any replay.
    for (unsigned long long b = 150; b < 170; ++b) ASSERT_FALSE(truth.used[b]) << b;
    // Descriptor: one tag naming the block bitmap, with the uuid, last.
    std::string desc(1024, '\0');
    desc.replace(0, 12, be32(0xC03B3998u) + be32(1) + be32(7));
    // The tag targets the home block of group 0's bitmap, so replaying it would overwrite that
    // block with the logged copy in phys[2].
    std::string tag = be32(static_cast<uint32_t>(truth.blockBitmaps[0])) + std::string("\0\0\0\x08", 4);
    desc.replace(12, tag.size(), tag);
    PatchFile(image, phys[1] * 1024, desc);
    // The logged bitmap: the on-disk one plus blocks 150-169 (bit b-1:
    // the first data block is 1).
    std::string bitmap = ReadAt(image, truth.blockBitmaps[0] * 1024, 1024);
    // With first data block 1, block b maps to bit b-1. Block 150 is bit 149, so byte 18 gets bit
    // 5 set (149 = 18 × 8 + 5).
    for (unsigned long long b = 150; b < 170; ++b) bitmap[(b - 1) / 8] |= static_cast<char>(1 << ((b - 1) % 8));
    PatchFile(image, phys[2] * 1024, bitmap);
    std::string commit(1024, '\0');
    commit.replace(0, 12, be32(0xC03B3998u) + be32(2) + be32(7));
    PatchFile(image, phys[3] * 1024, commit);
    PatchFile(image, phys[4] * 1024, std::string(1024, '\0'));  // end of the log

    // At 1 KiB and 4 KiB extents, the map must equal the truth with blocks 150 to 169 marked used.
    for (unsigned extentSize : {1024u, 4096u}) {
        SCOPED_TRACE(extentSize);
        ParseResult r = Parse(image, extentSize);
        ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
        ExtTruth replayed = truth;
        for (unsigned long long b = 150; b < 170; ++b) replayed.used[b] = true;
        EXPECT_EQ(FirstDifference(r.bits, ExpectedExtents(replayed, 256 << 10, extentSize)), -1);
    }

    // A log that never ends (every block a revoke record of the right
    // sequence) is refused, not walked forever.
    std::string revoke(1024, '\0');
    // Blocks 1 to 15 all become revoke blocks of sequence 7, so walking the 16-block log never
    // reaches a block that ends it. The parser must stop with EUCLEAN.
    revoke.replace(0, 12, be32(0xC03B3998u) + be32(5) + be32(7));
    for (int i = 1; i < 5; ++i) PatchFile(image, phys[i] * 1024, revoke);
    for (int i = 5; i < 16; ++i) {
        unsigned long long p = std::strtoull(DebugfsRead(image, "bmap log " + std::to_string(i)).c_str(), nullptr, 10);
        ASSERT_GT(p, 0u);
        PatchFile(image, p * 1024, revoke);
    }
    ParseResult r = Parse(image, 1024);
    EXPECT_EQ(r.err.ErrNo(), EUCLEAN) << r.err.AsString();
}

// A real snapshot of a mounted file system: copied while mounted, after
// fsync, so the new file's blocks are allocated only in the journal.
TEST_F(ExtParserTest, CrashConsistentCopyOfAMountedVolume) {
    // Root is needed for the loop device and the mount, and e2fsck produces the replayed
    // reference.
    if (geteuid() != 0 || !HaveProgram("e2fsck")) GTEST_SKIP() << "needs root, loop devices and e2fsck";
    std::string image = Image("live");
    ASSERT_EQ(MakeExtImage(image, 64 << 20, "mkfs.ext4", "-b 4096"), 0);
    std::string copy = Image("snap");
    std::string replayed = Image("replayed");
    std::string mnt = Image("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    {
        LoopDevice loop(image, false);
        if (!loop.ok()) GTEST_SKIP() << "no loop device available";
        if (::mount(loop.device().c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0)
            GTEST_SKIP() << "mount failed: " << std::strerror(errno);
        // Declared after loop, so it is destroyed first: the file system is unmounted before the
        // loop device goes away, on every exit after this point, including failed ASSERTs.
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount(path.c_str()); }
        } unmount{mnt};
        WritePatternFile(mnt + "/file", 3 << 20, 5);
        // fsync of the file and its directory: the journal commits, the
        // home locations of bitmaps and inode stay dirty in memory.
        ASSERT_EQ(RunShell("sync '" + mnt + "/file' '" + mnt + "'"), 0);
        // The copy is taken while the file system is still mounted, so it has the state a crash
        // would leave, not a clean unmount's.
        ASSERT_EQ(RunShell("cp --sparse=always '" + image + "' '" + copy + "'"), 0);
    }
    ASSERT_EQ(RunShell("cp --sparse=always '" + copy + "' '" + replayed + "'"), 0);
    // e2fsck -fy on a second copy replays the journal. Exit status 0 or 1 (errors corrected) is
    // accepted.
    int rc = RunShell("e2fsck -fy '" + replayed + "' >/dev/null 2>&1");
    ASSERT_LE(rc, 1);
    ExtTruth onDisk = ReadExtTruth(copy);
    ExtTruth after = ReadExtTruth(replayed);
    ASSERT_TRUE(onDisk.ok);
    ASSERT_TRUE(after.ok);
    // If the kernel already checkpointed, the copy has nothing pending in its journal, so the test
    // skips rather than pass without exercising it.
    if (onDisk.features.find("needs_recovery") == std::string::npos)
        GTEST_SKIP() << "the kernel checkpointed the journal before the copy";
    std::vector<bool> want = ExpectedExtents(after, 64 << 20, 65536);
    std::vector<bool> stale = ExpectedExtents(onDisk, 64 << 20, 65536);
    size_t onlyInJournal = 0;
    // Counts extents that are used after replay but free in the stale on-disk map. At least one is
    // needed, or the journal path goes untested.
    for (size_t e = 0; e < want.size(); ++e) onlyInJournal += want[e] && !stale[e];
    ASSERT_GT(onlyInJournal, 0u) << "the copy does not exercise the journal";

    ParseResult r = Parse(copy, 65536);
    ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
    ASSERT_EQ(r.bits.size(), want.size());
    // The parser's map must cover both the replayed used extents and the on-disk used extents;
    // extra used extents are allowed.
    for (size_t e = 0; e < want.size(); ++e) {
        if (want[e]) {
            ASSERT_TRUE(r.bits[e]) << "extent " << e << " is used after replay";
        }
        if (stale[e]) {
            ASSERT_TRUE(r.bits[e]) << "extent " << e << " is used on disk";
        }
    }
}

}  // namespace
