// Snapshots of mounted file systems, replicated with the host program.
//
// A copy of a volume taken while it is mounted is what an LVM snapshot of a
// live volume is: crash-consistent. Its journal (ext3/ext4) or log (XFS)
// holds committed transactions whose allocations the on-disk bitmaps do
// not show yet; the destination replays them. Every block that replay
// needs must reach the destination, or files come back with holes of
// zeros, silently. Each case writes files through a loop mount, makes them
// durable with fsync (which commits the journal but leaves the bitmaps'
// home locations stale), copies the backing file while still mounted,
// replicates the copy with `revu backup`, lets the file system's own tools
// replay the journal on the destination and compares every file with what
// was written.
//
// Also here: the reason for sending a whole device reaches the transfer's
// summary, its statistics and the host's output; and ext journals that
// cannot be followed with confidence are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/YMJobQuery.h"
#include "platform/fs/FsParser.h"
#include "revu/REVUTransferStats.h"
#include "revu/REVUVolumeReader.h"
#include "revu/unix/REVUVolumeReaderUnix.h"
#include "support/ExtImage.h"
#include "support/FakeHost.h"
#include "support/FsImage.h"
#include "support/HostRun.h"
#include "support/TestHome.h"

namespace {

const char* kSmallXfs = "TEST_DIR=/tmp TEST_DEV=/dev/null QA_CHECK_FS=1 ";

bool FsyncPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string Parent(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Files written through a mount, made durable one by one, and remembered
// as they must read after a replay.
class Writer {
public:
    explicit Writer(const std::string& root) : root_(root) {}

    // Writes bytes of a pattern in chunks, then fsyncs the file and its
    // directory: the journal commits the allocation, the home locations of
    // the bitmaps, the inode and the directory stay dirty in memory.
    void Write(const std::string& rel, size_t bytes, unsigned seed) {
        const std::string content = PatternBytes(bytes, seed);
        const std::string path = root_ + "/" + rel;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
        size_t done = 0;
        while (done < content.size()) {
            const size_t n = std::min<size_t>(content.size() - done, 1u << 20);
            ssize_t w = ::write(fd, content.data() + done, n);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        ASSERT_EQ(done, content.size()) << path;
        ASSERT_TRUE(synced) << path;
        ASSERT_TRUE(FsyncPath(Parent(path))) << path;
        files_[rel] = content;
    }

    void Mkdir(const std::string& rel) {
        const std::string path = root_ + "/" + rel;
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        ASSERT_TRUE(FsyncPath(Parent(path)));
    }

    // Deletes durably: its blocks are free in the journal from now on.
    void Remove(const std::string& rel) {
        const std::string path = root_ + "/" + rel;
        ASSERT_EQ(::unlink(path.c_str()), 0) << path;
        ASSERT_TRUE(FsyncPath(Parent(path)));
        files_.erase(rel);
    }

    // Everything written home (syncfs): the on-disk bitmaps catch up.
    void WriteHome() {
        int fd = ::open(root_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::syncfs(fd), 0);
        ::close(fd);
    }

    const std::map<std::string, std::string>& files() const { return files_; }

private:
    std::string root_;
    std::map<std::string, std::string> files_;
};

// How a case fills its volume.
using Fill = std::function<void(Writer&)>;

struct ExtCase {
    const char* name;
    const char* mkfs;
    const char* args;
    unsigned long long bytes;
    Fill fill;
};

// Ordinary ext volumes: csum v3 journal with 64-bit tags (ext4 default),
// 64-bit tags without checksums, 32-bit tags (ext3), 1 KiB blocks with
// many groups; many small files, one large file, files deleted and their
// blocks reused.
const std::vector<ExtCase>& ExtCases() {
    static const std::vector<ExtCase> kCases = {
        {"ext4, many small files in three directories", "mkfs.ext4", "-b 4096", 96ull << 20,
         [](Writer& w) {
             for (int d = 0; d < 3; ++d) w.Mkdir("d" + std::to_string(d));
             for (unsigned i = 0; i < 240; ++i) {
                 const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
                 w.Write(name, 1 + (i * 7919u) % (24u << 10), 100 + i);
                 if (i % 40 == 39) w.Remove("d" + std::to_string((i - 20) % 3) + "/f" + std::to_string(i - 20));
             }
         }},
        {"ext4 with 1 KiB blocks, one large file across many groups", "mkfs.ext4", "-b 1024", 64ull << 20,
         [](Writer& w) {
             w.Write("small", 3000, 7);
             w.Write("large", 24u << 20, 8);
         }},
        {"ext4, files deleted and their blocks reused", "mkfs.ext4", "-b 4096", 64ull << 20,
         [](Writer& w) {
             for (unsigned i = 0; i < 20; ++i) w.Write("old" + std::to_string(i), 512u << 10, 200 + i);
             w.WriteHome();  // the on-disk bitmap shows the old files
             for (unsigned i = 0; i < 20; i += 2) w.Remove("old" + std::to_string(i));
             for (unsigned i = 0; i < 10; ++i) w.Write("new" + std::to_string(i), 768u << 10, 300 + i);
             // Freed and taken again, both only in the journal.
             w.Remove("new3");
             w.Remove("new4");
             w.Write("newer", 2u << 20, 400);
         }},
        {"ext4 without metadata_csum (64-bit tags, no checksums)", "mkfs.ext4", "-b 4096 -O ^metadata_csum",
         64ull << 20,
         [](Writer& w) {
             for (unsigned i = 0; i < 60; ++i) w.Write("f" + std::to_string(i), 1 + (i * 4099u) % (40u << 10), 500 + i);
             w.Write("big", 6u << 20, 600);
         }},
        {"ext3 with 1 KiB blocks (32-bit tags)", "mkfs.ext3", "-b 1024", 48ull << 20,
         [](Writer& w) {
             w.Mkdir("sub");
             for (unsigned i = 0; i < 40; ++i) w.Write("sub/f" + std::to_string(i), 700 + i * 977u, 700 + i);
             w.Write("big", 5u << 20, 800);
         }},
    };
    return kCases;
}

class LiveSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
        if (!HaveProgram("losetup") || !HaveProgram("mountpoint")) GTEST_SKIP() << "losetup or mountpoint missing";
        ASSERT_EQ(0, ::access(RevuBinary().c_str(), X_OK)) << "build the host program first: " << RevuBinary();
        ASSERT_EQ(::mkdir(Mnt().c_str(), 0700), 0);
    }

    std::string Mnt() const { return dir_ / "mnt"; }

    // Mounts image through a loop device, runs fill, and copies the backing
    // file while the file system is still mounted. Both are undone, also on
    // failure. *skip says why the machine cannot do it.
    void SnapshotWhileMounted(const std::string& image, const std::string& mountCmd, const Fill& fill,
                              const std::string& snap, std::string* skip, std::map<std::string, std::string>* files) {
        LoopDevice loop(image, false);
        if (!loop.ok()) {
            *skip = "no loop device available";
            return;
        }
        MountGuard mount(mountCmd, loop.device(), Mnt());
        if (!mount.ok()) {
            *skip = "cannot mount: " + mountCmd;
            return;
        }
        Writer w(Mnt());
        fill(w);
        if (::testing::Test::HasFatalFailure()) return;
        *files = w.files();
        ASSERT_EQ(RunShell("cp --sparse=always " + ShellQuote(image) + " " + ShellQuote(snap)), 0);
        ASSERT_TRUE(mount.Unmount()) << "umount failed";
    }

    RunResult Backup(const std::string& source, const std::string& dest) {
        return RunProgram(RevuBinary(), {"backup", "--source", source, "--dest", dest, "--quiet", "--extent-size",
                                         "4096"});
    }

    // Every file read back from an ext image with debugfs (one run); the
    // names of those that are missing or differ.
    std::vector<std::string> DifferingExtFiles(const std::string& image, const std::map<std::string, std::string>& files,
                                               const std::string& scratch) {
        RunShell("rm -rf " + ShellQuote(scratch) + " && mkdir -p " + ShellQuote(scratch));
        std::string cmds;
        int n = 0;
        for (const auto& f : files) cmds += "dump /" + f.first + " " + scratch + "/" + std::to_string(n++) + "\n";
        WriteFileBytes(scratch + "/cmds", cmds);
        RunShell("debugfs -f " + ShellQuote(scratch + "/cmds") + " " + ShellQuote(image) + " >/dev/null 2>&1");
        std::vector<std::string> bad;
        n = 0;
        for (const auto& f : files) {
            const std::string got = scratch + "/" + std::to_string(n++);
            struct stat st;
            if (::stat(got.c_str(), &st) != 0 || ReadFileBytes(got) != f.second) bad.push_back(f.first);
        }
        return bad;
    }

    TempHome home_;
    TempDir dir_;
};

std::string Join(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < 8; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > 8) out += ", ... (" + std::to_string(names.size()) + " in all)";
    return out;
}

TEST_F(LiveSnapshotTest, ExtJournalReplayOnTheDestinationLosesNothing) {
    if (!HaveExtTools() || !HaveProgram("e2fsck")) GTEST_SKIP() << "e2fsprogs tools are missing";
    int ran = 0;
    int n = 0;
    for (const ExtCase& c : ExtCases()) {
        SCOPED_TRACE(c.name);
        const std::string base = dir_ / ("case" + std::to_string(n++));
        const std::string image = base + ".img";
        const std::string snap = base + ".snap";
        const std::string dest = base + ".dest";
        // No background initialisation that would write during the copy.
        ASSERT_EQ(MakeExtImage(image, c.bytes, c.mkfs, std::string(c.args) + " -E lazy_itable_init=0,lazy_journal_init=0"),
                  0);
        std::string skip;
        std::map<std::string, std::string> files;
        SnapshotWhileMounted(image, "mount -t ext4 -o noatime,commit=1 {DEV} {DIR}", c.fill, snap, &skip, &files);
        if (HasFatalFailure()) return;
        if (!skip.empty()) {
            std::printf("[  SKIPPED ] %s: %s\n", c.name, skip.c_str());
            continue;
        }
        ++ran;
        ASSERT_FALSE(files.empty());

        // The copy is what the case is about: recovery needed, and blocks
        // that only the journal knows to be used.
        ExtTruth onDisk = ReadExtTruth(snap);
        ASSERT_TRUE(onDisk.ok);
        ASSERT_NE(onDisk.features.find("needs_recovery"), std::string::npos) << "the copy needs no recovery";
        const std::string reference = base + ".reference";
        ASSERT_EQ(RunShell("cp --sparse=always " + ShellQuote(snap) + " " + ShellQuote(reference)), 0);
        ASSERT_LE(RunShell("e2fsck -fy " + ShellQuote(reference) + " >/dev/null 2>&1"), 1);
        ExtTruth replayed = ReadExtTruth(reference);
        ASSERT_TRUE(replayed.ok);
        size_t onlyInJournal = 0;
        for (size_t b = 0; b < replayed.used.size() && b < onDisk.used.size(); ++b)
            onlyInJournal += replayed.used[b] && !onDisk.used[b];
        ASSERT_GT(onlyInJournal, 0u) << "no block is used only through the journal: the case proves nothing";
        // And a full copy, replayed, holds every file: what we wrote is
        // what the snapshot holds.
        std::vector<std::string> refBad = DifferingExtFiles(reference, files, base + ".refout");
        ASSERT_TRUE(refBad.empty()) << "the snapshot itself lacks: " << Join(refBad);

        RunResult r = Backup(snap, dest);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // The bitmap was used: a whole-device copy would prove nothing.
        EXPECT_EQ(r.output.find("the whole device"), std::string::npos) << r.output;
        EXPECT_EQ(SummaryValue(r.output, "transfer"), "full");
        EXPECT_LT(SummaryNumber(r.output, "extents sent"), SummaryNumber(r.output, "extent count")) << r.output;

        const std::string lun = dest + "/lun";
        const int fsck = RunShell("e2fsck -fy " + ShellQuote(lun) + " >/dev/null 2>&1");
        EXPECT_LE(fsck, 1) << "e2fsck could not repair the destination";
        std::vector<std::string> bad = DifferingExtFiles(lun, files, base + ".out");
        EXPECT_TRUE(bad.empty()) << bad.size() << " of " << files.size()
                                 << " files differ on the destination after replay: " << Join(bad);
        RunShell("rm -rf " + ShellQuote(image) + " " + ShellQuote(snap) + " " + ShellQuote(reference) + " " +
                 ShellQuote(dest));
    }
    if (ran == 0) GTEST_SKIP() << "could not mount a test volume here";
}

// XFS: a dirty log is not parsed; the volume is sent whole, and the
// summary says why. On the destination, a loop mount replays the log and
// xfs_repair finds the file system consistent; every file reads back.
TEST_F(LiveSnapshotTest, DirtyXfsLogSendsTheWholeDeviceAndSaysWhy) {
    if (!HaveProgram("mkfs.xfs") || !HaveProgram("xfs_repair")) GTEST_SKIP() << "xfsprogs missing";
    const std::string image = dir_ / "xfs.img";
    const std::string snap = dir_ / "xfs.snap";
    const std::string dest = dir_ / "xfs.dest";
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(128ull << 20) + " " + ShellQuote(image)), 0);
    ASSERT_EQ(RunShell(std::string(kSmallXfs) + "mkfs.xfs -q -f " + ShellQuote(image) + " >/dev/null 2>&1"), 0);
    std::string skip;
    std::map<std::string, std::string> files;
    SnapshotWhileMounted(image, "mount -t xfs {DEV} {DIR}",
                         [](Writer& w) {
                             w.Mkdir("d");
                             for (unsigned i = 0; i < 50; ++i)
                                 w.Write("d/f" + std::to_string(i), 1 + (i * 7919u) % (30u << 10), 900 + i);
                             w.Write("big", 8u << 20, 999);
                             w.Remove("d/f7");
                         },
                         snap, &skip, &files);
    if (HasFatalFailure()) return;
    if (!skip.empty()) GTEST_SKIP() << skip;

    RunResult r = Backup(snap, dest);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("the whole device was read and sent as used: The XFS log on " + snap + " is not clean"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(SummaryNumber(r.output, "extents sent"), SummaryNumber(r.output, "extent count")) << r.output;
    const std::string lun = dest + "/lun";
    EXPECT_EQ(ReadFileBytes(lun), ReadFileBytes(snap)) << "the LUN is not the whole device";

    {
        // Log recovery through a mount of the destination.
        LoopDevice loop(lun, false);
        ASSERT_TRUE(loop.ok());
        MountGuard mount("mount -t xfs {DEV} {DIR}", loop.device(), Mnt());
        ASSERT_TRUE(mount.ok()) << "the destination does not mount";
        std::vector<std::string> bad;
        for (const auto& f : files)
            if (ReadFileBytes(Mnt() + "/" + f.first) != f.second) bad.push_back(f.first);
        EXPECT_TRUE(bad.empty()) << "files differ on the destination: " << Join(bad);
        ASSERT_TRUE(mount.Unmount());
    }
    EXPECT_EQ(RunShell("xfs_repair -n -f " + ShellQuote(lun) + " >/dev/null 2>&1"), 0)
        << "xfs_repair finds the destination damaged";
}

// --- The reason for a whole-device transfer ------------------------------

const unsigned long long kJob = 5151;

struct ReasonRun {
    CTuError err;
    REVUTransferStats stats;
    std::vector<std::string> log;
};

ReasonRun RunSync(const std::string& image, const std::string& lun) {
    ReasonRun res;
    EXPECT_FALSE(JobStoreSetState(kJob, kJobRunning).IsError());
    EXPECT_FALSE(RegistrySetInt(kRevuSection, "iREVU_BLOCK_SIZE", 65536).IsError());
    std::unique_ptr<REVUVolumeReader> reader(REVUVolumeReader::getVolumeReader(0));
    if (!reader) {
        ADD_FAILURE() << "no volume reader";
        return res;
    }
    reader->setInitCheckPoint(1);
    reader->setVolumeID(image);
    reader->setSnapshot("", image);
    reader->destFiler = "filer1";
    reader->destQtree = "/vol/q1";
    reader->setJobId(kJob);
    reader->setAppTypeId(29);
    reader->setArchGroupCopyId(3);
    reader->setAppId(7);
    reader->setSourceVolumeMountPath(image);
    reader->sender = new LunFileSender(lun);
    struct stat st;
    long long size = ::stat(image.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    LogCapture capture;
    res.err = reader->sync(&size);
    res.log = capture.texts();
    REVUGetTransferStats(reader.get(), &res.stats);
    return res;
}

void PutBe32(std::string& s, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The journal superblock of an ext image and the physical block where it
// lives.
unsigned long long JournalSuperblockBlock(const std::string& image) {
    return std::strtoull(DebugfsRead(image, "bmap <8> 0").c_str(), nullptr, 10);
}

// Makes an ext4 image (4 KiB blocks) whose superblock says that recovery
// is needed and whose journal superblock says the log starts at logStart
// (sequence 1). Nothing else in the journal is written.
void MakeNeedsRecoveryImage(const std::string& image, uint32_t logStart) {
    ASSERT_EQ(MakeExtImage(image, 16 << 20, "mkfs.ext4", "-b 4096"), 0);
    unsigned long long jsb = JournalSuperblockBlock(image);
    ASSERT_GT(jsb, 0u);
    ASSERT_EQ(DebugfsWrite(image, {"feature needs_recovery"}), 0);
    std::string sb = ReadAt(image, jsb * 4096, 1024);
    ASSERT_EQ(sb.size(), 1024u);
    PutBe32(sb, 24, 1);
    PutBe32(sb, 28, logStart);
    PatchFile(image, jsb * 4096, sb);
}

struct ReasonCase {
    const char* name;
    std::function<void(const std::string& image)> make;
    // Empty: a bitmap is used and no reason is given.
    std::string reason;  // {IMG} stands for the image's path
};

TEST(WholeDeviceReasonTest, ReachesTheStatisticsTheSummaryAndTheHostOutput) {
    if (!HaveExtTools()) GTEST_SKIP() << "e2fsprogs tools are missing";
    TempHome home;
    TempDir dir;
    const std::vector<ReasonCase> cases = {
        {"no file system", [](const std::string& img) { WriteFileBytes(img, PatternBytes(40 * 65536, 3)); },
         "no file system was recognised on {IMG}"},
        {"ext4 journal superblock damaged",
         [](const std::string& img) {
             MakeNeedsRecoveryImage(img, 1);
             PatchFile(img, JournalSuperblockBlock(img) * 4096, std::string(4, '\0'));
         },
         "The ext4 journal of {IMG} needs recovery and could not be parsed: the journal superblock is damaged (bad "
         "magic or type)"},
        {"ext4 journal with fast commits",
         [](const std::string& img) {
             MakeNeedsRecoveryImage(img, 1);
             ASSERT_EQ(DebugfsWrite(img, {"feature fast_commit"}), 0);
         },
         "The ext4 journal of {IMG} needs recovery and could not be parsed: its fast commits cannot be followed"},
        {"ext4 needing recovery with an empty log",
         [](const std::string& img) { MakeNeedsRecoveryImage(img, 0); }, ""},
        {"clean ext4", [](const std::string& img) { ASSERT_EQ(MakeExtImage(img, 16 << 20, "mkfs.ext4", "-b 4096"), 0); },
         ""},
    };
    int n = 0;
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / ("r" + std::to_string(n) + ".img");
        const std::string lun = dir / ("r" + std::to_string(n) + ".lun");
        const std::string dest = dir / ("r" + std::to_string(n++) + ".dest");
        c.make(img);
        if (::testing::Test::HasFatalFailure()) return;
        std::string reason = c.reason;
        const size_t at = reason.find("{IMG}");
        if (at != std::string::npos) reason.replace(at, 5, img);

        ReasonRun r = RunSync(img, lun);
        ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
        EXPECT_EQ(r.stats.wholeDevice, !reason.empty());
        EXPECT_EQ(std::string(r.stats.wholeDeviceReason), reason);
        const std::string summary =
            "No used-block map was found for snapshot [" + img +
            "]: every extent of the device was read (the whole device was sent); reason: " + reason;
        int summaries = 0;
        int parserLines = 0;
        for (const std::string& t : r.log) {
            summaries += t == summary;
            parserLines += t.find("the whole device is sent") != std::string::npos;
        }
        EXPECT_EQ(summaries, reason.empty() ? 0 : 1);
        // The parser says it once, where it knows the reason; no known
        // file system is the reader's own finding.
        const bool journal = reason.find("journal") != std::string::npos;
        EXPECT_EQ(parserLines, journal ? 1 : 0);

        RunResult host = RunProgram(RevuBinary(), {"backup", "--source", img, "--dest", dest, "--quiet"});
        ASSERT_EQ(host.exitCode, 0) << host.output;
        const std::string note = "  note            the whole device was read and sent as used: " + reason + "\n";
        if (reason.empty()) {
            EXPECT_EQ(host.output.find("the whole device"), std::string::npos) << host.output;
            EXPECT_LT(SummaryNumber(host.output, "extents sent"), SummaryNumber(host.output, "extent count"));
        } else {
            EXPECT_NE(host.output.find(note), std::string::npos) << host.output;
            EXPECT_EQ(SummaryNumber(host.output, "extents sent"), SummaryNumber(host.output, "extent count"));
        }
    }
}

// The data step learns the geometry at the default extent size, the
// transfer at the configured one: a snapshot found unfit for a map is not
// judged (nor logged) a second time, and the count follows the new size.
// A snapshot with a map is mapped again at the new size.
TEST(WholeDeviceReasonTest, AnUnfitSnapshotIsJudgedOncePerReader) {
    if (!HaveExtTools()) GTEST_SKIP() << "e2fsprogs tools are missing";
    TempHome home;
    TempDir dir;
    const std::string damaged = dir / "damaged.img";
    MakeNeedsRecoveryImage(damaged, 1);
    if (::testing::Test::HasFatalFailure()) return;
    PatchFile(damaged, JournalSuperblockBlock(damaged) * 4096, std::string(4, '\0'));
    const std::string clean = dir / "clean.img";
    ASSERT_EQ(MakeExtImage(clean, 16 << 20, "mkfs.ext4", "-b 4096"), 0);

    for (const std::string& img : {damaged, clean}) {
        SCOPED_TRACE(img);
        const bool unfit = img == damaged;
        std::unique_ptr<REVUVolumeReaderUnix> reader(new REVUVolumeReaderUnix());
        reader->setSnapshot("", img);
        LogCapture capture;
        long long count = 0;
        long long bytes = 0;
        CTuError err;
        reader->extentSize = 65536;
        ASSERT_TRUE(reader->getDeviceSizeBlockSize(count, bytes, err)) << err.AsString();
        EXPECT_EQ(count, 256);
        reader->extentSize = 4096;
        void* bitmap = reader->getBitmap(count, err);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(count, 4096);
        EXPECT_EQ(bitmap == nullptr, unfit);
        std::free(bitmap);
        reader->extentSize = 1024;
        bitmap = reader->getBitmap(count, err);
        EXPECT_EQ(count, 16384);
        EXPECT_EQ(bitmap == nullptr, unfit);
        std::free(bitmap);
        int parserLines = 0;
        for (const std::string& t : capture.texts()) parserLines += t.find("the whole device is sent") != std::string::npos;
        EXPECT_EQ(parserLines, unfit ? 1 : 0);
        const std::string reason = REVUWholeDeviceReason(reader.get());
        if (unfit)
            EXPECT_EQ(reason, "The ext4 journal of " + img +
                                  " needs recovery and could not be parsed: the journal superblock is damaged (bad "
                                  "magic or type)");
        else
            EXPECT_EQ(reason, "");
    }
}

// --- Journals the ext parser must refuse ---------------------------------

CTuError ParseError(const std::string& image) {
    CTuError err;
    std::unique_ptr<FsParser> parser(FsParser::init(image, &err));
    if (!parser) return err;
    void* bitmap = nullptr;
    long long count = 0;
    err = parser->getExtentBitmap(4096, &bitmap, &count);
    std::free(bitmap);
    return err;
}

// A hole in the journal inode where the log starts: block 0 of a 4 KiB
// file system is not a log block, and reading it as one would end the log
// early and silently.
TEST(ExtJournalTest, HoleInTheJournalIsRefused) {
    if (!HaveExtTools()) GTEST_SKIP() << "e2fsprogs tools are missing";
    TempDir dir;
    const std::string img = dir / "hole.img";
    MakeNeedsRecoveryImage(img, 5);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(DebugfsWrite(img, {"punch <8> 5 5"}), 0);
    ASSERT_EQ(std::strtoull(DebugfsRead(img, "bmap <8> 5").c_str(), nullptr, 10), 0u) << "no hole was punched";
    CTuError err = ParseError(img);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), EUCLEAN) << err.AsString();
    EXPECT_NE(err.AsString().find("the journal inode has a hole"), std::string::npos) << err.AsString();
}

// The journal's own blocks go to the destination even when the on-disk
// bitmap (wrongly) shows them free: the replay reads them.
TEST(ExtJournalTest, JournalBlocksAreUsedWhateverTheBitmapSays) {
    if (!HaveExtTools()) GTEST_SKIP() << "e2fsprogs tools are missing";
    TempDir dir;
    const std::string img = dir / "freed.img";
    MakeNeedsRecoveryImage(img, 0);
    if (::testing::Test::HasFatalFailure()) return;
    // Every block of the journal inode, as debugfs lists them.
    std::vector<unsigned long long> blocks;
    {
        std::istringstream in(DebugfsRead(img, "blocks <8>"));
        unsigned long long b = 0;
        while (in >> b) blocks.push_back(b);
    }
    ASSERT_GE(blocks.size(), 1024u);
    std::vector<std::string> cmds;
    for (unsigned long long b : blocks) cmds.push_back("freeb " + std::to_string(b));
    ASSERT_EQ(DebugfsWrite(img, cmds), 0);
    ExtTruth truth = ReadExtTruth(img);
    ASSERT_TRUE(truth.ok);
    for (unsigned long long b : blocks) ASSERT_FALSE(truth.used.at(b)) << "freeb did not free journal block " << b;

    std::unique_ptr<FsParser> parser;
    CTuError err;
    parser.reset(FsParser::init(img, &err));
    ASSERT_TRUE(parser) << err.AsString();
    void* bitmap = nullptr;
    long long count = 0;
    err = parser->getExtentBitmap(4096, &bitmap, &count);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::vector<bool> bits = UnpackBitmap(bitmap, count);
    std::free(bitmap);
    for (unsigned long long b : blocks) ASSERT_TRUE(bits.at(b)) << "journal block " << b;
}

// Hand-built journals with every checksum filled in (csum v3 with 64-bit
// tags, csum v2 with 32-bit tags; scripts/make_journal_fuzz_seeds.sh, which
// checks that e2fsck replays the same layout): the logged bitmap's blocks
// 150-169, free on disk, come out used.
TEST(ExtJournalTest, ChecksummedJournalsAreFollowed) {
    for (const char* seed : {"ext4_journal_csum3_256k", "ext4_journal_csum2_256k"}) {
        SCOPED_TRACE(seed);
        const std::string img = std::string(REVU_SOURCE_DIR) + "/tests/fuzz/corpus/extparser_fuzzer/" + seed;
        std::unique_ptr<FsParser> parser;
        CTuError err;
        parser.reset(FsParser::init(img, &err));
        ASSERT_TRUE(parser) << err.AsString();
        void* bitmap = nullptr;
        long long count = 0;
        err = parser->getExtentBitmap(1024, &bitmap, &count);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        std::vector<bool> bits = UnpackBitmap(bitmap, count);
        std::free(bitmap);
        ASSERT_EQ(count, 256);
        for (int b = 150; b < 170; ++b) EXPECT_TRUE(bits[b]) << "block " << b;
        EXPECT_FALSE(bits[200]) << "block 200 is free before and after the replay";
    }
}

// A real journal (csum v3, from a mounted ext4) with one checksummed
// structure damaged at a time: the journal superblock, a descriptor block
// of the log. Neither can be followed with confidence.
TEST_F(LiveSnapshotTest, DamagedChecksummedJournalIsRefused) {
    if (!HaveExtTools() || !HaveProgram("e2fsck")) GTEST_SKIP() << "e2fsprogs tools are missing";
    const std::string image = dir_ / "csum.img";
    const std::string snap = dir_ / "csum.snap";
    ASSERT_EQ(MakeExtImage(image, 32 << 20, "mkfs.ext4", "-b 4096 -E lazy_itable_init=0,lazy_journal_init=0"), 0);
    std::string skip;
    std::map<std::string, std::string> files;
    SnapshotWhileMounted(image, "mount -t ext4 -o noatime {DEV} {DIR}",
                         [](Writer& w) {
                             for (unsigned i = 0; i < 5; ++i) w.Write("f" + std::to_string(i), 100000, 40 + i);
                         },
                         snap, &skip, &files);
    if (HasFatalFailure()) return;
    if (!skip.empty()) GTEST_SKIP() << skip;
    const std::string features = CaptureShell("dumpe2fs -h " + ShellQuote(snap) + " 2>/dev/null");
    ASSERT_NE(features.find("journal_checksum_v3"), std::string::npos) << features;
    ASSERT_FALSE(ParseError(snap).IsError()) << ParseError(snap).AsString();

    const unsigned long long jsb = JournalSuperblockBlock(snap);
    ASSERT_GT(jsb, 0u);
    const std::string sb = ReadAt(snap, jsb * 4096, 1024);
    const uint32_t start = (uint32_t(static_cast<unsigned char>(sb[28])) << 24) |
                           (uint32_t(static_cast<unsigned char>(sb[29])) << 16) |
                           (uint32_t(static_cast<unsigned char>(sb[30])) << 8) | uint32_t(static_cast<unsigned char>(sb[31]));
    ASSERT_GT(start, 0u) << "nothing to replay";
    // The first descriptor block of the log.
    unsigned long long desc = 0;
    for (uint32_t l = start; l < start + 64 && desc == 0; ++l) {
        const unsigned long long p = std::strtoull(DebugfsRead(snap, "bmap <8> " + std::to_string(l)).c_str(), nullptr, 10);
        ASSERT_GT(p, 0u);
        if (ReadAt(snap, p * 4096, 8) == std::string("\xC0\x3B\x39\x98\x00\x00\x00\x01", 8)) desc = p;
    }
    ASSERT_GT(desc, 0u) << "no descriptor block near the log start";

    struct Row {
        const char* name;
        unsigned long long offset;
    };
    const Row rows[] = {
        {"journal superblock, an unused byte", jsb * 4096 + 0x3F0},
        {"descriptor block, past its tags", desc * 4096 + 4000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string copy = dir_ / "damaged";
        ASSERT_EQ(RunShell("cp --sparse=always " + ShellQuote(snap) + " " + ShellQuote(copy)), 0);
        std::string b = ReadAt(copy, row.offset, 1);
        b[0] = static_cast<char>(b[0] ^ 0x40);
        PatchFile(copy, row.offset, b);
        CTuError err = ParseError(copy);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(err.ErrNo(), EUCLEAN) << err.AsString();
        EXPECT_NE(err.AsString().find("fails its checksum"), std::string::npos) << err.AsString();
    }
}

}  // namespace
