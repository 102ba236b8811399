// The Linux snapshot reader: sequential reads without seeks, zero fill of
// a short last extent, the end-of-device flag, and the label answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/TuSys.h"
#include "revu/unix/REVUSnapReaderUnix.h"
#include "support/ExtImage.h"
#include "support/TestHome.h"

namespace {

// Shared record of what the overridden system calls saw; SetUp resets it for each test, and tests
// set failReadNumber or failSeeks to inject errors.
struct Calls {
    std::vector<off_t> seeks;
    int reads = 0;
    int failReadNumber = -1;  // this read (0-based) fails with EIO
    bool failSeeks = false;
    int openFlags = -1;
    int openMode = -1;
    int closes = 0;
};
// The hooks are free functions with no context argument, so the state they share with the tests
// lives in this global.
Calls g_calls;

// Logs the requested offset even when the seek is made to fail; a failing seek returns -1 with
// errno EINVAL and never touches the descriptor, so the file position stays where it was.
off_t CountingSeek(int fd, off_t offset, int whence) {
    g_calls.seeks.push_back(offset);
    if (g_calls.failSeeks) return errno = EINVAL, static_cast<off_t>(-1);
    return TuRealSys().lseek(fd, offset, whence);
}

ssize_t CountingRead(int fd, void* buf, size_t count) {
    // The count is compared before the increment, so failReadNumber is 0-based: setting it to the
    // current value of reads fails the very next read, and that failed read is still counted.
    if (g_calls.reads++ == g_calls.failReadNumber) return errno = EIO, -1;
    return TuRealSys().read(fd, buf, count);
}

// Keeps the flags and mode of the latest open so OpensReadOnly can check them; 0 is O_RDONLY on
// Linux.
int RecordingOpen(const char* path, int flags, mode_t mode) {
    g_calls.openFlags = flags;
    g_calls.openMode = static_cast<int>(mode);
    return TuRealSys().open(path, flags, mode);
}

// Counting closes lets ClosesTheDeviceWhenDeleted show that deleting the reader closes the device
// exactly once.
int CountingClose(int fd) {
    ++g_calls.closes;
    return TuRealSys().close(fd);
}

// Each test gets a fresh file of 41960 bytes (10 whole 4096-byte extents plus 1000 bytes) and
// counting versions of lseek, read, open and close.
class SnapReaderTest : public ::testing::Test {
protected:
    static constexpr int kExtent = 4096;

    void SetUp() override {
        // g_calls outlives tests, so counts and injected failures from a previous test must be
        // cleared.
        g_calls = Calls();
        path_ = dir_ / "snap";
        // 10 whole extents and 1000 bytes of an eleventh.
        data_.resize(10 * kExtent + 1000);
        // The i/4096 term makes extents differ: i*7 repeats every 256 bytes, so without it every
        // whole extent would be identical. For example, byte 0 is 0 and byte 4096 is (28672 + 1) &
        // 0xFF = 1, so a read of the wrong extent shows.
        for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
        WriteFileBytes(path_, data_);
        sys_.reset(new TuSysOverride());
        TuSys().lseek = CountingSeek;
        TuSys().read = CountingRead;
        TuSys().open = RecordingOpen;
        TuSys().close = CountingClose;
    }
    void TearDown() override { sys_.reset(); }

    // Expected content of extent n: its bytes from data_, zero-filled to kExtent. For n = 10, from
    // = 40960 and only 1000 bytes are copied; for n = 11, from = 45056 is past the data and the
    // result is all zeros.
    std::string Extent(long long n) const {
        std::string out(kExtent, '\0');
        size_t from = static_cast<size_t>(n) * kExtent;
        if (from < data_.size()) out.replace(0, std::min<size_t>(kExtent, data_.size() - from), data_, from,
                                             std::min<size_t>(kExtent, data_.size() - from));
        return out;
    }

    TempHome home_;
    TempDir dir_;
    std::string path_;
    std::string data_;
    std::unique_ptr<TuSysOverride> sys_;
};

TEST_F(SnapReaderTest, OpensReadOnly) {
    // Starting from an error shows that a successful constructor clears err rather than just
    // leaving it alone.
    CTuError err = CTuError::Make(FX_HERE, -1, "stale");
    REVUSnapReaderUnix reader(path_, "vol", kExtent, err, 42);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(g_calls.openFlags, 0);
    // The mode 0666 is expected to be passed even though the flags have no O_CREAT.
    EXPECT_EQ(g_calls.openMode, 0666);
    EXPECT_EQ(reader.snapDevice, path_);
    EXPECT_EQ(reader.volumeID, "vol");
    EXPECT_EQ(reader.extentSize, kExtent);
    EXPECT_EQ(reader.jobId, 42);
    EXPECT_EQ(reader.nextExtent, 0);
}

TEST_F(SnapReaderTest, OpenFailure) {
    CTuError err;
    std::string missing = dir_ / "missing";
    // Built on the heap so that, after the failed open, it can be deleted through the base class
    // pointer.
    auto* reader = new REVUSnapReaderUnix(missing, "vol", kExtent, err, 1);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), ENOENT);
    EXPECT_EQ(err.Message(), "Couldn't open snap device " + missing);
    delete static_cast<REVUSnapReader*>(reader);  // through the virtual destructor
}

// Reads of extents 0, 1, 2 in order are expected to need no lseek because nextExtent already
// matches; only a jump or a re-read seeks.
TEST_F(SnapReaderTest, SequentialReadsNeedNoSeek) {
    CTuError err;
    REVUSnapReaderUnix reader(path_, "vol", kExtent, err, 1);
    ASSERT_FALSE(err.IsError());
    std::vector<char> buf(kExtent);
    bool end = false;
    for (long long e = 0; e < 3; ++e) {
        SCOPED_TRACE(e);
        ASSERT_FALSE(reader.readExtent(e, buf.data(), &end).IsError());
        EXPECT_EQ(std::string(buf.data(), kExtent), Extent(e));
        EXPECT_EQ(reader.nextExtent, e + 1);
    }
    EXPECT_TRUE(g_calls.seeks.empty());
    // One read call per extent also shows that no second read is needed for a full 4096-byte
    // extent.
    EXPECT_EQ(g_calls.reads, 3);  // one read call per extent, straight into the buffer

    // Extent 5 after 2: one seek, to 5 x extent size.
    ASSERT_FALSE(reader.readExtent(5, buf.data(), &end).IsError());
    EXPECT_EQ(std::string(buf.data(), kExtent), Extent(5));
    ASSERT_EQ(g_calls.seeks.size(), 1u);
    EXPECT_EQ(g_calls.seeks[0], 5 * kExtent);
    // Extent 5 again: the position is at 6 now, so it seeks again.
    ASSERT_FALSE(reader.readExtent(5, buf.data(), &end).IsError());
    EXPECT_EQ(std::string(buf.data(), kExtent), Extent(5));
    ASSERT_EQ(g_calls.seeks.size(), 2u);
    EXPECT_EQ(g_calls.seeks[1], 5 * kExtent);
    EXPECT_FALSE(end);
}

TEST_F(SnapReaderTest, ShortLastExtentThenEnd) {
    CTuError err;
    REVUSnapReaderUnix reader(path_, "vol", kExtent, err, 1);
    // The buffer is filled with 'x' so the zero fill after the 1000 real bytes can only come from
    // the reader.
    std::vector<char> buf(kExtent, 'x');
    bool end = false;
    ASSERT_FALSE(reader.readExtent(10, buf.data(), &end).IsError());
    EXPECT_EQ(std::string(buf.data(), kExtent), Extent(10));  // 1000 bytes, then zeros
    EXPECT_EQ(std::string(buf.data() + 1000, kExtent - 1000), std::string(kExtent - 1000, '\0'));
    EXPECT_FALSE(end);
    std::fill(buf.begin(), buf.end(), 'x');
    // Extent 11 starts at 45056, past the 41960-byte file: the buffer is expected to be all zeros,
    // the end flag set, and nextExtent still advanced to 12.
    ASSERT_FALSE(reader.readExtent(11, buf.data(), &end).IsError());
    EXPECT_EQ(std::string(buf.data(), kExtent), std::string(kExtent, '\0'));
    EXPECT_TRUE(end);
    EXPECT_EQ(reader.nextExtent, 12);
    // The flag is only ever set, never cleared.
    ASSERT_FALSE(reader.readExtent(0, buf.data(), &end).IsError());
    EXPECT_TRUE(end);
}

// A failed read is expected to set nextExtent to -1, so the following read of extent 2 seeks even
// though it would otherwise be sequential after extent 1.
TEST_F(SnapReaderTest, AfterAFailedReadTheNextReadSeeks) {
    CTuError err;
    REVUSnapReaderUnix reader(path_, "vol", kExtent, err, 1);
    std::vector<char> buf(kExtent);
    bool end = false;
    ASSERT_FALSE(reader.readExtent(0, buf.data(), &end).IsError());
    // Make exactly the next read fail.
    g_calls.failReadNumber = g_calls.reads;
    CTuError readErr = reader.readExtent(1, buf.data(), &end);
    EXPECT_TRUE(readErr.IsError());
    EXPECT_EQ(readErr.ErrNo(), EIO);
    EXPECT_EQ(readErr.Message(), "Couldn't read extent 1 from snap " + path_);
    EXPECT_EQ(reader.nextExtent, -1);
    // Extent 1 directly followed extent 0, so no seek happened before the failed read.
    EXPECT_TRUE(g_calls.seeks.empty());
    ASSERT_FALSE(reader.readExtent(2, buf.data(), &end).IsError());
    ASSERT_EQ(g_calls.seeks.size(), 1u);
    EXPECT_EQ(g_calls.seeks[0], 2 * kExtent);
    EXPECT_EQ(std::string(buf.data(), kExtent), Extent(2));
}

// Extent 3 needs a seek from position 0; when that seek fails, the test expects EINVAL, the
// message shown and nextExtent unchanged.
TEST_F(SnapReaderTest, SeekFailure) {
    CTuError err;
    REVUSnapReaderUnix reader(path_, "vol", kExtent, err, 1);
    std::vector<char> buf(kExtent);
    bool end = false;
    g_calls.failSeeks = true;
    CTuError seekErr = reader.readExtent(3, buf.data(), &end);
    EXPECT_EQ(seekErr.ErrNo(), EINVAL);
    EXPECT_EQ(seekErr.Message(), "Couldn't seek to checksum for extent 3");
    EXPECT_EQ(reader.nextExtent, 0);  // the position did not move
}

// Extents whose byte offset is negative (-1 × 4096) or overflows off_t (2^62 × 2^12 = 2^74) are
// expected to fail with EINVAL before any lseek is tried.
TEST_F(SnapReaderTest, ExtentsWhoseOffsetCannotExist) {
    CTuError err;
    REVUSnapReaderUnix reader(path_, "vol", kExtent, err, 1);
    std::vector<char> buf(kExtent);
    bool end = false;
    for (long long e : {-1LL, (1LL << 62)}) {
        SCOPED_TRACE(e);
        EXPECT_EQ(reader.readExtent(e, buf.data(), &end).ErrNo(), EINVAL);
    }
    EXPECT_TRUE(g_calls.seeks.empty());
}

TEST_F(SnapReaderTest, ClosesTheDeviceWhenDeleted) {
    CTuError err;
    REVUSnapReader* reader = new REVUSnapReaderUnix(path_, "vol", kExtent, err, 1);
    ASSERT_FALSE(err.IsError());
    delete reader;
    EXPECT_EQ(g_calls.closes, 1);
}

// Checks that the Linux reader reports no disk label: it sets the type to 1, clears the label
// pointers and lengths, and logs the volume size.
TEST_F(SnapReaderTest, NoDiskLabelOnLinux) {
    CTuError err;
    REVUSnapReaderUnix reader(path_, "vol", kExtent, err, 77);
    REVUSnapReader& base = reader;
    YM_DiskType type = YM_DISK_MBR;
    EXPECT_FALSE(base.getDiskType(type).IsError());
    EXPECT_EQ(type, 1);

    LogCapture logs;
    // A non-null pointer is placed beforehand so that the nullptr check proves the method writes
    // it.
    EFI::YM_Header* label = reinterpret_cast<EFI::YM_Header*>(&reader);
    EXPECT_FALSE(base.getDiskSignature(label, 1234567ull).IsError());
    EXPECT_EQ(label, nullptr);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].text, "Volume Size 1234567, Block size 512");
    EXPECT_EQ(logs.lines()[0].level, 0);
    // The log line carries the job id 77 that was given to the constructor.
    EXPECT_EQ(logs.lines()[0].jobId, 77u);
    EXPECT_EQ(logs.lines()[0].label, "REVUSnapReaderUnix::getDiskSignature");

    // data and length start non-zero so the checks prove both are reset.
    char dummy = 0;
    char* data = &dummy;
    int length = 9;
    EXPECT_FALSE(base.getDiskSignature(data, length, 1234567ull).IsError());
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
}

// What a reader that overrides only readExtent inherits.
class BareReader : public REVUSnapReader {
public:
    using REVUSnapReader::REVUSnapReader;
    // A stub that returns no error, so the test sees only what the base class does by default.
    CTuError readExtent(long long, void*, bool*) override { return CTuError(); }
};

// Base defaults: nextExtent starts at 0, the constructor clears err, the type becomes YM_DISK_GPT,
// and both signature calls return no label and length 0.
TEST_F(SnapReaderTest, BaseAnswers) {
    CTuError err = CTuError::Make(FX_HERE, -1, "stale");
    BareReader reader("dev", "vol", 512, err, 3);
    EXPECT_FALSE(err.IsError());
    EXPECT_EQ(reader.nextExtent, 0);
    YM_DiskType type = YM_DISK_MBR;
    EXPECT_FALSE(reader.getDiskType(type).IsError());
    EXPECT_EQ(type, YM_DISK_GPT);
    EFI::YM_Header* label = reinterpret_cast<EFI::YM_Header*>(&reader);
    EXPECT_FALSE(reader.getDiskSignature(label, 10).IsError());
    EXPECT_EQ(label, nullptr);
    char dummy = 0;
    char* data = &dummy;
    int length = 3;
    EXPECT_FALSE(reader.getDiskSignature(data, length, 10).IsError());
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
}

// Needs root and losetup and is skipped without them. The image is 73728 bytes, so at extent size
// 65536, extent 1 holds 8192 real bytes followed by zeros, and extent 2 lies wholly past the end
// and sets the end flag.
TEST_F(SnapReaderTest, ReadOnlyLoopDevice) {
    sys_.reset();  // real system calls for losetup's sake
    std::string image = dir_ / "loopimg";
    std::string bytes(64 * 1024 + 8192, '\0');
    // Each byte is the low 8 bits of i*13.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    WriteFileBytes(image, bytes);
    LoopDevice loop(image, true);
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    CTuError err;
    REVUSnapReaderUnix reader(loop.device(), "vol", 65536, err, 1);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::vector<char> buf(65536);
    bool end = false;
    ASSERT_FALSE(reader.readExtent(0, buf.data(), &end).IsError());
    EXPECT_EQ(std::string(buf.data(), 65536), bytes.substr(0, 65536));
    ASSERT_FALSE(reader.readExtent(1, buf.data(), &end).IsError());
    EXPECT_EQ(std::string(buf.data(), 8192), bytes.substr(65536));
    EXPECT_EQ(std::string(buf.data() + 8192, 65536 - 8192), std::string(65536 - 8192, '\0'));
    EXPECT_FALSE(end);
    ASSERT_FALSE(reader.readExtent(2, buf.data(), &end).IsError());
    EXPECT_TRUE(end);
}

}  // namespace
