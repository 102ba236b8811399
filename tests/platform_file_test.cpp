// CTuFile: the unbuffered mode is plain system calls; the buffered mode must
// give the same results (data, byte counts, positions, errors) while making
// fewer calls, and must never lose or silently drop a write.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/CTuFile.h"
#include "platform/TuSys.h"
#include "support/TestHome.h"

namespace {

// One operation of a script, applied to a file in either mode.
struct Op {
    // kFlush has no helper and is built inline in the one case that uses it.
    enum Kind { kRead, kWrite, kSeek, kSync, kFlush } kind;
    long long arg = 0;  // read/write: byte count; seek: offset
    int whence = SEEK_SET;
    char fill = 0;      // write: byte value base
};

Op R(long long n) { return Op{Op::kRead, n, SEEK_SET, 0}; }
Op W(long long n, char c) { return Op{Op::kWrite, n, SEEK_SET, c}; }
Op S(long long off, int whence = SEEK_SET) { return Op{Op::kSeek, off, whence, 0}; }
Op Sync() { return Op{Op::kSync, 0, SEEK_SET, 0}; }

// What an operation returned, for comparing the two modes.
struct Outcome {
    // Zero when the operation succeeded, so the comparison looks at the number and not the
    // message.
    int errNo = 0;
    unsigned int done = 0;
    // Filled only by a seek; it stays -1 for all other operations.
    long position = -1;
    // Bytes actually read, cut to the count returned.
    std::string data;
    bool operator==(const Outcome& o) const {
        return errNo == o.errNo && done == o.done && position == o.position && data == o.data;
    }
};

// Prints the size of the data but not its bytes, to keep failure messages short.
std::string Describe(const Outcome& o) {
    return "errno=" + std::to_string(o.errNo) + " done=" + std::to_string(o.done) +
           " pos=" + std::to_string(o.position) + " data.size=" + std::to_string(o.data.size());
}

// Runs one operation and records what it returned, so that the two modes can be compared field by
// field.
Outcome Apply(CTuFile& f, const Op& op) {
    Outcome out;
    CTuError err;
    switch (op.kind) {
        case Op::kRead: {
            // Prefilled with 0x5a and then cut to out.done, so bytes a short read left untouched
            // never take part in the comparison.
            std::string buf(static_cast<size_t>(op.arg), '\x5a');
            err = f.Read(&buf[0], static_cast<unsigned int>(op.arg), &out.done);
            out.data = buf.substr(0, out.done);
            break;
        }
        case Op::kWrite: {
            std::string buf(static_cast<size_t>(op.arg), '\0');
            // Byte i is fill + i (wrapping in char), so every offset in a write differs from its
            // neighbours, and a byte landing in the wrong place shows up in the final file
            // comparison.
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(op.fill + static_cast<char>(i));
            err = f.Write(buf.data(), static_cast<unsigned int>(op.arg), &out.done);
            break;
        }
        case Op::kSeek:
            err = f.Seek(op.arg, op.whence, &out.position);
            break;
        case Op::kSync:
            err = f.Sync();
            break;
        case Op::kFlush:
            err = f.Flush();
            break;
    }
    // Only the number is kept; the two modes may word their messages differently.
    out.errNo = err.IsError() ? err.ErrNo() : 0;
    return out;
}

// Runs a script on a copy of the initial content in both modes and checks
// every outcome and the final file content against the unbuffered mode.
void ExpectSameAsUnbuffered(const std::string& initial, const std::vector<Op>& script, size_t window) {
    TempDir dir;
    std::string plainPath = dir / "plain";
    std::string bufPath = dir / "buffered";
    WriteFileBytes(plainPath, initial);
    WriteFileBytes(bufPath, initial);
    // Only the second file gets EnableBuffering, and that call comes before Open.
    CTuFile plain, buffered;
    ASSERT_TRUE(plain.Open(plainPath, O_RDWR, 0666).IsSuccess());
    ASSERT_TRUE(buffered.EnableBuffering(window).IsSuccess());
    ASSERT_TRUE(buffered.Open(bufPath, O_RDWR, 0666).IsSuccess());
    // Both files get each operation in the same order; EXPECT lets the script go on after a
    // mismatch, and SCOPED_TRACE names the operation's index.
    for (size_t i = 0; i < script.size(); ++i) {
        SCOPED_TRACE("op " + std::to_string(i));
        Outcome a = Apply(plain, script[i]);
        Outcome b = Apply(buffered, script[i]);
        EXPECT_TRUE(a == b) << "unbuffered " << Describe(a) << " / buffered " << Describe(b);
    }
    // Close writes back whatever the buffered file still holds, so the whole-file comparison after
    // it also covers writes that were never flushed.
    ASSERT_TRUE(plain.Close().IsSuccess());
    ASSERT_TRUE(buffered.Close().IsSuccess());
    EXPECT_EQ(ReadFileBytes(plainPath), ReadFileBytes(bufPath));
}

// Steps by 7 per byte so that neighbouring bytes differ; Bytes(3, 'a') is "aho" (97, 104, 111).
std::string Bytes(size_t n, char base) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + static_cast<char>(i * 7));
    return s;
}

}  // namespace

TEST(CTuFileBuffered, ScriptsGiveTheSameResultsAsUnbuffered) {
    struct Case {
        const char* name;
        std::string initial;
        std::vector<Op> script;
    };
    // Each case aims at one edge: short reads at end of file, empty files, gaps past the end,
    // overwrites inside a window, negative seeks, writes wider than the window, and switches
    // between reading and writing.
    const std::vector<Case> cases = {
        {"sequential reads to a short read at the end", Bytes(50, 'a'), {R(8), R(4), R(4), R(4), R(24), R(10), R(3)}},
        {"read of an empty file", "", {R(1), R(0), S(0, SEEK_CUR), R(5)}},
        {"read past the end after a seek", Bytes(30, 'b'), {S(100), R(4), S(29), R(4), S(0, SEEK_CUR)}},
        {"write past the end leaves a gap of zeros", Bytes(10, 'c'),
         {S(40), W(5, 'x'), S(0), R(60), S(0, SEEK_END), S(-3, SEEK_END), R(10)}},
        {"overwrite in the middle then read around it", Bytes(64, 'd'),
         {S(20), W(4, 'k'), S(16), R(12), R(100)}},
        {"checkpoint-style updates between sequential reads", Bytes(200, 'e'),
         {S(20), R(20), R(4), S(40), W(4, 'p'), R(20), R(4), S(64), W(4, 'q'), R(24), S(0), R(200)}},
        {"append at the end then read it back", Bytes(16, 'f'),
         {S(0, SEEK_END), W(40, 'g'), S(10), R(50), R(5)}},
        {"relative seeks", Bytes(80, 'h'), {R(10), S(5, SEEK_CUR), R(5), S(-12, SEEK_CUR), R(3), S(0, SEEK_CUR)}},
        {"negative seeks fail with EINVAL and keep the position", Bytes(20, 'i'),
         {R(4), S(-1), S(-10, SEEK_CUR), R(4), S(-100, SEEK_END), R(2)}},
        {"write larger than the window", Bytes(8, 'j'), {S(3), W(100, 'm'), S(0), R(120), S(50), R(7)}},
        {"sync and flush in between", Bytes(30, 'k'), {W(5, 'n'), Sync(), R(5), Op{Op::kFlush, 0, SEEK_SET, 0}, W(9, 'o'), R(40)}},
        {"write after reading to the end extends", Bytes(12, 'l'), {R(100), W(6, 'r'), S(0), R(100)}},
        {"seek into a gap then write before it", "", {S(30), W(2, 's'), S(10), W(3, 't'), S(0), R(64)}},
        {"read then write at the same place", Bytes(40, 'm'), {R(10), S(5), W(10, 'u'), R(10), S(0), R(40)}},
    };
    // Windows of 16 and 64 bytes are smaller than most initial files, so they force the window to
    // move. A window of 1 MiB holds every file whole.
    for (size_t window : {size_t(16), size_t(64), size_t(1) << 20}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
            ExpectSameAsUnbuffered(c.initial, c.script, window);
        }
    }
}

TEST(CTuFileBuffered, RandomScriptsMatchUnbuffered) {
    std::mt19937 rng(20261212);  // fixed: the same scripts every run
    for (int round = 0; round < 40; ++round) {
        std::vector<Op> script;
        for (int i = 0; i < 120; ++i) {
            // Picks 0–3 read (40%), 4–6 write (30%), 7–8 absolute seek to 0–299 (20%), and 9
            // relative seek (10%); counts run from 0 to 39.
            int pick = static_cast<int>(rng() % 10);
            long long n = static_cast<long long>(rng() % 40);
            if (pick < 4)
                script.push_back(R(n));
            else if (pick < 7)
                script.push_back(W(n, static_cast<char>('A' + rng() % 26)));
            else if (pick < 9)
                script.push_back(S(static_cast<long long>(rng() % 300)));
            else
                script.push_back(S(static_cast<long long>(rng() % 20) - 10, SEEK_CUR));
        }
        SCOPED_TRACE("round " + std::to_string(round));
        // The initial file is 0 to 149 bytes long and the window is 8 to 67 bytes wide.
        ExpectSameAsUnbuffered(Bytes(static_cast<size_t>(rng() % 150), 'z'), script, 8 + rng() % 60);
    }
}

// Reads 1000 records of 24 bytes, each in two parts, and rewrites the last 4 bytes of each one.
// Because the file fits in one 1 MiB window, every seek should stay in memory.
TEST(CTuFileBuffered, SequentialAccessCostsNoSeekAndFewCalls) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFileBytes(path, std::string(24 * 1000, 'x'));
    CTuFile f;
    ASSERT_TRUE(f.EnableBuffering(1 << 20).IsSuccess());
    ASSERT_TRUE(f.Open(path, O_RDWR, 0).IsSuccess());
    char rec[24];
    unsigned int got = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(f.Read(rec, 20, &got).IsSuccess());
        ASSERT_TRUE(f.Read(rec + 20, 4, &got).IsSuccess());
        // Rewrite the last four bytes of the record just read.
        ASSERT_TRUE(f.Seek(24LL * i + 20, SEEK_SET, nullptr).IsSuccess());
        ASSERT_TRUE(f.Write("WXYZ", 4).IsSuccess());
    }
    EXPECT_EQ(f.GetStats().seekCalls, 1000u);
    EXPECT_EQ(f.GetStats().lseekSyscalls, 0u);  // all inside the window
    EXPECT_LE(f.GetStats().readSyscalls, 2u);    // the window, then end of file
    EXPECT_EQ(f.GetStats().writeSyscalls, 0u);   // nothing written back yet
    ASSERT_TRUE(f.Close().IsSuccess());
    std::string data = ReadFileBytes(path);
    ASSERT_EQ(data.size(), 24000u);
    // After Close, each of the 1000 rewrites must have reached the file.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(data.substr(24 * i + 20, 4), "WXYZ") << i;
}

TEST(CTuFileBuffered, SeekOutsideTheWindowWritesBack) {
    TempDir dir;
    std::string path = dir / "f";
    CTuFile f;
    ASSERT_TRUE(f.EnableBuffering(64).IsSuccess());
    ASSERT_TRUE(f.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666).IsSuccess());
    ASSERT_TRUE(f.Write("abcd", 4).IsSuccess());
    ASSERT_TRUE(f.Seek(2, SEEK_SET, nullptr).IsSuccess());  // inside: nothing written yet
    EXPECT_EQ(f.GetStats().writeSyscalls, 0u);
    ASSERT_TRUE(f.Seek(1000, SEEK_SET, nullptr).IsSuccess());  // outside
    // Offset 1000 lies outside the 64-byte window at 0, so the 4 pending bytes go out in one write
    // call before the window moves.
    EXPECT_EQ(f.GetStats().writeSyscalls, 1u);
    // Seeking alone does not extend the file; it stays at 4 bytes.
    EXPECT_EQ(ReadFileBytes(path), "abcd");
}

TEST(CTuFileBuffered, UnbufferedSeekIsOneSyscallEach) {
    TempDir dir;
    WriteFileBytes(dir / "f", "abcdef");
    CTuFile f;
    ASSERT_FALSE(f.IsBuffered());
    ASSERT_TRUE(f.Open(dir / "f", O_RDONLY, 0).IsSuccess());
    // With buffering off, each Seek maps to exactly one lseek.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Seek(i, SEEK_SET, nullptr).IsSuccess());
    EXPECT_EQ(f.GetStats().seekCalls, 3u);
    EXPECT_EQ(f.GetStats().lseekSyscalls, 3u);
}

TEST(CTuFileBuffered, DestructionWritesBackEverything) {
    TempDir dir;
    std::string path = dir / "f";
    {
        CTuFile f;
        ASSERT_TRUE(f.EnableBuffering(4096).IsSuccess());
        ASSERT_TRUE(f.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666).IsSuccess());
        // 30000 bytes through a 4096-byte window force many write-backs. The final 2-byte
        // overwrite at offset 5 is still pending when the destructor runs.
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(f.Write("0123456789", 10).IsSuccess());
        ASSERT_TRUE(f.Seek(5, SEEK_SET, nullptr).IsSuccess());
        ASSERT_TRUE(f.Write("++", 2).IsSuccess());
    }
    std::string data = ReadFileBytes(path);
    ASSERT_EQ(data.size(), 30000u);
    // The "++" at offsets 5–6 replaces "56" in the first record.
    EXPECT_EQ(data.substr(0, 10), "01234++789");
    EXPECT_EQ(data.substr(29990), "0123456789");
}

namespace {
int g_failWrites = 0;  // write(2) calls left to fail with ENOSPC
// Stands in for write(2): it fails with ENOSPC while g_failWrites is above zero, counting down on
// each failure, and after that passes through to the real write.
ssize_t NoSpaceWrite(int fd, const void* buf, size_t n) {
    if (g_failWrites > 0) {
        --g_failWrites;
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buf, n);
}
}  // namespace

TEST(CTuFileBuffered, FailedWriteBackIsReportedByCloseAndRetried) {
    TempDir dir;
    std::string path = dir / "f";
    CTuFile f;
    ASSERT_TRUE(f.EnableBuffering(4096).IsSuccess());
    ASSERT_TRUE(f.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666).IsSuccess());
    TuSysOverride guard;
    // The override is installed after Open, so only the write-back of "hello" goes through it.
    TuSys().write = NoSpaceWrite;
    // One failure: the Flush below fails and the later Close succeeds.
    g_failWrites = 1;
    ASSERT_TRUE(f.Write("hello", 5).IsSuccess());  // only in memory so far
    // Flush tries the write-back, and the single planned failure hits it.
    CTuError err = f.Flush();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOSPC)) << err.AsString();
    // Still buffered: the next write-back tries again and succeeds.
    err = f.Close();
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(ReadFileBytes(path), "hello");
}

TEST(CTuFileBuffered, FailedWriteBackAtCloseIsAnErrorOfClose) {
    TempDir dir;
    std::string path = dir / "f";
    CTuFile f;
    ASSERT_TRUE(f.EnableBuffering(4096).IsSuccess());
    ASSERT_TRUE(f.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666).IsSuccess());
    ASSERT_TRUE(f.Write("lost", 4).IsSuccess());
    TuSysOverride guard;
    TuSys().write = NoSpaceWrite;
    // Enough failures that every write-back attempt during Close fails.
    g_failWrites = 1000;
    CTuError err = f.Close();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOSPC)) << err.AsString();
    // The file is closed even though Close reported an error.
    EXPECT_FALSE(f.IsOpen());
    // Reset so that no failures are left pending for later use of NoSpaceWrite.
    g_failWrites = 0;
}

TEST(CTuFileBuffered, FailedWriteBackIsReportedByTheReadThatMovesTheWindow) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFileBytes(path, std::string(100, 'a'));
    CTuFile f;
    ASSERT_TRUE(f.EnableBuffering(16).IsSuccess());
    // With a 16-byte window, the first window covers bytes 0–15.
    ASSERT_TRUE(f.Open(path, O_RDWR, 0).IsSuccess());
    char buf[16];
    unsigned int got = 0;
    ASSERT_TRUE(f.Read(buf, 4, &got).IsSuccess());
    // Overwrites bytes 4–5 in the window, which makes it dirty.
    ASSERT_TRUE(f.Write("BB", 2).IsSuccess());
    TuSysOverride guard;
    TuSys().write = NoSpaceWrite;
    g_failWrites = 1;
    // Reads bytes 6–15, still inside the first window.
    ASSERT_TRUE(f.Read(buf, 10, &got).IsSuccess());  // still inside the window
    // Bytes 16–25 need the next window. The dirty one must be written back first, and that
    // write-back fails.
    CTuError err = f.Read(buf, 10, &got);            // needs the next window
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOSPC)) << err.AsString();
    ASSERT_TRUE(f.Close().IsSuccess());
    // Close retries the write-back once the failures are used up, so "BB" reaches bytes 4–5.
    EXPECT_EQ(ReadFileBytes(path).substr(0, 8), "aaaaBBaa");
}

TEST(CTuFileBuffered, ReadErrorsKeepTheirErrno) {
    TempDir dir;
    WriteFileBytes(dir / "f", "abc");
    CTuFile f;
    ASSERT_TRUE(f.EnableBuffering(64).IsSuccess());
    ASSERT_TRUE(f.Open(dir / "f", O_RDWR, 0).IsSuccess());
    TuSysOverride guard;
    // Every read fails with EIO from here on.
    TuSys().read = [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    char buf[4];
    // Starts at 99 to show that a failed Read sets the count to 0.
    unsigned int got = 99;
    CTuError err = f.Read(buf, 3, &got);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EIO)) << err.AsString();
    EXPECT_EQ(got, 0u);
}

TEST(CTuFileBuffered, ClosedFileErrorsAreThoseOfTheUnbufferedMode) {
    CTuFile f;
    ASSERT_TRUE(f.EnableBuffering(64).IsSuccess());
    char buf[4];
    unsigned int got = 0;
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f.Read(buf, 4, &got), EBADF));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f.Write(buf, 4), EBADF));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f.Seek(0, SEEK_SET, nullptr), EBADF));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f.Sync(), EBADF));
    // Closing or flushing a file that is not open is not an error.
    EXPECT_TRUE(f.Close().IsSuccess());
    EXPECT_TRUE(f.Flush().IsSuccess());
}

TEST(CTuFileBuffered, TurningBufferingOnAndOffWhileOpenKeepsThePosition) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFileBytes(path, "0123456789");
    CTuFile f;
    ASSERT_TRUE(f.Open(path, O_RDWR, 0).IsSuccess());
    char buf[8] = {0};
    unsigned int got = 0;
    ASSERT_TRUE(f.Read(buf, 3, &got).IsSuccess());
    // Buffering starts at position 3, which the unbuffered read left behind.
    ASSERT_TRUE(f.EnableBuffering(32).IsSuccess());
    ASSERT_TRUE(f.Read(buf, 2, &got).IsSuccess());
    EXPECT_EQ(std::string(buf, 2), "34");
    // "ab" goes to bytes 5–6, which are held only in the window.
    ASSERT_TRUE(f.Write("ab", 2).IsSuccess());
    ASSERT_TRUE(f.EnableBuffering(0).IsSuccess());  // writes back, descriptor at 7
    // After the write-back the descriptor is at 7, so this read returns the last three bytes.
    ASSERT_TRUE(f.Read(buf, 3, &got).IsSuccess());
    EXPECT_EQ(std::string(buf, got), "789");
    ASSERT_TRUE(f.Close().IsSuccess());
    EXPECT_EQ(ReadFileBytes(path), "01234ab789");
}

TEST(CTuFileBuffered, AppendModeIsNeverBuffered) {
    TempDir dir;
    std::string path = dir / "f";
    WriteFileBytes(path, "abc");
    CTuFile f;
    ASSERT_TRUE(f.EnableBuffering(64).IsSuccess());
    ASSERT_TRUE(f.Open(path, O_WRONLY | O_APPEND, 0).IsSuccess());
    // With O_APPEND the bytes go straight to the file in one write call, even though buffering was
    // enabled.
    ASSERT_TRUE(f.Write("de", 2).IsSuccess());
    EXPECT_EQ(ReadFileBytes(path), "abcde");  // already in the file
    EXPECT_EQ(f.GetStats().writeSyscalls, 1u);
}

TEST(CTuFileBuffered, ReopeningWritesBackThePreviousFile) {
    TempDir dir;
    CTuFile f;
    ASSERT_TRUE(f.EnableBuffering(64).IsSuccess());
    ASSERT_TRUE(f.Open(dir / "a", O_RDWR | O_CREAT | O_TRUNC, 0666).IsSuccess());
    ASSERT_TRUE(f.Write("first", 5).IsSuccess());
    // Opening a second file first writes back "first" to the previous one.
    ASSERT_TRUE(f.Open(dir / "b", O_RDWR | O_CREAT | O_TRUNC, 0666).IsSuccess());
    ASSERT_TRUE(f.Write("second", 6).IsSuccess());
    ASSERT_TRUE(f.Close().IsSuccess());
    EXPECT_EQ(ReadFileBytes(dir / "a"), "first");
    EXPECT_EQ(ReadFileBytes(dir / "b"), "second");
    // GetPath reports the file opened last.
    EXPECT_EQ(f.GetPath(), dir / "b");
}
