// The Linux volume reader: device size, extent count, used-extent bitmap,
// the bitmap dump and the reader factory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/CTuFile.h"
#include "platform/TuSys.h"
#include "revu/unix/REVUVolumeReaderUnix.h"
#include "support/ExtImage.h"
#include "support/TestHome.h"

namespace {

// Size unit for the images and fake devices below; 10 * kMiB is 10485760 bytes, so 10 * kMiB +
// 8192 is 10493952.
const unsigned long long kMiB = 1ull << 20;

// Syscall fakes (plain function pointers, so the state is file-wide).
struct FakeDevice {
    // Number of FakeOpen calls so far, which is also the 0-based number of the next open;
    // SecondCallCopiesTheBitmapWithoutParsing expects 0 to show nothing was opened.
    int opens = 0;
    // Counted so the device-size table can require exactly one close for its one open, on success
    // and on every failure row.
    int closes = 0;
    // Flags of the most recent open, which the device-size test masks with O_ACCMODE to require a
    // read-only open.
    int lastOpenFlags = -1;
    // Checked before failOpenAfter, so a non-zero value fails every open whatever failOpenAfter
    // holds.
    int openErrno = 0;        // non-zero: open fails with it
    int failOpenAfter = -1;   // open number (0-based) from which opens fail with EACCES
    // Each *Ok flag set to false makes the matching ioctl fail with the errno that appears in the
    // expected log text: ENOTTY (25) for BLKGETSIZE64, EINVAL (22) for BLKGETSIZE and EIO (5) for
    // BLKBSZGET.
    bool size64Ok = true;
    unsigned long long size64 = 0;
    bool sectorsOk = true;
    // BLKGETSIZE reports the size in 512-byte sectors, so 20482 sectors stand for 10486784 bytes.
    unsigned long sectors = 0;
    bool blockSizeOk = true;
    int blockSize = 4096;
    bool realDevice = false;  // forward open to the real path
};
// The single instance read by all the fakes; VolumeAccessTest::SetUp replaces it with a fresh
// FakeDevice before each test, and the table test does so again for each row so the counters start
// at zero.
FakeDevice g_fake;

// Takes the open number before incrementing, so with failOpenAfter = 1 open 0 succeeds and open 1
// and later fail with EACCES.
int FakeOpen(const char* path, int flags, mode_t mode) {
    int n = g_fake.opens++;
    g_fake.lastOpenFlags = flags;
    if (g_fake.openErrno) {
        errno = g_fake.openErrno;
        return -1;
    }
    if (g_fake.failOpenAfter >= 0 && n >= g_fake.failOpenAfter) {
        errno = EACCES;
        return -1;
    }
    // Opens the real path so a file-system parser can read the image while the call is still
    // counted and can still be made to fail.
    if (g_fake.realDevice) return TuRealSys().open(path, flags, mode);
    return TuRealSys().open("/dev/null", O_RDONLY, 0);  // not a regular file: the ioctls decide
}

int FakeClose(int fd) {
    ++g_fake.closes;
    return TuRealSys().close(fd);
}

// Ignores the descriptor and answers only the three block-layer size requests from g_fake; the
// comma expressions set errno and then return -1, and any other request fails with ENOTTY.
int FakeIoctl(int, unsigned long request, void* arg) {
    if (request == BLKGETSIZE64) {
        if (!g_fake.size64Ok) return errno = ENOTTY, -1;
        *static_cast<unsigned long long*>(arg) = g_fake.size64;
        return 0;
    }
    if (request == BLKGETSIZE) {
        if (!g_fake.sectorsOk) return errno = EINVAL, -1;
        *static_cast<unsigned long*>(arg) = g_fake.sectors;
        return 0;
    }
    if (request == BLKBSZGET) {
        if (!g_fake.blockSizeOk) return errno = EIO, -1;
        *static_cast<int*>(arg) = g_fake.blockSize;
        return 0;
    }
    return errno = ENOTTY, -1;
}

// Replaces write so that DumpBitmap's file opens successfully but its write fails with ENOSPC.
ssize_t FailingWrite(int, const void*, size_t) { return errno = ENOSPC, -1; }

// The device path goes in as the snapshot path; the default extent size of 65536 matches the
// reader's own default checked in volume_reader_test.cpp.
std::unique_ptr<REVUVolumeReaderUnix> MakeReader(const std::string& device, unsigned extentSize = 65536) {
    std::unique_ptr<REVUVolumeReaderUnix> r(new REVUVolumeReaderUnix());
    r->setSnapshot("snap", device);
    r->extentSize = extentSize;
    return r;
}

class VolumeAccessTest : public ::testing::Test {
protected:
    // g_fake is shared by every test in the file, so each starts from default fake values.
    void SetUp() override { g_fake = FakeDevice(); }
    TempHome home_;
    TempDir dir_;
};

// ---------------------------------------------------------------- factory

TEST_F(VolumeAccessTest, FactoryByApplicationType) {
    struct Row {
        int apptype;
        bool reader;
    };
    // 106 is the only type in this table for which the factory returns no reader; 0, 7, 105 and
    // even -1 all yield a REVUVolumeReaderUnix.
    for (const Row& row : {Row{106, false}, Row{0, true}, Row{7, true}, Row{105, true}, Row{-1, true}}) {
        SCOPED_TRACE(row.apptype);
        // The factory prints its app type id to stdout; the expected text ends without a newline.
        testing::internal::CaptureStdout();
        REVUVolumeReader* r = REVUVolumeReader::getVolumeReader(row.apptype);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "REVUVolumeReader::getVolumeReader : Apptypeid=" + std::to_string(row.apptype));
        EXPECT_EQ(r != nullptr, row.reader);
        if (r) {
            EXPECT_NE(dynamic_cast<REVUVolumeReaderUnix*>(r), nullptr);
        }
        // For type 106 r is null and the delete does nothing.
        delete r;  // through the base's virtual destructor
    }
}

// ------------------------------------------------------------ device size

TEST_F(VolumeAccessTest, DeviceSizeThroughTheBlockLayer) {
    struct Row {
        const char* name;
        bool size64Ok;
        unsigned long long size64;
        bool sectorsOk;
        unsigned long sectors;
        bool blockSizeOk;
        int blockSize;
        bool ok;
        unsigned long long size;
        std::vector<std::pair<int, std::string>> lines;  // level, text
    };
    const std::string dev = "/dev/fake";
    // The reported size is rounded down to whole blocks: 10485760 + 1000 with 4 KiB blocks gives
    // 2560 blocks = 10485760; with 512-byte blocks 10486272 is already 20481 whole blocks; 20482
    // sectors = 10486784 bytes, again 2560 whole 4 KiB blocks = 10485760.
    const std::vector<Row> rows = {
        {"10 MiB + 1000 bytes, 4 KiB blocks", true, 10 * kMiB + 1000, true, 0, true, 4096, true, 10 * kMiB,
         {{EvDebug::kNoLevel, "Device:/dev/fake\tSize:10485760"}}},
        {"exact size, 512-byte blocks", true, 10 * kMiB + 512, true, 0, true, 512, true, 10 * kMiB + 512,
         {{EvDebug::kNoLevel, "Device:/dev/fake\tSize:10486272"}}},
        {"BLKGETSIZE64 refused, sectors instead", false, 0, true, 20482, true, 4096, true, 10 * kMiB,
         {{-1, " ioctl BLKGETSIZE64 failed for volume /dev/fake errorno=25. falling back to BLKGETSIZE"},
          {EvDebug::kNoLevel, "Device:/dev/fake\tSize:10485760"}}},
        {"no size at all", false, 0, false, 0, true, 4096, false, 0,
         {{-1, " ioctl BLKGETSIZE64 failed for volume /dev/fake errorno=25. falling back to BLKGETSIZE"},
          {-1, " ioctl BLKGETSIZE failed for volume /dev/fake errorno=22 \n"}}},
        {"no block size", true, 10 * kMiB, true, 0, false, 0, false, 0,
         {{-1, " ioctl BLKBSZGET failed for volume /dev/fake errorno=5 \n"}}},
        {"block size 0 is never divided by", true, 10 * kMiB, true, 0, true, 0, false, 0,
         {{-1, " ioctl BLKBSZGET failed for volume /dev/fake errorno=22 \n"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_fake = FakeDevice();
        g_fake.size64Ok = row.size64Ok;
        g_fake.size64 = row.size64;
        g_fake.sectorsOk = row.sectorsOk;
        g_fake.sectors = row.sectors;
        g_fake.blockSizeOk = row.blockSizeOk;
        g_fake.blockSize = row.blockSize;
        // The syscall fakes are installed only after the guard is created, once per row.
        TuSysOverride guard;
        TuSys().open = FakeOpen;
        TuSys().close = FakeClose;
        TuSys().ioctl = FakeIoctl;
        LogCapture logs;
        EvDebug log;
        // Preset to a value no row expects, and compared only when the call reports success.
        unsigned long long size = 12345;
        EXPECT_EQ(GetDeviceSize(dev, &size, log), row.ok);
        if (row.ok) {
            EXPECT_EQ(size, row.size);
        }
        EXPECT_EQ(g_fake.opens, 1);
        EXPECT_EQ(g_fake.closes, 1);  // closed on every path
        EXPECT_EQ(g_fake.lastOpenFlags & O_ACCMODE, O_RDONLY);
        // Failures are logged at level -1 and the size line at EvDebug::kNoLevel, every line under
        // the GetDeviceSize label.
        ASSERT_EQ(logs.lines().size(), row.lines.size());
        for (size_t i = 0; i < row.lines.size(); ++i) {
            EXPECT_EQ(logs.lines()[i].text, row.lines[i].second);
            EXPECT_EQ(logs.lines()[i].level, row.lines[i].first);
            EXPECT_EQ(logs.lines()[i].label, "GetDeviceSize");
        }
    }
}

// No fakes here: the real open of a missing file fails with errno 2 (ENOENT), logged at level -1.
TEST_F(VolumeAccessTest, DeviceSizeOpenFailure) {
    LogCapture logs;
    EvDebug log;
    unsigned long long size = 0;
    std::string missing = dir_ / "missing";
    EXPECT_FALSE(GetDeviceSize(missing, &size, log));
    EXPECT_EQ(logs.LevelOf("open failed on " + missing + ". errno:2"), -1);
}

// For a regular file the ioctls are not faked and the result is the file length, not rounded to
// blocks: 10485760 + 1000 = 10486760.
TEST_F(VolumeAccessTest, DeviceSizeOfAnImageFileIsItsOwnSize) {
    std::string image = dir_ / "img";
    WriteFileBytes(image, std::string(10 * kMiB + 1000, '\0'));
    LogCapture logs;
    EvDebug log;
    unsigned long long size = 0;
    ASSERT_TRUE(GetDeviceSize(image, &size, log));
    EXPECT_EQ(size, 10 * kMiB + 1000);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].text, "Device:" + image + "\tSize:10486760");
}

// 10493952 is a multiple of 4096, so the loop device size matches exactly; divided by 65536 it is
// 160.125, which the reader rounds up to 161 extents.
TEST_F(VolumeAccessTest, ReadOnlyLoopDevice) {
    std::string image = dir_ / "img";
    WriteFileBytes(image, std::string(10 * kMiB + 8192, '\0'));
    LoopDevice loop(image, true);
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    EvDebug log;
    unsigned long long size = 0;
    ASSERT_TRUE(GetDeviceSize(loop.device(), &size, log));
    EXPECT_EQ(size, 10 * kMiB + 8192);
    // A read-only snapshot without a file system is still sent whole.
    auto reader = MakeReader(loop.device());
    long long count = 0;
    CTuError err;
    // A null bitmap with no error means there is no used-extent map and every extent is sent.
    EXPECT_EQ(reader->getBitmap(count, err), nullptr);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(count, 161);
}

// ---------------------------------------------------- whole-device fallback

TEST_F(VolumeAccessTest, DeviceWithoutFileSystem) {
    struct Row {
        unsigned long long bytes;
        unsigned extentSize;
        long long count;
        long long sizeInBytes;
    };
    // Counts round up and sizeInBytes is count * extentSize: 10485760 / 65536 = 160; 10493952
    // gives 161 and 161 * 65536 = 10551296; 10485761 with 1 MiB extents gives 11 and 11 * 1048576
    // = 11534336.
    for (const Row& row : {Row{10 * kMiB, 65536, 160, 10485760}, Row{10 * kMiB + 8192, 65536, 161, 10551296},
                           Row{10 * kMiB + 1, 1u << 20, 11, 11534336}}) {
        SCOPED_TRACE(row.bytes);
        std::string image = dir_ / "plain";
        WriteFileBytes(image, std::string(row.bytes, '\0'));
        auto reader = MakeReader(image, row.extentSize);
        long long count = -1;
        CTuError err;
        void* bitmap = reader->getBitmap(count, err);
        EXPECT_EQ(bitmap, nullptr);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(count, row.count);
        // With a null bitmap testBitmap returns true for every extent, including -1 and count,
        // which lie outside the volume.
        for (long long e = -1; e <= count; ++e) EXPECT_TRUE(reader->testBitmap(e, bitmap, err));
        EXPECT_FALSE(err.IsError());
        long long n = 0, bytes = 0;
        EXPECT_TRUE(reader->getDeviceSizeBlockSize(n, bytes, err));
        EXPECT_EQ(n, row.count);
        EXPECT_EQ(bytes, row.sizeInBytes);
    }
}

// The damaged ext4 image is not used for a map; its whole 8 MiB is counted as 8388608 / 65536 =
// 128 extents.
TEST_F(VolumeAccessTest, CorruptFileSystemFallsBackToTheWholeDevice) {
    if (!HaveExtTools()) GTEST_SKIP() << "e2fsprogs tools not installed";
    std::string image = dir_ / "bad";
    ASSERT_EQ(MakeExtImage(image, 8 * kMiB, "mkfs.ext4", "-b 4096"), 0);
    // Reads one byte of the block at 4096, where the 4 KiB-block image keeps its group
    // descriptors, and flips its low bit.
    std::string gd = ReadAt(image, 4096 + 0x0C, 1);
    gd[0] = static_cast<char>(gd[0] ^ 1);  // group descriptor checksum no longer matches
    PatchFile(image, 4096 + 0x0C, gd);
    auto reader = MakeReader(image);
    long long count = 0;
    CTuError err;
    EXPECT_EQ(reader->getBitmap(count, err), nullptr);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(count, 128);
}

// A missing device resets count from 5 to 0, the error carries ENOENT, and both the reader's line
// and GetDeviceSize's own line are logged.
TEST_F(VolumeAccessTest, MissingDevice) {
    std::string missing = dir_ / "gone";
    auto reader = MakeReader(missing);
    LogCapture logs;
    long long count = 5;
    CTuError err;
    EXPECT_EQ(reader->getBitmap(count, err), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), ENOENT);
    EXPECT_TRUE(logs.Contains("failed to get the device size of [" + missing + "]"));
    EXPECT_TRUE(logs.Contains("open failed on " + missing + ". errno:2"));
    long long n = 7, bytes = 7;
    CTuError err2;
    // Without a readable device the size query fails too and zeroes both preset 7s.
    EXPECT_FALSE(reader->getDeviceSizeBlockSize(n, bytes, err2));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_TRUE(err2.IsError());
}

// No known file system and no size either: the parser's verdict is what
// the caller sees.
TEST_F(VolumeAccessTest, NoFileSystemAndNoSize) {
    // One MiB of zeros holds no file system the parser knows.
    std::string image = dir_ / "plain";
    WriteFileBytes(image, std::string(kMiB, '\0'));
    g_fake.realDevice = true;
    g_fake.failOpenAfter = 1;  // the parser's open works, the size's does not
    TuSysOverride guard;
    TuSys().open = FakeOpen;
    auto reader = MakeReader(image);
    long long count = 0;
    CTuError err;
    // The reported error is the parser's ENOSYS, not the EACCES of the size open that failed after
    // it.
    EXPECT_EQ(reader->getBitmap(count, err), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(err.ErrNo(), ENOSYS);
    EXPECT_EQ(err.Message(), "Couldn't find any known FS on " + image);
}

TEST_F(VolumeAccessTest, ExtentSizeMustBeAPowerOfTwo) {
    std::string image = dir_ / "plain";
    WriteFileBytes(image, std::string(kMiB, '\0'));
    // 3000 is not a power of two, so getBitmap fails with EINVAL and zeroes the preset 9.
    auto reader = MakeReader(image, 3000);
    long long count = 9;
    CTuError err;
    EXPECT_EQ(reader->getBitmap(count, err), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(err.ErrNo(), EINVAL);
}

// ------------------------------------------------------ bitmap of a file system

class VolumeBitmapTest : public VolumeAccessTest {
protected:
    // Writes a 2 MiB + 300 byte file twice and removes the first copy, so the image has blocks
    // that were used and then freed; truth_ records what the file system marks as used.
    void SetUp() override {
        VolumeAccessTest::SetUp();
        if (!HaveExtTools()) GTEST_SKIP() << "e2fsprogs tools not installed";
        image_ = dir_ / "ext4";
        ASSERT_EQ(MakeExtImage(image_, kImageBytes, "mkfs.ext4", "-b 4096"), 0);
        WritePatternFile(dir_ / "f", 2 * kMiB + 300, 1);
        ASSERT_EQ(DebugfsWrite(image_, {"write " + (dir_ / "f") + " f", "write " + (dir_ / "f") + " g", "rm f"}), 0);
        truth_ = ReadExtTruth(image_);
        ASSERT_TRUE(truth_.ok);
    }
    // 10493952 / 65536 = 160.125, rounded up to 161 extents, the last one partly past the end of
    // the image.
    static constexpr unsigned long long kImageBytes = 10 * kMiB + 8192;  // 161 extents of 64 KiB
    std::string image_;
    ExtTruth truth_;
};

TEST_F(VolumeBitmapTest, BitmapFollowsTheFileSystem) {
    auto reader = MakeReader(image_);
    long long count = 0;
    CTuError err;
    void* bitmap = reader->getBitmap(count, err);
    ASSERT_NE(bitmap, nullptr) << err.AsString();
    EXPECT_FALSE(err.IsError());
    EXPECT_EQ(count, 161);
    // ExpectedExtents turns truth_ into one used flag per 64 KiB extent to compare bit by bit.
    std::vector<bool> want = ExpectedExtents(truth_, kImageBytes, 65536);
    for (long long e = 0; e < count; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(reader->testBitmap(e, bitmap, err), want[static_cast<size_t>(e)]);
    }
    EXPECT_FALSE(err.IsError());
    long long n = 0, bytes = 0;
    EXPECT_TRUE(reader->getDeviceSizeBlockSize(n, bytes, err));
    EXPECT_EQ(n, 161);
    // 161 * 65536 = 10551296, the extent count times the extent size rather than the image's
    // 10493952 bytes.
    EXPECT_EQ(bytes, 10551296);
    std::free(bitmap);  // the caller owns it
}

// Each caller frees its bitmap, so a second call hands out a copy of the
// same bits rather than the pointer the first caller will free.
TEST_F(VolumeBitmapTest, SecondCallCopiesTheBitmapWithoutParsing) {
    auto reader = MakeReader(image_);
    long long count = 0;
    CTuError err;
    void* first = reader->getBitmap(count, err);
    ASSERT_NE(first, nullptr);
    // From here every open goes through FakeOpen and is counted, so any parse or size lookup would
    // show in g_fake.opens.
    g_fake.realDevice = true;
    TuSysOverride guard;
    TuSys().open = FakeOpen;
    long long again = 0;
    void* second = reader->getBitmap(again, err);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(again, count);
    // The bits of 161 extents fill (161 + 7) / 8 = 21 bytes.
    EXPECT_EQ(std::memcmp(first, second, static_cast<size_t>((count + 7) / 8)), 0);
    std::free(first);  // the second copy stays valid
    EXPECT_EQ(FirstDifference(UnpackBitmap(second, again), ExpectedExtents(truth_, kImageBytes, 65536)), -1);
    std::free(second);
    long long n = 0, bytes = 0;
    EXPECT_TRUE(reader->getDeviceSizeBlockSize(n, bytes, err));
    // Zero opens across the second getBitmap and getDeviceSizeBlockSize shows both were answered
    // from what the first call learned.
    EXPECT_EQ(g_fake.opens, 0);  // neither the parser nor the device size was asked
}

// The data step learns the LUN size at the default 64 KiB; the transfer
// then runs at its own extent size and must get a map for that size.
TEST_F(VolumeBitmapTest, ExtentSizeChangeRelearns) {
    auto reader = MakeReader(image_);
    long long n = 0, bytes = 0;
    CTuError err;
    ASSERT_TRUE(reader->getDeviceSizeBlockSize(n, bytes, err));
    EXPECT_EQ(n, 161);
    // Changing extentSize after the size was learned at 64 KiB must make the next getBitmap learn
    // the map again.
    reader->extentSize = 4096;
    long long count = 0;
    void* small = reader->getBitmap(count, err);
    ASSERT_NE(small, nullptr);
    // 10493952 / 4096 = 2562 extents exactly.
    EXPECT_EQ(count, static_cast<long long>(kImageBytes / 4096));
    EXPECT_EQ(FirstDifference(UnpackBitmap(small, count), ExpectedExtents(truth_, kImageBytes, 4096)), -1);
    EXPECT_TRUE(reader->getDeviceSizeBlockSize(n, bytes, err));
    // The size query now answers in 4 KiB extents: 2562 extents and 2562 * 4096 = 10493952 bytes.
    EXPECT_EQ(n, count);
    EXPECT_EQ(bytes, static_cast<long long>(kImageBytes));

    // Back to 1 MiB: learnt again; the bitmap handed out above stays the
    // caller's and is not freed by the reader.
    reader->extentSize = 1u << 20;
    // 10493952 / 1048576 is about 10.008, rounded up to 11 extents of 1 MiB.
    void* large = reader->getBitmap(count, err);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(count, 11);
    EXPECT_EQ(FirstDifference(UnpackBitmap(large, count), ExpectedExtents(truth_, kImageBytes, 1u << 20)), -1);
    // The 4 KiB bitmap is still readable after the reader relearned, which shows the reader kept
    // no hold on it.
    EXPECT_EQ(FirstDifference(UnpackBitmap(small, kImageBytes / 4096), ExpectedExtents(truth_, kImageBytes, 4096)),
              -1);
    std::free(small);
    std::free(large);
}

TEST_F(VolumeBitmapTest, TestBitmapIsBoundedByTheExtentCount) {
    auto reader = MakeReader(image_);
    long long count = 0;
    CTuError err;
    void* bitmap = reader->getBitmap(count, err);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_EQ(count, 161);
    // Make every bit of the 21 bytes used, then ask beyond the volume.
    std::memset(bitmap, 0xFF, 21);
    // Extent 160 is the last one inside the volume.
    EXPECT_TRUE(reader->testBitmap(160, bitmap, err));
    // 161 to 167 are the spare bits of byte 20, 168 lies past the 21 bytes and 1 << 40 far beyond;
    // each is false because testBitmap checks against the extent count, not against which bits are
    // set.
    for (long long e : {161LL, 167LL, 168LL, 100000LL, (1LL << 40)}) {
        SCOPED_TRACE(e);
        EXPECT_FALSE(reader->testBitmap(e, bitmap, err));
    }
    EXPECT_FALSE(err.IsError());
    std::free(bitmap);
}

TEST_F(VolumeBitmapTest, DumpWritesEveryByteAndAppends) {
    auto reader = MakeReader(image_);
    long long count = 0;
    CTuError err;
    void* bitmap = reader->getBitmap(count, err);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_EQ(count, 161);  // 20 whole bytes and one bit
    std::string prefix = dir_ / "dump.";
    // DumpBitmap takes a mutable char*, so the prefix is copied into a NUL-terminated buffer; the
    // reader appends BMP to it.
    std::vector<char> path(prefix.begin(), prefix.end());
    path.push_back('\0');
    ASSERT_TRUE(reader->DumpBitmap(bitmap, path.data(), err));
    // The dump is exactly the 21 bytes that hold the 161 bits.
    std::string bytes(static_cast<const char*>(bitmap), 21);
    EXPECT_EQ(ReadFileBytes(prefix + "BMP"), bytes);
    // A second dump to the same prefix appends, so the file holds the bytes twice.
    ASSERT_TRUE(reader->DumpBitmap(bitmap, path.data(), err));
    EXPECT_EQ(ReadFileBytes(prefix + "BMP"), bytes + bytes);
    EXPECT_FALSE(err.IsError());
    std::free(bitmap);
}

TEST_F(VolumeAccessTest, DumpFailures) {
    auto reader = MakeReader(dir_ / "unused");
    unsigned char bits[4] = {0x05, 0, 0, 0};
    CTuError err;
    // Null bitmap: false, err untouched.
    std::string prefix = dir_ / "p.";
    std::vector<char> path(prefix.begin(), prefix.end());
    path.push_back('\0');
    // A null bitmap returns false without creating the file or setting an error.
    EXPECT_FALSE(reader->DumpBitmap(nullptr, path.data(), err));
    EXPECT_FALSE(err.IsError());
    EXPECT_FALSE(CTuPath::Exists(prefix + "BMP"));

    // The directories do not exist, so the file open fails; the error uses errno -1 and names the
    // full path with BMP appended.
    std::string bad = dir_ / "no/such/dir/p.";
    std::vector<char> badPath(bad.begin(), bad.end());
    badPath.push_back('\0');
    EXPECT_FALSE(reader->DumpBitmap(bits, badPath.data(), err));
    EXPECT_EQ(err.ErrNo(), -1);
    EXPECT_EQ(err.Message().rfind("ERROR: CTuFile::Open() failed for file '" + bad + "BMP', error=", 0), 0u)
        << err.Message();

    // 32 extents need 32 / 8 = 4 bytes, the size of bits.
    reader->deviceExtents = 32;  // as if learnt, so that there are bytes to write
    TuSysOverride guard;
    TuSys().write = FailingWrite;
    CTuError werr;
    // The open succeeds, but the write fails with ENOSPC, and the error again uses -1.
    EXPECT_FALSE(reader->DumpBitmap(bits, path.data(), werr));
    EXPECT_EQ(werr.ErrNo(), -1);
    EXPECT_EQ(werr.Message().rfind("ERROR: CTuFile::Write() failed for bmp  file '" + prefix + "BMP', error=", 0), 0u)
        << werr.Message();
}

TEST_F(VolumeAccessTest, TestBitmapBits) {
    auto reader = MakeReader(dir_ / "unused");
    unsigned char bits[1] = {0x05};
    CTuError err;
    // 0x05 is binary 101: bits 0 and 2 are set, read lowest bit first, so extents 0 and 2 are
    // used.
    const bool want[8] = {true, false, true, false, false, false, false, false};
    for (int e = 0; e < 8; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(reader->testBitmap(e, bits, err), want[e]);
    }
    EXPECT_FALSE(err.IsError());

    // A negative extent with a non-null bitmap returns false and sets EINVAL.
    EXPECT_FALSE(reader->testBitmap(-3, bits, err));
    EXPECT_EQ(err.ErrNo(), EINVAL);
    char text[128];
    // The expected message prints the bitmap address cut to 32 bits with %x and the extent with
    // %ld.
    std::snprintf(text, sizeof text, "REVUVolumeReaderUnix::testBitmap - wrong args bitmap=[0x%x],extent=[%ld]",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(bits)), -3L);
    EXPECT_EQ(err.Message(), text);

    CTuError none;
    // With a null bitmap even the invalid extent -3 counts as used, and no error is set.
    EXPECT_TRUE(reader->testBitmap(-3, nullptr, none));
    EXPECT_FALSE(none.IsError());
}

}  // namespace
