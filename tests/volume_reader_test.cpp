// The volume reader object: defaults, setters, the readiness check (order
// and each condition), isPow2, ownership, and the base device operation.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "revu/REVUVolumeReader.h"
#include "support/TestHome.h"

// Records whether one watched pointer goes through operator delete, so the
// test can see the destructor release the settings object (which has no
// virtual destructor to count with).
namespace {
// The one pointer whose release Release counts; null watches nothing.
std::atomic<void*> g_watched{nullptr};
std::atomic<int> g_watchedDeletes{0};
}  // namespace

// Replaces global new so that every delete goes through Release; a zero-byte request asks malloc
// for 1 so a usable pointer comes back, and a failed allocation throws bad_alloc as operator new
// must.
void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
// Counts a release of the watched pointer, then frees it, since memory comes from malloc.
static void Release(void* p) {
    if (p && p == g_watched.load()) ++g_watchedDeletes;
    std::free(p);
}
// Both the unsized and the sized form route through Release, so the count holds whichever form the
// compiler picks.
void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }

namespace {

// The platform's client name comes from REVU_CLIENT_NAME in tests; an empty
// value means there is none.
class ScopedClientName {
public:
    // Saves any earlier value so the destructor can put the environment back as it was.
    explicit ScopedClientName(const char* value) {
        const char* old = std::getenv("REVU_CLIENT_NAME");
        had_ = old != nullptr;
        if (old) saved_ = old;
        setenv("REVU_CLIENT_NAME", value, 1);
    }
    ~ScopedClientName() {
        if (had_)
            setenv("REVU_CLIENT_NAME", saved_.c_str(), 1);
        else
            unsetenv("REVU_CLIENT_NAME");
    }

private:
    bool had_ = false;
    std::string saved_;
};

// Gives the three bitmap virtuals inert bodies so the base class can be created and its own logic
// tested; getDeviceSizeBlockSize is left to the base.
class TestReader : public REVUVolumeReader {
public:
    void* getBitmap(long long& count, CTuError&) override {
        count = 0;
        return nullptr;
    }
    bool testBitmap(long long, void*, CTuError&) override { return true; }
    bool DumpBitmap(void*, char*, CTuError&) override { return true; }
};

// Counts destructor calls in a static, so a test can see whether the reader deleted its sender.
class CountingSender : public REVUSenderInterface {
public:
    static int destroyed;
    CTuError SendExtent(long long, long long, const void*, int*, bool) override { return CTuError(); }
    ~CountingSender() override { ++destroyed; }
};
int CountingSender::destroyed = 0;

// Sets everything the readiness check asks for.
void Configure(REVUVolumeReader& r, CountingSender* sender) {
    // Every value here passes its readiness check; the sender argument may be null, as
    // EachReadinessConditionOnItsOwn passes, which assigns a stack sender afterwards.
    r.clientName = "client1";
    r.setInitCheckPoint(0);
    r.sender = sender;
    r.setVolumeID("vol-1");
    r.setSnapshot("snap-1", "/dev/snap1");
    r.destFiler = "filer1";
    // Non-zero values, since zero counts as unset for app type, copy id and app id.
    r.setAppTypeId(29);
    r.setArchGroupCopyId(3);
    r.setAppId(17);
    r.setSourceVolumeMountPath("/mnt/data");
}

void ExpectNotReady(REVUVolumeReader& r, const std::string& message) {
    // A not-ready reader gives EINVAL with exactly one message, the first failing check.
    CTuError err = r.AreWeReadyToSync();
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), EINVAL) << err.AsString();
    EXPECT_EQ(err.Message(), message);
}

}  // namespace

TEST(VolumeReader, FreshReaderHasTheDocumentedDefaults) {
    // The reader takes its clientName from REVU_CLIENT_NAME when it is constructed, as the
    // clientName check below shows.
    ScopedClientName client("client-x");
    TestReader r;
    EXPECT_EQ(r.sender, nullptr);
    // -1 marks the numbers as unset; the readiness check accepts a volume or snapshot number of 0
    // or more in place of the ID or snapshot strings.
    EXPECT_EQ(r.sourceVolumeNumber, -1);
    EXPECT_EQ(r.snapshotNumber, -1);
    EXPECT_EQ(r.snapshotId, "");
    EXPECT_EQ(r.initCheckPoint, -1);
    EXPECT_FALSE(r.forceFull);
    EXPECT_FALSE(r.noDataTransfer);
    EXPECT_EQ(r.destFiler, "");
    EXPECT_EQ(r.destQtree, "");
    EXPECT_EQ(r.clientSourcePath, "");
    EXPECT_EQ(r.clientName, "client-x");
    EXPECT_EQ(r.settings, nullptr);
    EXPECT_EQ(r.archGroupCopyId, 0u);
    EXPECT_EQ(r.appTypeId, 0u);
    EXPECT_EQ(r.appId, 0u);
    EXPECT_EQ(r.clientId, 0u);
    EXPECT_EQ(r.appGUID, "");
    EXPECT_EQ(r.lastCheckpointClock, 0);
    EXPECT_EQ(r.snapshotPath, "");
    EXPECT_EQ(r.extentSize, 65536u);
    EXPECT_EQ(r.jobId, 0u);
    EXPECT_EQ(r.sourceVolumeMountPath, "");
    EXPECT_EQ(r.volumeID, "");
    EXPECT_EQ(r.volGUIDForClust, "");
    EXPECT_EQ(r.dbFilePath, "");
    // Hosts reach the fields at fixed offsets: one-byte packing.
    EXPECT_EQ(alignof(REVUVolumeReader), 1u);
}

TEST(VolumeReader, SettersSetTheirFields) {
    ScopedClientName client("c");
    TestReader r;
    r.setInitCheckPoint(12);
    r.setVolumeID("v");
    r.setSnapshot("sid", "/snap");
    r.forceFullTransfer();
    r.setNoDataTransfer();
    r.setJobId(99);
    // 1 << 40 shows appTypeId holds values beyond 32 bits.
    r.setAppTypeId(1ULL << 40);
    r.setClientId(7);
    r.setAppId(8);
    r.setAppGUID("guid");
    r.setArchGroupCopyId(9);
    r.setSourceVolumeMountPath("/m");
    r.SetVolGUIDForClust("cg");
    r.setDbFilePath("/db");
    EXPECT_EQ(r.initCheckPoint, 12);
    EXPECT_EQ(r.volumeID, "v");
    EXPECT_EQ(r.snapshotId, "sid");
    EXPECT_EQ(r.snapshotPath, "/snap");
    EXPECT_TRUE(r.forceFull);
    EXPECT_TRUE(r.getForceFullTransfer());
    EXPECT_TRUE(r.noDataTransfer);
    EXPECT_EQ(r.jobId, 99u);
    EXPECT_EQ(r.appTypeId, 1ULL << 40);
    EXPECT_EQ(r.clientId, 7u);
    EXPECT_EQ(r.appId, 8u);
    EXPECT_EQ(r.appGUID, "guid");
    EXPECT_EQ(r.archGroupCopyId, 9u);
    EXPECT_EQ(r.sourceVolumeMountPath, "/m");
    EXPECT_EQ(r.volGUIDForClust, "cg");
    EXPECT_EQ(r.dbFilePath, "/db");
}

// With a client name from the platform, the first check passes and the checkpoint is the first
// thing missing.
TEST(VolumeReader, FreshReaderNeedsItsCheckpointOnceAClientNameExists) {
    ScopedClientName client("client-x");
    TestReader r;
    ExpectNotReady(r, "Initial checkpoint number hasn't been set yet.");
}

TEST(VolumeReader, FreshReaderNeedsAClientNameWhenThePlatformHasNone) {
    ScopedClientName client("");
    TestReader r;
    EXPECT_EQ(r.clientName, "");
    ExpectNotReady(r, "Client name hasn't been set yet.");
}

TEST(VolumeReader, ReadinessReportsTheFirstMissingSettingInOrder) {
    ScopedClientName client("");
    // The reader's destructor deletes its sender, so this one is allocated with new and handed
    // over.
    CountingSender* sender = new CountingSender;
    TestReader r;
    r.extentSize = 3;  // so that check 7 has something to report
    // Each row supplies one setting; before it, the check reports its message.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"Client name hasn't been set yet.", [&] { r.clientName = "client1"; }},
        {"Initial checkpoint number hasn't been set yet.", [&] { r.setInitCheckPoint(0); }},
        {"Sender interface hasn't been initialized yet.", [&] { r.sender = sender; }},
        {"Source volume ID hasn't been set yet.", [&] { r.setVolumeID("vol-1"); }},
        {"Source snap info hasn't been set yet.", [&] { r.setSnapshot("", "/dev/snap1"); }},
        {"Destination filer name hasn't been set yet.", [&] { r.destFiler = "filer1"; }},
        {"Extent size must be a power of 2.", [&] { r.extentSize = 4096; }},
        {"AppTypeId has not been set.", [&] { r.setAppTypeId(29); }},
        {"ArchGroupCopyId has not been set.", [&] { r.setArchGroupCopyId(3); }},
        {"AppId has not been set.", [&] { r.setAppGUID("{guid}"); }},
        {"Source volume mount path has not been set.", [&] { r.setSourceVolumeMountPath("/mnt/data"); }},
    };
    // Before each setter runs, the check reports that step's message; once all 11 are supplied the
    // reader is ready.
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("check " + std::to_string(i + 1));
        ExpectNotReady(r, steps[i].first);
        steps[i].second();
    }
    CTuError err = r.AreWeReadyToSync();
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
}

TEST(VolumeReader, EachReadinessConditionOnItsOwn) {
    ScopedClientName client("client1");
    struct Case {
        const char* name;
        std::function<void(REVUVolumeReader&)> change;
        const char* message;  // nullptr: still ready
    };
    // Shows the alternatives each check accepts: a volume number of 0 or more for a missing volume
    // ID; any of snapshot ID, path or a number of 0 or more; a GUID for a zero app id; extent
    // sizes 2 and 2^31 but not 0, 1 or any non-power.
    const std::vector<Case> cases = {
        {"no change", [](REVUVolumeReader&) {}, nullptr},
        {"negative checkpoint", [](REVUVolumeReader& r) { r.setInitCheckPoint(-5); },
         "Initial checkpoint number hasn't been set yet."},
        {"sender null", [](REVUVolumeReader& r) { r.sender = nullptr; },
         "Sender interface hasn't been initialized yet."},
        {"volume number 0, no volume id",
         [](REVUVolumeReader& r) {
             r.volumeID.clear();
             r.sourceVolumeNumber = 0;
         },
         nullptr},
        {"volume number 12, no volume id",
         [](REVUVolumeReader& r) {
             r.volumeID.clear();
             r.sourceVolumeNumber = 12;
         },
         nullptr},
        {"volume number -1, no volume id", [](REVUVolumeReader& r) { r.volumeID.clear(); },
         "Source volume ID hasn't been set yet."},
        {"no snapshot at all",
         [](REVUVolumeReader& r) {
             r.snapshotId.clear();
             r.snapshotPath.clear();
         },
         "Source snap info hasn't been set yet."},
        {"snapshot number only",
         [](REVUVolumeReader& r) {
             r.snapshotId.clear();
             r.snapshotPath.clear();
             r.snapshotNumber = 0;
         },
         nullptr},
        {"snapshot id only", [](REVUVolumeReader& r) { r.snapshotPath.clear(); }, nullptr},
        {"snapshot path only", [](REVUVolumeReader& r) { r.snapshotId.clear(); }, nullptr},
        {"no filer", [](REVUVolumeReader& r) { r.destFiler.clear(); }, "Destination filer name hasn't been set yet."},
        {"extent size 0", [](REVUVolumeReader& r) { r.extentSize = 0; }, "Extent size must be a power of 2."},
        {"extent size 1", [](REVUVolumeReader& r) { r.extentSize = 1; }, "Extent size must be a power of 2."},
        {"extent size 2", [](REVUVolumeReader& r) { r.extentSize = 2; }, nullptr},
        {"extent size 65536", [](REVUVolumeReader& r) { r.extentSize = 65536; }, nullptr},
        {"extent size 65537", [](REVUVolumeReader& r) { r.extentSize = 65537; }, "Extent size must be a power of 2."},
        {"extent size 4097", [](REVUVolumeReader& r) { r.extentSize = 4097; }, "Extent size must be a power of 2."},
        {"extent size 3", [](REVUVolumeReader& r) { r.extentSize = 3; }, "Extent size must be a power of 2."},
        {"extent size 2^31", [](REVUVolumeReader& r) { r.extentSize = 1u << 31; }, nullptr},
        {"extent size all ones", [](REVUVolumeReader& r) { r.extentSize = 0xFFFFFFFFu; },
         "Extent size must be a power of 2."},
        {"no app type", [](REVUVolumeReader& r) { r.setAppTypeId(0); }, "AppTypeId has not been set."},
        {"no copy id", [](REVUVolumeReader& r) { r.setArchGroupCopyId(0); }, "ArchGroupCopyId has not been set."},
        {"no app id, no GUID", [](REVUVolumeReader& r) { r.setAppId(0); }, "AppId has not been set."},
        {"no app id, a GUID",
         [](REVUVolumeReader& r) {
             r.setAppId(0);
             r.setAppGUID("{g}");
         },
         nullptr},
        {"no mount path", [](REVUVolumeReader& r) { r.setSourceVolumeMountPath(""); },
         "Source volume mount path has not been set."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh, fully configured reader per case, so only the case's one change decides the
        // outcome.
        TestReader r;
        Configure(r, nullptr);
        CountingSender sender;
        r.sender = &sender;
        c.change(r);
        if (c.message) {
            ExpectNotReady(r, c.message);
        } else {
            CTuError err = r.AreWeReadyToSync();
            EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        }
        // Cleared so the destructor does not delete the stack-allocated sender.
        r.sender = nullptr;  // the stack sender is not the reader's to delete
    }
}

TEST(VolumeReader, IsPow2) {
    struct Case {
        long long n;
        bool pow2;
    };
    // isPow2 is false for 1 as well as for zero and every negative value, including LLONG_MIN;
    // LLONG_MAX is 2^63 - 1, so it is false too.
    for (const Case& c : {Case{LLONG_MIN, false}, Case{-4, false}, Case{-1, false}, Case{0, false}, Case{1, false},
                          Case{2, true}, Case{3, false}, Case{4, true}, Case{6, false}, Case{4096, true},
                          Case{65536, true}, Case{65537, false}, Case{1LL << 62, true}, Case{(1LL << 62) + 1, false},
                          Case{LLONG_MAX, false}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(isPow2(c.n), c.pow2);
    }
}

TEST(VolumeReader, DestructorDeletesSettingsAndSender) {
    TempHome home;
    ScopedClientName client("client1");
    CountingSender::destroyed = 0;
    g_watchedDeletes = 0;
    {
        TestReader r;
        r.sender = new CountingSender;
        // The settings object is plain-deleted by the reader's destructor, so only the replaced
        // operator delete can observe it.
        r.settings = new REVUUtils(3, 29, 17, "/mnt/data", "vol-1", 5, 0, "");
        g_watched = r.settings;
    }
    // Cleared before later allocations could reuse the address and be counted by mistake.
    g_watched = nullptr;
    EXPECT_EQ(CountingSender::destroyed, 1);
    EXPECT_EQ(g_watchedDeletes.load(), 1);
    // Nothing set: nothing to delete.
    { TestReader r; }
    // A reader with neither a sender nor settings deletes no sender.
    EXPECT_EQ(CountingSender::destroyed, 1);
}

TEST(VolumeReader, BaseDeviceSizeOperationFails) {
    ScopedClientName client("client1");
    TestReader r;
    long long count = 5, size = 6;
    CTuError err;
    // Called as the base class's own version.
    EXPECT_FALSE(r.REVUVolumeReader::getDeviceSizeBlockSize(count, size, err));
    // The base version zeroes both outputs before failing.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.ErrNo(), -1);
    EXPECT_EQ(err.Message(),
              "Calling base class method , this should not be called , please derive this method for your class");
    // The error records exactly one frame, taken in REVUVolumeReader.h.
    ASSERT_EQ(err.Frames().size(), 1u);
    EXPECT_EQ(err.Frames()[0].file, "REVUVolumeReader.h");
    // Through the virtual call too, onto an error that already had a story.
    CTuError earlier = FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "earlier");
    REVUVolumeReader& base = r;
    // TestReader does not override the method, so the virtual call reaches the base, which
    // replaces the errno with -1 and adds a second frame.
    EXPECT_FALSE(base.getDeviceSizeBlockSize(count, size, earlier));
    EXPECT_EQ(earlier.ErrNo(), -1);
    EXPECT_EQ(earlier.Frames().size(), 2u);
}
