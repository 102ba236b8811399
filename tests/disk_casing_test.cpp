// The disk casing: what REVUVolumeReader::sendDiskCasing sends for MBR, GPT
// and other disk types, its messages, its failure paths, and that the GPT
// front and tail it sends make a disk that Debian's partitioning tools
// accept.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "efi/EFIRecords.h"
#include "efi/YM_Header.h"
#include "revu/REVUVolumeReader.h"
#include "revu/unix/REVUSnapReader.h"
#include "support/TestHome.h"

// ---- which pointers were released, and how (new/delete of this binary)

namespace {
// The one address whose release is being counted. Release clears it on the first release, so a
// later allocation that reuses the address is not counted again.
const void* g_watched = nullptr;
int g_watchedDeletes = 0;       // operator delete (scalar) on the watched pointer
int g_watchedArrayDeletes = 0;  // operator delete[] on the watched pointer

// Arms the counters for p and zeroes both counts, so each test reads only the releases that follow
// its own Watch. Watch(nullptr) disarms them, because Release never counts a null pointer.
void Watch(const void* p) {
    g_watched = p;
    g_watchedDeletes = g_watchedArrayDeletes = 0;
}
}  // namespace

// Replaces the global allocation functions so that every new in this binary comes from malloc and
// every delete passes through Release. A zero-byte request asks malloc for one byte, so a
// successful new never yields null. A failed malloc throws, as the standard operator does.
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The array form follows the same rule, so scalar and array releases differ only in which delete
// operator reaches Release.
void* operator new[](std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
namespace {
// Counts the first release of the watched pointer (its address may be
// reused afterwards) and frees.
void Release(void* p, bool array) noexcept {
    // Null pointers are freed but never counted, so a watch armed on nullptr records nothing.
    if (p && p == g_watched) {
        ++(array ? g_watchedArrayDeletes : g_watchedDeletes);
        g_watched = nullptr;
    }
    std::free(p);
}
}  // namespace

// All four delete forms, sized or not, route to Release. The size is ignored because free needs
// none. The flag tells a test whether scalar or array delete released the watched pointer.
void operator delete(void* p) noexcept { Release(p, false); }
void operator delete(void* p, std::size_t) noexcept { Release(p, false); }
void operator delete[](void* p) noexcept { Release(p, true); }
void operator delete[](void* p, std::size_t) noexcept { Release(p, true); }

namespace {

// The device path the snapshot reader reports. The expected error messages quote it, as in "snap
// device /dev/fake-snap".
const char* const kSnap = "/dev/fake-snap";

// A volume reader with the device operations stubbed out.
class CasingReader : public REVUVolumeReader {
public:
    // Reports an empty map with count 0. The casing tests never read a bitmap, so these overrides
    // only satisfy the base class.
    void* getBitmap(long long& count, CTuError&) override {
        count = 0;
        return nullptr;
    }
    bool testBitmap(long long, void*, CTuError&) override { return true; }
    bool DumpBitmap(void*, char*, CTuError&) override { return true; }
};

// Records every successful send (and optionally writes it into an image
// file); every call from failFrom on (1-based, 0 never) fails. Advances the
// checkpoint on each call, as a host's sender may.
class RecordingSender : public REVUSenderInterface {
public:
    // One successful call, with a copy of the bytes, so a test can inspect them after the caller
    // has freed its buffer.
    struct Sent {
        long long length, offset;
        std::vector<unsigned char> bytes;
    };
    std::vector<Sent> sent;
    int calls = 0;
    // The 1-based call number from which every call fails; 0 disables failures. With failFrom 2,
    // the first call is recorded, and the second call and any retry return EIO.
    int failFrom = 0;
    // When it is not negative, each recorded extent is also written at its offset into this file.
    // SentCasingIsAValidGptDisk uses this to assemble a disk image.
    int imageFd = -1;
    // Set once any checkpoint pointer arrives without int alignment; the tests assert that it
    // stays false.
    bool misaligned = false;

    CTuError SendExtent(long long length, long long offset, const void* data, int* checkpoint,
                        bool) override {
        // The checkpoint is incremented before the failure check, so refused calls advance it too.
        // Only a call that does not fail reaches sent. An image write that falls short fails the
        // call after the extent has been recorded.
        ++calls;
        if (reinterpret_cast<uintptr_t>(checkpoint) % alignof(int) != 0) misaligned = true;
        ++*checkpoint;
        if (failFrom && calls >= failFrom) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "filer write refused");
        const unsigned char* b = static_cast<const unsigned char*>(data);
        sent.push_back({length, offset, std::vector<unsigned char>(b, b + length)});
        if (imageFd >= 0 && pwrite(imageFd, data, static_cast<size_t>(length), offset) != length)
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "image write failed");
        return CTuError();
    }
};

// A snapshot reader that offers what the test tells it to.
class FakeSnapReader : public REVUSnapReader {
public:
    // The base constructor gets kSnap, "vol", 65536 and 77. Any error it reports lands in err,
    // which SetUp asserts is clear.
    explicit FakeSnapReader(CTuError& err) : REVUSnapReader(kSnap, "vol", 65536, err, 77) {}

    // The raw value getDiskType reports. The tests use 0 for MBR, 1 (the default) for GPT, and 2,
    // 3, -1 and 255 for types the casing must skip.
    int type = 1;
    bool typeFails = false;
    // MBR
    std::vector<char> mbr;
    // -2 means report mbr.size(). Any other value is reported as the length whatever the buffer
    // holds, so a test can pair a buffer with a length that does not match it.
    int mbrLength = -2;  // -2: mbr.size()
    bool mbrFails = false;
    bool mbrNullData = false;
    // The buffer last handed to the caller, null when none was. MbrCases uses it to decide whether
    // a delete[] must be seen.
    char* mbrHandedOut = nullptr;
    // GPT
    unsigned long labelBlocks = 0;  // 0: no label
    unsigned int labelBlockSize = 512;
    bool labelFails = false;
    // The slot for an extra "Linux Swap" partition spanning 200 to 300; -1 adds none.
    int extraSlot = -1;  // a second partition in this slot
    EFI::YM_Header* labelHandedOut = nullptr;
    int mbrCalls = 0, gptCalls = 0;
    unsigned long long sizeSeen = 0;

    CTuError readExtent(long long, void*, bool*) override { return CTuError(); }

    CTuError getDiskType(YM_DiskType& t) override {
        // When typeFails is set, t is left unwritten and ENODEV is returned. The casing is
        // expected to log this and fall back to GPT.
        if (typeFails) return FXErrorUtil::ErrorErrNo(FX_HERE, ENODEV, "no partition table");
        // Copied in as raw bytes: values outside the enumeration are what
        // the casing must cope with, and cannot be made with a cast.
        static_assert(sizeof t == sizeof type, "YM_DiskType is int-sized");
        std::memcpy(&t, &type, sizeof t);
        return CTuError();
    }
    CTuError getDiskSignature(char*& data, int& length, unsigned long long volumeSize) override {
        ++mbrCalls;
        sizeSeen = volumeSize;
        // An empty mbr leaves data as the caller passed it in. The length is still reported as 0
        // from the empty vector unless mbrLength overrides it.
        if (!mbr.empty()) {
            data = new char[mbr.size()];
            std::memcpy(data, mbr.data(), mbr.size());
        }
        length = mbrLength == -2 ? static_cast<int>(mbr.size()) : mbrLength;
        // The buffer is freed before it is watched. mbrNullData thus models a callee that reports
        // a length but hands back no data, and nothing is left to count.
        if (mbrNullData) {
            delete[] data;
            data = nullptr;
        }
        mbrHandedOut = data;
        // The buffer is watched even on the failing path, so a test can check that the caller
        // releases a buffer it received along with an error.
        Watch(data);
        if (mbrFails) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "cannot read sector 0");
        return CTuError();
    }
    CTuError getDiskSignature(EFI::YM_Header*& label, unsigned long long volumeSize) override {
        ++gptCalls;
        sizeSeen = volumeSize;
        if (labelBlocks) {
            // The label is allocated with scalar new, so the caller is expected to release it with
            // plain delete; the tests check g_watchedDeletes for it.
            label = new EFI::YM_Header(labelBlocks, labelBlockSize);
            if (extraSlot >= 0) {
                char type[] = "Linux Swap";
                unsigned short name[] = {'s', 'w', 0};
                // AddEFIPartition must return 0. The slot comes from the test, and the range is
                // fixed at 200 to 300.
                EXPECT_EQ(label->AddEFIPartition(extraSlot, type, 200, 300, 0, name), 0u);
            }
        }
        labelHandedOut = label;
        // The label is handed out and watched before labelFails returns an error, so the tests can
        // see the caller release it on the error path too.
        Watch(label);
        if (labelFails) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "cannot read the label");
        return CTuError();
    }
};

class DiskCasingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These values surface later. Log lines carry job 4242, messages name /dev/fake-snap, and
        // each send raises the checkpoint from 7 by one.
        reader = new CasingReader();
        reader->setJobId(4242);
        reader->setSnapshot("snap-1", kSnap);
        reader->setInitCheckPoint(7);
        sender = new RecordingSender();
        reader->sender = sender;
        snap = new FakeSnapReader(snapErr);
        ASSERT_FALSE(snapErr.IsError());
    }
    void TearDown() override {
        // The sender is cleared before the reader is deleted, so the reader cannot reach a sender
        // the fixture is about to free. The row loops call TearDown and then SetUp to get a fresh
        // fixture for each row.
        reader->sender = nullptr;  // owned here, not by the reader
        delete sender;
        delete reader;
        delete snap;
        // Disarms the watch, so a pointer watched in one row is not counted while the next row
        // tears down.
        Watch(nullptr);
    }
    CTuError Run(unsigned long long volumeSize = 1ULL << 30) {
        // A sentinel: a call that returned without setting casing would leave 999, while every
        // test expects either 0 or the size of the front.
        casing = 999;  // must be reset by the call
        // Swallows whatever the call prints to stdout; the captured text is discarded.
        testing::internal::CaptureStdout();  // sendExtent's restart-point lines
        CTuError err = reader->sendDiskCasing(snap, casing, volumeSize);
        testing::internal::GetCapturedStdout();
        return err;
    }
    // Lines logged at level -1.
    int FailureLines(const LogCapture& cap) const {
        int n = 0;
        for (const auto& l : cap.lines()) n += l.level == -1;
        return n;
    }

    TempHome home;
    CasingReader* reader = nullptr;
    RecordingSender* sender = nullptr;
    CTuError snapErr;
    FakeSnapReader* snap = nullptr;
    // The out-parameter of sendDiskCasing. It is 512 after an MBR send, 32768 after the 1 GiB GPT
    // label, and 0 on failure or when nothing is sent.
    unsigned long casing = 0;
};

}  // namespace

// With no snap reader, the call fails at once with errno -1. It logs at level -1, resets casing
// from 5 to 0 and never reaches the sender.
TEST_F(DiskCasingTest, NullReader) {
    LogCapture cap;
    casing = 5;
    CTuError err = reader->sendDiskCasing(nullptr, casing, 0);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), -1);
    EXPECT_EQ(err.Message(), "REVUVolumeReader::sendDiskCasing :- snap reader object is null");
    EXPECT_EQ(cap.LevelOf(" Passed snap reader object is NULL "), -1);
    EXPECT_EQ(casing, 0u);
    EXPECT_EQ(sender->calls, 0);
}

TEST_F(DiskCasingTest, FailedTypeFallsBackToGptAndLinuxOffersNoLabel) {
    snap->typeFails = true;
    LogCapture cap;
    // A failed type query is treated as GPT. The reader hands out no label, so nothing is sent and
    // casing stays 0. The call still succeeds, and the volume size reaches getDiskSignature
    // unchanged.
    CTuError err = Run(123456789);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(casing, 0u);
    EXPECT_EQ(sender->calls, 0);
    EXPECT_EQ(snap->gptCalls, 1);
    EXPECT_EQ(snap->mbrCalls, 0);
    EXPECT_EQ(snap->sizeSeen, 123456789u);
    // There is exactly one failure line, the fallback notice. It must begin with the fixed prefix,
    // quote the callee's message and end with ']'.
    ASSERT_EQ(FailureLines(cap), 1);
    bool found = false;
    for (const auto& l : cap.lines())
        if (l.level == -1) {
            found = l.text.rfind(" Failed to get disk type , lets make it GPT [Error:", 0) == 0 &&
                    l.text.find("no partition table") != std::string::npos && l.text.back() == ']';
            EXPECT_EQ(l.jobId, 4242u);
            EXPECT_EQ(l.label, "REVUVolumeReader::sendDiskCasing");
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(cap.LevelOf("Did not get disk signature.Platform could be linux."), 2);
}

TEST_F(DiskCasingTest, OtherDiskTypesSendNothing) {
    // None of these types reaches either getDiskSignature overload, sends anything or logs a
    // single line.
    for (int type : {2, 3, -1, 255}) {
        SCOPED_TRACE(type);
        snap->type = type;
        LogCapture cap;
        CTuError err = Run();
        EXPECT_FALSE(err.IsError());
        EXPECT_EQ(casing, 0u);
        EXPECT_EQ(sender->calls, 0);
        EXPECT_EQ(snap->mbrCalls + snap->gptCalls, 0);
        EXPECT_TRUE(cap.lines().empty());
    }
}

TEST_F(DiskCasingTest, MbrCases) {
    // The pattern i*7+3, truncated to char, makes the sector's bytes recognizable in what was
    // sent.
    std::vector<char> sector(512);
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<char>(i * 7 + 3);
    // A length of -2 means data.size(), and sends counts the recorded extents. message is only a
    // prefix, because the error text goes on to quote the callee's own error.
    struct Row {
        const char* what;
        std::vector<char> data;
        int length;  // -2: size of data
        bool nullData, getFails;
        int failFrom;
        bool ok;
        unsigned long casing;
        int sends;
        const char* message;  // prefix of the error's newest frame
    } rows[] = {
        {"no signature", {}, -2, false, false, 0, true, 0, 0, nullptr},
        {"zero length with a buffer", sector, 0, false, false, 0, true, 0, 0, nullptr},
        {"512 bytes", sector, -2, false, false, 0, true, 512, 1, nullptr},
        {"signature unreadable", sector, -2, false, true, 0, false, 0, 0,
         "Couldn't get the disk signature for snap device /dev/fake-snap, error ["},
        {"send fails", sector, -2, false, false, 1, false, 0, 0,
         "Couldn't send the disk signature for snap device /dev/fake-snap, error ["},
        {"negative length", sector, -5, false, false, 0, false, 0, 0,
         "Disk signature of snap device /dev/fake-snap is unusable (length -5)"},
        {"length without data", {}, 512, true, false, 0, false, 0, 0,
         "Disk signature of snap device /dev/fake-snap is unusable (length 512)"},
    };
    // Each row starts from a fresh fixture, and type 0 selects the MBR path. A zero length with a
    // buffer succeeds without a send. A negative length, or a length without data, fails before
    // any send.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        snap->type = 0;
        snap->mbr = r.data;
        snap->mbrLength = r.length;
        snap->mbrNullData = r.nullData;
        snap->mbrFails = r.getFails;
        sender->failFrom = r.failFrom;
        LogCapture cap;
        CTuError err = Run(1ULL << 30);
        EXPECT_EQ(!err.IsError(), r.ok) << err.AsString();
        EXPECT_EQ(casing, r.casing);
        EXPECT_EQ(static_cast<int>(sender->sent.size()), r.sends);
        EXPECT_EQ(snap->mbrCalls, 1);
        EXPECT_EQ(snap->gptCalls, 0);
        EXPECT_EQ(snap->sizeSeen, 1ULL << 30);
        if (r.message) {
            EXPECT_EQ(err.Message().rfind(r.message, 0), 0u) << err.Message();
        }
        if (r.getFails || r.failFrom) {
            EXPECT_EQ(err.ErrNo(), EIO);  // the callee's number is kept
        }
        // The single send is the whole sector at offset 0, byte for byte.
        if (r.sends == 1) {
            EXPECT_EQ(sender->sent[0].length, 512);
            EXPECT_EQ(sender->sent[0].offset, 0);
            EXPECT_EQ(std::vector<char>(sender->sent[0].bytes.begin(), sender->sent[0].bytes.end()), r.data);
        }
        // The "will send" line is logged whenever the signature was read, including rows that fail
        // afterwards.
        if (!r.getFails) {
            EXPECT_EQ(cap.LevelOf("Will send the disk header now for MBR"), 2);
        }
        // Whatever the path, a buffer handed out was released with delete[].
        if (snap->mbrHandedOut) {
            EXPECT_EQ(g_watchedArrayDeletes, 1);
            EXPECT_EQ(g_watchedDeletes, 0);
        }
    }
}

TEST_F(DiskCasingTest, MbrSendAdvancesTheCheckpoint) {
    snap->type = 0;
    snap->mbr.assign(512, 'm');
    ASSERT_FALSE(Run().IsError());
    EXPECT_EQ(sender->calls, 1);
    EXPECT_FALSE(sender->misaligned);
    // The checkpoint starts at 7 from SetUp, and one send leaves the reader's checkpoint at 8. So
    // the checkpoint the sender advanced is the reader's own.
    EXPECT_EQ(reader->initCheckPoint, 8);
}

TEST_F(DiskCasingTest, GptLabelForOneGiB) {
    // 2097152 blocks of 512 bytes is 1 GiB (1073741824 bytes).
    snap->labelBlocks = 2097152;
    LogCapture cap;
    CTuError err = Run();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // The front covers 64 sectors, 64 × 512 = 32768 bytes, but only its first 4096 bytes are sent.
    EXPECT_EQ(casing, 32768u);
    ASSERT_EQ(sender->sent.size(), 3u);
    EXPECT_EQ(sender->sent[0].length, 4096);
    EXPECT_EQ(sender->sent[0].offset, 0);
    EXPECT_EQ(sender->sent[1].length, 4096);
    // The disk ends at 1074790400 = 2099200 × 512, which is the label plus 2048 sectors. The
    // backup header piece is the last 4096 bytes, at 1074786304. The backup entries piece starts
    // 16384 bytes earlier, at 1074769920.
    EXPECT_EQ(sender->sent[1].offset, 1074769920LL);
    EXPECT_EQ(sender->sent[2].length, 4096);
    EXPECT_EQ(sender->sent[2].offset, 1074786304LL);
    EXPECT_EQ(sender->sent[2].offset + sender->sent[2].length, 1074790400LL);  // the end of the disk
    EXPECT_EQ(g_watchedDeletes, 1);  // the label
    EXPECT_FALSE(sender->misaligned);
    // Three sends starting from checkpoint 7 give 10.
    EXPECT_EQ(reader->initCheckPoint, 10);

    // Front layout: sector 0 holds the protective MBR. Bytes 512 to 604 hold the 92-byte header,
    // and the rest of that sector is zero. Bytes 1024 to 1536 hold one block of four 128-byte
    // entries. The remaining 2560 bytes up to 4096 are zero.
    const auto& front = sender->sent[0].bytes;
    EXPECT_EQ(front[450], 0xEE);
    EXPECT_EQ(front[510], 0x55);
    EXPECT_EQ(front[511], 0xAA);
    EXPECT_EQ(std::string(front.begin() + 512, front.begin() + 520), "EFI PART");
    EXPECT_EQ(std::vector<unsigned char>(front.begin() + 512 + 92, front.begin() + 1024),
              std::vector<unsigned char>(512 - 92, 0));
    guid linux;
    ASSERT_TRUE(get_guid_for_partition_type("Linux File System", linux));
    // Slot 2 is the third entry of the block after the header.
    EXPECT_EQ(std::memcmp(front.data() + 1024 + 256, &linux, 16), 0);
    EXPECT_EQ(std::vector<unsigned char>(front.begin() + 1536, front.end()), std::vector<unsigned char>(2560, 0));
    const auto& tailHeader = sender->sent[2].bytes;
    // The tail piece's header sits in its last sector, at 4096 - 512 = 3584.
    EXPECT_EQ(std::string(tailHeader.begin() + 3584, tailHeader.begin() + 3592), "EFI PART");

    EXPECT_EQ(cap.LevelOf("Got Disk sign ,will send the disk header"), 2);
    EXPECT_EQ(cap.LevelOf("Sent PMBR+GPT PHeader + primary part Entries at offset 0 , size 4096"), 2);
    EXPECT_EQ(cap.LevelOf("Sending backup part entries at 1074769920,length = 4096"), 0);
    EXPECT_EQ(cap.LevelOf("Sending backup Header at offset 1074786304,length = 4096"), 0);
    // The backup entries are logged before the backup header, matching the order of the sends.
    EXPECT_LT(cap.IndexOf("Sending backup part entries at 1074769920,length = 4096"),
              cap.IndexOf("Sending backup Header at offset 1074786304,length = 4096"));
    EXPECT_EQ(FailureLines(cap), 0);
}

TEST_F(DiskCasingTest, GptSendFailures) {
    struct Row {
        // failFrom 1, 2 and 3 fail the front, the backup entries and the backup header in turn.
        // failFrom - 1 pieces land first, and the call count is failFrom + 1 because of the retry.
        // The logged line names the length and offset of the failing piece.
        int failFrom;  // sender call; sendExtent retries once
        size_t sentBefore;
        const char* logged;
    } rows[] = {
        {1, 0, "Disk sign length = 4096 ,offset 0"},
        {2, 1, "Disk sign length = 4096 ,offset 1074769920"},
        {3, 2, "Disk sign length = 4096 ,offset 1074786304"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failFrom);
        TearDown();
        SetUp();
        snap->labelBlocks = 2097152;
        sender->failFrom = r.failFrom;
        LogCapture cap;
        CTuError err = Run();
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(err.ErrNo(), EIO);
        EXPECT_EQ(err.Message().rfind("Couldn't send the disk signature for snap device /dev/fake-snap, error [", 0),
                  0u)
            << err.Message();
        EXPECT_NE(err.Message().find("filer write refused"), std::string::npos);
        EXPECT_EQ(casing, 0u);
        EXPECT_EQ(sender->sent.size(), r.sentBefore);  // what went stays sent
        EXPECT_EQ(sender->calls, r.failFrom + 1);       // the one retry
        EXPECT_EQ(cap.LevelOf(r.logged), -1);
        EXPECT_EQ(g_watchedDeletes, 1);  // the label, on this path too
    }
}

TEST_F(DiskCasingTest, GptLabelErrorStillDeletesTheLabel) {
    // Even when getDiskSignature fails after handing out a label, the caller deletes it with
    // scalar delete and sends nothing.
    snap->labelBlocks = 1000;
    snap->labelFails = true;
    CTuError err = Run();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), EIO);
    EXPECT_EQ(err.Message().rfind("Couldn't get the disk signature for snap device /dev/fake-snap, error [", 0), 0u);
    EXPECT_NE(err.Message().find("cannot read the label"), std::string::npos);
    EXPECT_EQ(casing, 0u);
    EXPECT_EQ(sender->calls, 0);
    EXPECT_EQ(g_watchedDeletes, 1);
}

TEST_F(DiskCasingTest, LabelsThatCannotBeSentAsIsAreRefused) {
    // 262144 × 4096 bytes is 1 GiB again, but only a 512-byte block size can be sent. Block size 0
    // leaves the label reporting status 4. Slot 9 lies past slots 0 to 3, the four entries of the
    // single 512-byte entries block that is sent.
    struct Row {
        const char* what;
        unsigned long blocks;
        unsigned int blockSize;
        int extraSlot;
        const char* message;
    } rows[] = {
        {"4096-byte blocks", 262144, 4096, -1,
         "GPT label of snap device /dev/fake-snap cannot be sent (status 0, block size 4096, need block size 512)"},
        {"refused block size", 1000, 0, -1,
         "GPT label of snap device /dev/fake-snap cannot be sent (status 4, block size 0, need block size 512)"},
        {"partition beyond slot 3", 1000, 512, 9,
         "GPT label of snap device /dev/fake-snap has a partition in slot 9, beyond slot 3"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        snap->labelBlocks = r.blocks;
        snap->labelBlockSize = r.blockSize;
        snap->extraSlot = r.extraSlot;
        LogCapture cap;
        CTuError err = Run();
        ASSERT_TRUE(err.IsError());
        // Each refusal carries errno -1 and logs the same text at level -1. The label is still
        // deleted, and nothing is sent.
        EXPECT_EQ(err.ErrNo(), -1);
        EXPECT_EQ(err.Message(), r.message);
        EXPECT_EQ(cap.LevelOf(r.message), -1);
        EXPECT_EQ(casing, 0u);
        EXPECT_EQ(sender->calls, 0);
        EXPECT_EQ(g_watchedDeletes, 1);
    }
}

TEST_F(DiskCasingTest, PartitionInSlotThreeIsSent) {
    // Slot 3 is the last slot that fits. Its entry is 3 × 128 bytes into the front's entries block
    // at 1024, and at 3584 + 3 × 128 in the backup entries piece.
    snap->labelBlocks = 1000;
    snap->extraSlot = 3;
    ASSERT_FALSE(Run().IsError());
    ASSERT_EQ(sender->sent.size(), 3u);
    guid swap;
    ASSERT_TRUE(get_guid_for_partition_type("Linux Swap", swap));
    EXPECT_EQ(std::memcmp(sender->sent[0].bytes.data() + 1024 + 3 * 128, &swap, 16), 0);
    EXPECT_EQ(std::memcmp(sender->sent[1].bytes.data() + 3584 + 3 * 128, &swap, 16), 0);
}

// The front and tail pieces, written where they were sent into a sparse
// file of the whole disk (T x 512 bytes), make a disk that the tools take.
TEST_F(DiskCasingTest, SentCasingIsAValidGptDisk) {
    // The test runs whichever of the two tools is installed and skips only when neither is.
    const bool sgdisk = HaveProgram("sgdisk"), sfdisk = HaveProgram("sfdisk");
    if (!sgdisk && !sfdisk) GTEST_SKIP() << "neither sgdisk (gdisk) nor sfdisk (fdisk) is installed";
    TempDir dir;
    const std::string img = dir / "lun.img";
    // 2099200 sectors: the 2097152-sector label plus 2048. The tail pieces therefore end exactly
    // at the file's end, 1074790400 bytes, and ftruncate leaves the rest of the file sparse.
    const long long diskBytes = 2099200LL * 512;
    int fd = ::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, diskBytes), 0);
    snap->labelBlocks = 2097152;
    // With imageFd set, each recorded extent is also written into the image at its offset.
    sender->imageFd = fd;
    CTuError err = Run();
    ::close(fd);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_EQ(casing, 32768u);

    if (sgdisk) {
        std::string out;
        // sgdisk -v checks the image, and both a zero exit status and its "No problems found."
        // line are required.
        FILE* p = popen(("sgdisk -v '" + img + "' 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << out;
        EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
    }
    if (sfdisk) {
        std::string out;
        FILE* p = popen(("sfdisk --dump '" + img + "' 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // sfdisk's exit status is not checked. Its dump must report a GPT label and contain no
        // "corrupt".
        pclose(p);
        EXPECT_NE(out.find("label: gpt\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
        // Exactly one partition, at sector 64 = byte 32768, N sectors long.
        // Partition lines start with the image path and the partition number.
        size_t lines = 0;
        // An occurrence counts only when a digit follows the path, so mentions of the bare path
        // are skipped. The bounds check keeps out[at + img.size()] inside the string.
        for (size_t at = out.find(img); at != std::string::npos; at = out.find(img, at + 1))
            if (at + img.size() < out.size() && std::isdigit(static_cast<unsigned char>(out[at + img.size()])))
                ++lines;
        EXPECT_EQ(lines, 1u) << out;
        // Partition 3 is slot 2 counted from 1. Its start of 64 sectors is casing 32768 / 512, and
        // its size is the label's 2097152 blocks.
        EXPECT_NE(out.find(img + "3 : start=          64, size=     2097152, "
                                 "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                  std::string::npos)
            << out;
    }
}
