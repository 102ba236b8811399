// The host's own logic, without running the program: how a backup decides
// between full, incremental and resumed from what it finds beside the
// destination; the checkpoint-band invariant the resume rule relies on; and
// the parsers of files the host reads (job marker, destination state, seed
// manifest, dirty-extent list), fed hostile input.
//
// The host sources are compiled into this test directly (they are not part
// of the library the tests link).
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "host/DestState.cpp"
#include "host/DirtyList.cpp"
#include "host/HostUtil.cpp"
#include "host/LunHost.cpp"
#include "host/Progress.cpp"
#include "host/Seed.cpp"

namespace {

using namespace host;

// A boot id in the form the marker parser accepts; kOtherBoot differs from it so that the
// planner's boot comparison can be made to fail in the marker cases.
const std::string kBoot = "0c3a6f7e-1111-2222-3333-444455556666";
const std::string kOtherBoot = "9d2b5e8a-aaaa-bbbb-cccc-ddddeeeeffff";
// The source every marker records; the "source changed" case swaps it for another string to show
// that a marker for a different source is never resumed.
const std::string kSource = "file:1:2:3:4.5";
// A 32-hex-digit destination id; kNewId is the id PlanJob is handed, expected in the resulting
// state only when the plan creates a new destination.
const std::string kDestId = "0123456789abcdef0123456789abcdef";
const std::string kNewId = "fedcba9876543210fedcba9876543210";

// Planning input for a destination whose LUN and readable state file both exist, with the state's
// next band given and the marker fields left at their defaults.
PlanInput Existing(long long nextBand) {
    PlanInput in;
    in.jobId = 10;
    in.bootId = kBoot;
    in.source = kSource;
    in.lunExists = true;
    in.stateStatus = FileStatus::kOk;
    in.state.destId = kDestId;
    in.state.nextBand = nextBand;
    return in;
}

// A job marker for kSource with every field the planner compares set explicitly.
JobMarker Marker(unsigned long long job, const std::string& boot, long long band, long long restart, bool full,
                 bool synced) {
    JobMarker m;
    m.jobId = job;
    m.bootId = boot;
    m.band = band;
    m.restartPoint = restart;
    m.full = full;
    m.synced = synced;
    m.source = kSource;
    return m;
}

TEST(HostPlan, Decisions) {
    // Bands are handed out downward: a job given band B leaves B - kBandSize as the next band, so
    // the previous job's band P lies one band above B.
    const long long B = kTopBand - 3 * kBandSize;  // the band the next job gets
    const long long P = B + kBandSize;             // the previous job's band
    struct Case {
        const char* name;
        PlanInput in;
        bool ok, full, resume;
        long long initCheckPoint;
        long long nextBandAfter;
    };
    std::vector<Case> cases;
    {
        PlanInput in;
        in.jobId = 10;
        in.bootId = kBoot;
        in.source = kSource;
        // No LUN and no state: a full copy from the top band, and the state's next band becomes
        // the one just below it.
        cases.push_back({"new destination", in, true, true, false, kTopBand, kTopBand - kBandSize});
    }
    // A plain incremental starts at its band's base B and advances the next band by one band
    // downward.
    cases.push_back({"incremental", Existing(B), true, false, false, B, B - kBandSize});
    {
        PlanInput in = Existing(B);
        in.stateStatus = FileStatus::kAbsent;
        // A LUN whose state file is absent is refused (ok false) rather than overwritten.
        cases.push_back({"foreign lun", in, false, false, false, 0, 0});
    }
    {
        PlanInput in = Existing(B);
        in.stateStatus = FileStatus::kCorrupt;
        // A corrupt state is refused unless --full is given, in which case the plan restarts full
        // from the top band as if the destination were new.
        cases.push_back({"corrupt state", in, false, false, false, 0, 0});
        in.userFull = true;
        cases.push_back({"corrupt state, --full", in, true, true, false, kTopBand, kTopBand - kBandSize});
    }
    {
        PlanInput in = Existing(B);
        in.lunExists = false;
        // The state survives but the LUN is gone: a full copy from the top band.
        cases.push_back({"lun missing", in, true, true, false, kTopBand, kTopBand - kBandSize});
    }
    {
        PlanInput in = Existing(B);
        in.markerStatus = FileStatus::kOk;
        // A marker for this same job at band P with restart point P + 7, written under another
        // boot and never synced; the plan does not resume it but does a full copy in a fresh band
        // B.
        in.marker = Marker(10, kOtherBoot, P, P + 7, false, false);
        cases.push_back({"crash while writing", in, true, true, false, B, B - kBandSize});
        in.marker.synced = true;
        // Synced, the same marker is resumed at P + 7, and the next band stays at B because no new
        // band is consumed.
        cases.push_back({"other boot, synced: resumes", in, true, false, true, P + 7, B});
        in.marker.bootId = kBoot;
        in.marker.synced = false;
        // Under the same boot an unsynced marker is resumed too.
        cases.push_back({"killed: resumes", in, true, false, true, P + 7, B});
        in.userFull = true;
        // --full does not cancel a resume; the resumed job just carries forceFull.
        cases.push_back({"killed, --full: resumes in full", in, true, true, true, P + 7, B});
        in.userFull = false;
        // Any mismatch of source, job id or a restart point of 0 gives a fresh incremental in band
        // B instead of a resume.
        in.source = "file:1:2:3:9.9";
        cases.push_back({"killed, source changed", in, true, false, false, B, B - kBandSize});
        in.source = kSource;
        in.jobId = 11;
        cases.push_back({"killed, another job", in, true, false, false, B, B - kBandSize});
        in.jobId = 10;
        in.marker.restartPoint = 0;
        cases.push_back({"killed before a restart point", in, true, false, false, B, B - kBandSize});
        // A full marker with no restart point means the earlier full never got under way, so job
        // 12 is made full in band B.
        in.marker.full = true;
        in.jobId = 12;
        cases.push_back({"full never under way", in, true, true, false, B, B - kBandSize});
        // Once that full passed a restart point (P + 1), another job sees it as under way and
        // plans an incremental, not a full.
        in.marker.restartPoint = P + 1;
        cases.push_back({"full under way, another job", in, true, false, false, B, B - kBandSize});
    }
    {
        PlanInput in = Existing(B);
        in.markerStatus = FileStatus::kCorrupt;
        // An unreadable marker forces a full copy, but in the next band B, not the top.
        cases.push_back({"corrupt marker", in, true, true, false, B, B - kBandSize});
    }
    {
        // A next band below kLowestBand means the bands are used up: the plan wraps to a full copy
        // from the top band.
        PlanInput in = Existing(kLowestBand - kBandSize);
        cases.push_back({"bands used up", in, true, true, false, kTopBand, kTopBand - kBandSize});
        in = Existing(kLowestBand);
        // kLowestBand itself is still usable for an incremental.
        cases.push_back({"last band", in, true, false, false, kLowestBand, kLowestBand - kBandSize});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobPlan p = PlanJob(c.in, kNewId);
        // p.error is printed on a mismatch; refused plans have nothing further to check.
        ASSERT_EQ(c.ok, p.ok) << p.error;
        if (!p.ok) continue;
        EXPECT_EQ(c.full, p.forceFull);
        EXPECT_EQ(c.resume, p.resume);
        EXPECT_EQ(c.initCheckPoint, p.initCheckPoint);
        EXPECT_EQ(c.nextBandAfter, p.state.nextBand);
        EXPECT_GT(p.initCheckPoint, 102) << "the library would compare everything: no resume possible";
        // The marker written before the job names this job, boot and band.
        EXPECT_EQ(c.in.jobId, p.marker.jobId);
        EXPECT_EQ(kBoot, p.marker.bootId);
        EXPECT_EQ(p.forceFull, p.marker.full);
        EXPECT_FALSE(p.marker.synced);
        // The start point must fall inside the marker's band, [band, band + kBandSize); for the
        // resumes that is band P with start P + 7.
        EXPECT_LE(p.marker.band, p.initCheckPoint);
        EXPECT_LT(p.initCheckPoint, p.marker.band + kBandSize);
        // The marker carries the earlier restart point forward only when resuming; every other
        // plan starts its marker at restart point 0.
        EXPECT_EQ(p.resume ? c.in.marker.restartPoint : 0, p.marker.restartPoint);
        // The destination id is replaced by kNewId only when a new destination is set up.
        if (p.newDestination) {
            EXPECT_EQ(kNewId, p.state.destId);
        }
    }
}

// The property the library's resume rule needs: a fresh job starts below
// every number any earlier job stored, however far those jobs advanced.
TEST(HostPlan, FreshJobsStartBelowEverythingStoredBefore) {
    // A fixed seed so that any failure repeats on every run.
    std::mt19937 rng(99);
    PlanInput in;
    in.jobId = 1;
    in.bootId = kBoot;
    in.source = kSource;
    // LLONG_MAX lets the first job pass the comparison whatever it stores.
    long long lowestStored = LLONG_MAX;
    for (int job = 0; job < 300; ++job) {
        SCOPED_TRACE(job);
        JobPlan p = PlanJob(in, kNewId);
        ASSERT_TRUE(p.ok);
        // The job stores its starting number, then advances at restart
        // points (sometimes past the end of its band, where it stops).
        long long cp = p.initCheckPoint;
        // Every seventh job takes kBandSize + 50 restarts, more than its band holds, so
        // NextRestartPoint is driven into its clamp at the band's end; the others take 0 to 999.
        long long restarts = (job % 7 == 0) ? kBandSize + 50 : static_cast<long long>(rng() % 1000);
        for (long long r = 0; r < restarts; ++r) cp = NextRestartPoint(cp, p.band);
        // Everything this job stores, up to its last restart point, is
        // below everything stored before (a full job rewrites every record).
        if (!p.forceFull) {
            // Full jobs are not compared, since they rewrite every record and nothing earlier
            // survives them.
            EXPECT_LT(cp, lowestStored);
        }
        // A full job resets the floor to its own start; any other job can only lower it.
        lowestStored = p.forceFull ? p.initCheckPoint : std::min<long long>(lowestStored, p.initCheckPoint);
        // However many restarts there are, the point never leaves the job's band.
        EXPECT_LT(cp, p.band + kBandSize);
        // Each plan's state feeds the next job, as the host would find it on disk after that job.
        in.stateStatus = FileStatus::kOk;
        in.lunExists = true;
        in.state = p.state;
        in.jobId++;
    }
}

// Starting at kLowestBand, the first plan is an incremental in the last band, and the state it
// leaves forces the next plan to wrap to a full copy from kTopBand.
TEST(HostPlan, BandsRunOutIntoAFullRestartAtTheTop) {
    PlanInput in = Existing(kLowestBand);
    JobPlan last = PlanJob(in, kNewId);
    ASSERT_TRUE(last.ok);
    EXPECT_FALSE(last.forceFull);
    in.state = last.state;
    JobPlan wrap = PlanJob(in, kNewId);
    ASSERT_TRUE(wrap.ok);
    EXPECT_TRUE(wrap.forceFull);
    EXPECT_EQ(kTopBand, wrap.initCheckPoint);
}

TEST(HostPlan, RestartPointsAdvanceWithinTheBand) {
    const long long B = kTopBand - kBandSize;
    // Inside the band each call adds one, up to B + kBandSize - 1, where it stays; a point below
    // the band's start goes to B + 1.
    EXPECT_EQ(B + 1, NextRestartPoint(B, B));
    EXPECT_EQ(B + 2, NextRestartPoint(B + 1, B));
    EXPECT_EQ(B + kBandSize - 1, NextRestartPoint(B + kBandSize - 2, B));
    EXPECT_EQ(B + kBandSize - 1, NextRestartPoint(B + kBandSize - 1, B));
    EXPECT_EQ(B + 1, NextRestartPoint(B - 5, B));
}

TEST(HostFiles, MarkerAndStateRoundTrip) {
    // A job id above 32 bits, to show the marker keeps it intact.
    JobMarker m = Marker(12345678901ULL, kBoot, kTopBand - 7 * kBandSize, kTopBand - 7 * kBandSize + 42, true, false);
    JobMarker back;
    std::string why;
    ASSERT_TRUE(ParseJobMarker(FormatJobMarker(m), &back, &why)) << why;
    EXPECT_EQ(m.jobId, back.jobId);
    EXPECT_EQ(m.bootId, back.bootId);
    EXPECT_EQ(m.band, back.band);
    EXPECT_EQ(m.restartPoint, back.restartPoint);
    EXPECT_EQ(m.full, back.full);
    EXPECT_EQ(m.synced, back.synced);
    EXPECT_EQ(m.source, back.source);

    DestState s;
    s.destId = kDestId;
    s.nextBand = kTopBand - 3 * kBandSize;
    // The newline would otherwise start a line of its own in the state file; on parsing it comes
    // back as an underscore.
    s.volume = "/dev/vg0/data\nevil=1";
    DestState sb;
    ASSERT_TRUE(ParseDestState(FormatDestState(s), &sb, &why)) << why;
    EXPECT_EQ(s.destId, sb.destId);
    EXPECT_EQ(s.nextBand, sb.nextBand);
    EXPECT_EQ("/dev/vg0/data_evil=1", sb.volume);
}

TEST(HostFiles, CorruptMarkersAndStatesAreRefused) {
    const std::string band = std::to_string(kTopBand - kBandSize);
    // A marker the parser accepts; each case below changes one field of it.
    const std::string good = "format=1\njob_id=5\nboot_id=" + kBoot + "\nband=" + band +
                             "\nrestart_point=0\nfull=0\nsynced=0\nsource=" + kSource + "\n";
    std::string why;
    JobMarker m;
    ASSERT_TRUE(ParseJobMarker(good, &m, &why)) << why;
    struct Case {
        const char* what;
        std::string from, to;
    } cases[] = {
        {"band off its boundary", "band=" + band, "band=" + std::to_string(kTopBand - kBandSize + 1)},
        {"band above the top", "band=" + band, "band=" + std::to_string(kTopBand + kBandSize)},
        {"band below the lowest", "band=" + band, "band=100000"},
        {"negative band", "band=" + band, "band=-" + band},
        {"restart point past the band", "restart_point=0", "restart_point=" + std::to_string(kTopBand + 5)},
        {"restart point at the band's start", "restart_point=0", "restart_point=" + band},
        {"job id 0", "job_id=5", "job_id=0"},
        {"job id junk", "job_id=5", "job_id=5x"},
        {"job id too big", "job_id=5", "job_id=99999999999999999999999"},
        {"flag junk", "full=0", "full=yes"},
        {"boot id junk", "boot_id=" + kBoot, "boot_id=../../etc"},
        {"no source", "source=" + kSource, "source="},
        {"unknown format", "format=1", "format=2"},
        {"junk line", "synced=0\n", "synced=0\n%%%\n"},
        {"nul byte", "synced=0", std::string("synced=0\0", 9)},
    };
    // Each case replaces the first occurrence of from with to; the ASSERT_NE makes sure the
    // substitution really happened, so a case cannot pass on the unchanged good text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = good;
        size_t at = text.find(c.from);
        ASSERT_NE(std::string::npos, at);
        text.replace(at, c.from.size(), c.to);
        EXPECT_FALSE(ParseJobMarker(text, &m, &why));
    }
    DestState s;
    // A non-hex destination id, a next band out of range, a missing next band and empty text are
    // all refused; the last line shows the same keys with valid values are accepted.
    EXPECT_FALSE(ParseDestState("format=1\ndest_id=xyz\nnext_band=" + band + "\n", &s, &why));
    EXPECT_FALSE(ParseDestState("format=1\ndest_id=" + kDestId + "\nnext_band=5\n", &s, &why));
    EXPECT_FALSE(ParseDestState("format=1\ndest_id=" + kDestId + "\n", &s, &why));
    EXPECT_FALSE(ParseDestState("", &s, &why));
    EXPECT_TRUE(ParseDestState("format=1\ndest_id=" + kDestId + "\nnext_band=" + band + "\n", &s, &why)) << why;
}

TEST(HostFiles, DirtyListParser) {
    struct Case {
        const char* what;
        std::string text;
        unsigned long long limit;
        bool ok;
        std::vector<unsigned long> extents;
        // Expected extents come back sorted and without duplicates; beyond counts numbers at or
        // above limit, and repeats counts duplicates.
        unsigned long long beyond, repeats;
    } cases[] = {
        {"plain", "1\n2\n", 10, true, {1, 2}, 0, 0},
        {"order and repeats", "7\n3\n7\n3\n0\n", 10, true, {0, 3, 7}, 0, 2},
        {"comments, blanks, CRLF", "# list\n\n 4 \r\n5 # five\n\t6\n", 10, true, {4, 5, 6}, 0, 0},
        {"no final line end", "9", 10, true, {9}, 0, 0},
        {"beyond the volume", "2\n10\n18446744073709551615\n", 10, true, {2}, 2, 0},
        {"empty", "", 10, true, {}, 0, 0},
        {"volume of no extents", "0\n", 0, true, {}, 1, 0},
        {"sign", "+1\n", 10, false, {}, 0, 0},
        {"negative", "-1\n", 10, false, {}, 0, 0},
        {"hex", "0x10\n", 10, false, {}, 0, 0},
        {"exponent", "1e5\n", 10, false, {}, 0, 0},
        {"two numbers", "1 2\n", 10, false, {}, 0, 0},
        {"overflow", "18446744073709551616\n", 10, false, {}, 0, 0},
        {"long line", std::string(300, '1') + "\n", 10, false, {}, 0, 0},
        {"nul", std::string("1\0\n", 3), 10, false, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DirtyListParser p(c.limit);
        DirtyList out;
        CTuError err = p.Feed(c.text.data(), c.text.size());
        // Finish runs only if Feed succeeded, so a failure from either step is reported.
        if (err.IsSuccess()) err = p.Finish(&out);
        ASSERT_EQ(c.ok, err.IsSuccess()) << err.AsString();
        if (!c.ok) {
            // Every refusal is reported as EINVAL.
            EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL)) << err.AsString();
            continue;
        }
        EXPECT_EQ(c.extents, out.extents);
        EXPECT_EQ(c.beyond, out.beyondVolume);
        EXPECT_EQ(c.repeats, out.repeats);
    }
    // Fed in pieces, the same list.
    DirtyListParser p(100);
    std::string text = "12\n3\n45\n";
    for (char ch : text) ASSERT_TRUE(p.Feed(&ch, 1).IsSuccess());
    DirtyList out;
    ASSERT_TRUE(p.Finish(&out).IsSuccess());
    EXPECT_EQ((std::vector<unsigned long>{3, 12, 45}), out.extents);

    std::string why;
    // The accepted sizes include 3072 and 1 << 40; 0, 512, 1536, 4097 and (1 << 40) + 1024 are
    // refused.
    for (unsigned long long ok : {1024ULL, 4096ULL, 65536ULL, 3072ULL, 1ULL << 40}) EXPECT_TRUE(ValidDriverExtentSize(ok, &why)) << ok;
    for (unsigned long long bad : {0ULL, 512ULL, 1536ULL, 4097ULL, (1ULL << 40) + 1024}) EXPECT_FALSE(ValidDriverExtentSize(bad, &why)) << bad;
}

TEST(HostFiles, ExtentsPastTheLunEnd) {
    std::vector<char> data(8192, 0);
    size_t inside = 0;
    // An 8192-byte buffer at offset 0 of a 65536-byte LUN lies wholly inside it.
    ASSERT_TRUE(ClipToSize(8192, 0, data.data(), 65536, &inside).IsSuccess());
    EXPECT_EQ(8192u, inside);
    // The zero fill of a short last extent may hang over the end.
    ASSERT_TRUE(ClipToSize(8192, 61440, data.data(), 65536, &inside).IsSuccess());
    EXPECT_EQ(4096u, inside);
    ASSERT_TRUE(ClipToSize(8192, 70000, data.data(), 65536, &inside).IsSuccess());
    EXPECT_EQ(0u, inside);
    // Data past the end is not silently dropped.
    data[5000] = 1;
    // A nonzero byte at 5000 lies past the end when the buffer starts at 61440, so it is refused;
    // the same buffer at offset 0 is still accepted.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(ClipToSize(8192, 61440, data.data(), 65536, &inside), EINVAL));
    EXPECT_TRUE(ClipToSize(8192, 0, data.data(), 65536, &inside).IsSuccess());
    // A zero length, a negative offset, an offset whose end would overflow, and a null buffer are
    // all errors.
    EXPECT_TRUE(ClipToSize(0, 0, data.data(), 65536, &inside).IsError());
    EXPECT_TRUE(ClipToSize(8192, -1, data.data(), 65536, &inside).IsError());
    EXPECT_TRUE(ClipToSize(8192, LLONG_MAX - 10, data.data(), 65536, &inside).IsError());
    EXPECT_TRUE(ClipToSize(8192, 0, nullptr, 65536, &inside).IsError());
}

TEST(HostFiles, EntryNames) {
    for (const char* ok : {"lun", "a.b", "lun-2"}) EXPECT_TRUE(SafeEntryName(ok)) << ok;
    // Empty, dot names, anything with a slash, names of 256 characters and names with an embedded
    // NUL are refused.
    for (const char* bad : {"", ".", "..", "a/b", "/lun", "../lun"}) EXPECT_FALSE(SafeEntryName(bad)) << bad;
    EXPECT_FALSE(SafeEntryName(std::string(256, 'x')));
    EXPECT_FALSE(SafeEntryName(std::string("lu\0n", 4)));
}

TEST(HostFiles, SeedManifest) {
    SeedManifest m;
    // Three full 65536-byte pieces plus one of 4096, matching lunSize.
    m.lunSize = 3 * 65536 + 4096;
    m.pieceSize = 65536;
    m.destId = kDestId;
    m.nextBand = kTopBand - kBandSize;
    m.volume = "/vol";
    m.jobId = 9;
    for (int i = 0; i < 4; ++i)
        m.pieces.push_back({"seed@0.000" + std::to_string(i), i < 3 ? 65536ULL : 4096ULL, std::string(40, 'a')});
    SeedManifest back;
    std::string why;
    ASSERT_TRUE(ParseSeedManifest(FormatSeedManifest(m), &back, &why)) << why;
    EXPECT_EQ(m.lunSize, back.lunSize);
    EXPECT_EQ(4u, back.pieces.size());
    EXPECT_EQ("seed@0.0003", back.pieces[3].name);

    std::string good = FormatSeedManifest(m);
    struct Case {
        const char* what;
        std::string from, to;
    } cases[] = {
        {"piece count", "pieces=4", "pieces=5"},
        {"piece count huge", "pieces=4", "pieces=4000000000"},
        {"a name with a slash", "seed@0.0001 ", "../etc/passwd "},
        {"a hidden name", "seed@0.0001 ", ".seed "},
        {"a wrong size", "seed@0.0003 4096", "seed@0.0003 4095"},
        {"a short sha1", std::string(40, 'a') + "\npiece_1", std::string(39, 'a') + "\npiece_1"},
        {"an upper-case sha1", std::string(40, 'a') + "\npiece_1", std::string(40, 'A') + "\npiece_1"},
        {"no lun size", "lun_size=" + std::to_string(m.lunSize), "lun_size=0"},
        {"piece size 0", "piece_size=65536", "piece_size=0"},
        {"next band off", "next_band=" + std::to_string(m.nextBand), "next_band=12345"},
        {"dest id", "dest_id=" + kDestId, "dest_id=nothex"},
    };
    // Each case edits one field of a good manifest: a wrong piece count, a path-like or hidden
    // name, a size that no longer adds up, a short or upper-case sha1, a zero size or a bad band
    // or id must all be refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = good;
        size_t at = text.find(c.from);
        ASSERT_NE(std::string::npos, at);
        text.replace(at, c.from.size(), c.to);
        EXPECT_FALSE(ParseSeedManifest(text, &back, &why));
    }
}

TEST(HostFiles, ApplicationIdPerDestination) {
    // The id depends only on the destination id: the same input gives the same value, different
    // ids differ, and every value lies in 1..INT_MAX.
    unsigned long a = AppIdForDestination(kDestId), b = AppIdForDestination(kNewId);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, AppIdForDestination(kDestId));
    for (unsigned long v : {a, b}) {
        EXPECT_GT(v, 0u);
        EXPECT_LE(v, static_cast<unsigned long>(INT_MAX));
    }
}

TEST(HostFiles, StrictNumbers) {
    unsigned long long u = 0;
    long long s = 0;
    // Both parsers take their type's full range and refuse overflow, empty text, surrounding
    // spaces and doubled signs.
    EXPECT_TRUE(ParseU64("18446744073709551615", &u));
    EXPECT_EQ(ULLONG_MAX, u);
    EXPECT_FALSE(ParseU64("18446744073709551616", &u));
    EXPECT_FALSE(ParseU64("", &u));
    EXPECT_FALSE(ParseU64(" 1", &u));
    EXPECT_FALSE(ParseU64("1 ", &u));
    EXPECT_TRUE(ParseI64("-9223372036854775808", &s));
    EXPECT_EQ(LLONG_MIN, s);
    EXPECT_FALSE(ParseI64("9223372036854775808", &s));
    EXPECT_FALSE(ParseI64("--1", &s));
}

}  // namespace
