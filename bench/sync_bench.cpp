// Transfer throughput against the physical limit, measured in one run on
// the same cached images:
//   - incremental sync of an unchanged, fully used volume vs `openssl sha1`
//     over the same bytes (64 KiB and 4 KiB extents);
//   - full sync into a LUN file vs `openssl sha1` + `cp` run back to back;
//   - a huge sparse ext4 volume holding little data: bytes read per used
//     byte, and the cost of walking an unused extent.
//
// Usage: sync_bench [--quick] [--dir DIR] [--size-mib N] [--sparse-gib N]
// Prints one line per measurement with its ratio to the limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/Registry.h"
#include "platform/YMJobQuery.h"
#include "revu/REVUTransferStats.h"
#include "revu/REVUVolumeReader.h"

namespace {

// Seconds on the steady clock as a double; only the difference between two calls means anything,
// so every timing below subtracts a start value.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs cmd through the shell with std::system and returns its exit status, or -1 when the child
// did not exit normally, as when a signal kills it.
int Shell(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Wall time of one shell command, shell start-up included; a failing command is reported on stderr
// but its time is still returned, so a failed step skews a measurement instead of stopping the
// run.
double TimeShell(const std::string& cmd) {
    double t0 = Now();
    if (Shell(cmd) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    return Now() - t0;
}

// The Linux rchar counter from /proc/self/io counts bytes returned by read-like calls, page-cache
// hits included. Scans key/value pairs to the end of the file; -1 when the file cannot be opened
// or holds no rchar line.
long long ReadChars() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    char key[64];
    long long v = 0, rchar = -1;
    while (std::fscanf(f, "%63s %lld", key, &v) == 2)
        if (std::strcmp(key, "rchar:") == 0) rchar = v;
    std::fclose(f);
    return rchar;
}

// Peak resident set size, in KiB on Linux; it never falls, so a later value minus an earlier one
// shows only growth past the earlier peak.
long long MaxRssKiB() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Discards extents, or writes them into a LUN file.
class BenchSender : public REVUSenderInterface {
public:
    // An empty lun leaves fd_ at -1, and SendExtent then drops every extent. O_CREAT without
    // O_TRUNC keeps old contents, which is why main removes the LUN file before each full sync.
    explicit BenchSender(const std::string& lun) {
        if (!lun.empty()) fd_ = ::open(lun.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    }
    ~BenchSender() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // Each extent is written at its own offset with pwrite, so extents may arrive in any order; a
    // short or failed write becomes an errno error.
    CTuError SendExtent(long long length, long long offset, const void* data, int*, bool) override {
        if (fd_ >= 0 && ::pwrite(fd_, data, static_cast<size_t>(length), offset) != length)
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "LUN write failed");
        return CTuError();
    }

private:
    int fd_ = -1;
};

struct Run {
    double seconds = 0;
    REVUTransferStats stats;
    long long rchar = 0;
    bool ok = false;
};

// One sync of image with fixed job identifiers; the volume, snapshot and mount path all name the
// same file. Only r->sync lies inside the timed and rchar window, and stats are taken even when
// the sync failed. Call SetExtent first to choose the extent size.
Run Sync(const std::string& image, const std::string& lun, bool full) {
    Run run;
    std::unique_ptr<REVUVolumeReader> r(REVUVolumeReader::getVolumeReader(0));
    r->setInitCheckPoint(1);
    r->setVolumeID(image);
    r->setSnapshot("", image);
    r->destFiler = "bench";
    r->setJobId(1);
    r->setAppTypeId(29);
    r->setArchGroupCopyId(1);
    r->setAppId(1);
    r->setSourceVolumeMountPath(image);
    // With full false, the pass relies on the database that an earlier full Sync left under
    // REVU_HOME.
    if (full) r->forceFullTransfer();
    r->sender = new BenchSender(lun);
    long long size = 0;
    long long rc0 = ReadChars();
    double t0 = Now();
    CTuError err = r->sync(&size);
    run.seconds = Now() - t0;
    run.rchar = ReadChars() - rc0;
    run.ok = !err.IsError();
    if (!run.ok) std::fprintf(stderr, "sync failed: %s\n", err.AsString().c_str());
    REVUGetTransferStats(r.get(), &run.stats);
    return run;
}

// Sets the iREVU_BLOCK_SIZE registry value used by the Sync runs that follow; this file uses 65536
// and 4096.
void SetExtent(unsigned size) { RegistrySetInt(kRevuSection, "iREVU_BLOCK_SIZE", size); }

}  // namespace

// Flags apply left to right, so --quick resets sizes set before it: "--size-mib 256 --quick" gives
// 128 MiB, "--quick --size-mib 256" gives 256. Unknown flags and a flag without its value are
// ignored; dataMiB has no flag.
int main(int argc, char** argv) {
    std::string dir = "/var/tmp";
    long long sizeMiB = 2048;
    long long sparseGiB = 1024;
    long long dataMiB = 1024;
    int reps = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            sizeMiB = 128;
            sparseGiB = 16;
            dataMiB = 64;
            reps = 1;
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--size-mib" && i + 1 < argc) {
            sizeMiB = std::atoll(argv[++i]);
        } else if (a == "--sparse-gib" && i + 1 < argc) {
            sparseGiB = std::atoll(argv[++i]);
        }
    }
    std::string work = dir + "/revu-sync-bench";
    // Starts from an empty work directory, so no image, LUN or database is left from an earlier
    // run.
    Shell("rm -rf '" + work + "' && mkdir -p '" + work + "'");
    // With REVU_HOME inside the work directory the database lives under home/revudb, which the rm
    // -f lines below empty to force a fresh one.
    setenv("REVU_HOME", (work + "/home").c_str(), 1);
    EvDebug::SetLevel(0);
    // Job 1 is the id that Sync gives every reader.
    JobStoreSetState(1, kJobRunning);
    std::string image = work + "/full.img";
    std::string lun = work + "/lun";

    std::printf("== fully used %lld MiB volume\n", sizeMiB);
    // sizeMiB << 20 is the byte count: 2048 MiB gives 2147483648 bytes of random data.
    Shell("head -c " + std::to_string(sizeMiB << 20) + " /dev/urandom > '" + image + "'");
    // Reads the image once, so every timed pass, sync and openssl alike, reads from the page
    // cache.
    Shell("cat '" + image + "' > /dev/null");
    double secondsPerUsedExtent = 0;  // 64 KiB incremental, to isolate unused-extent cost below
    for (unsigned extent : {65536u, 4096u}) {
        SetExtent(extent);
        Shell("rm -f '" + work + "'/home/revudb/*");
        Run first = Sync(image, "", true);  // builds the database
        double best = 1e9, sha = 1e9;
        for (int k = 0; k < reps; ++k) {
            sha = std::min(sha, TimeShell("openssl sha1 '" + image + "' > /dev/null"));
            Run inc = Sync(image, "", false);
            // An unchanged volume must send no extents; anything else means the pass did not
            // behave as an incremental one.
            if (!first.ok || !inc.ok || inc.stats.sent != 0) std::fprintf(stderr, "unexpected incremental result\n");
            best = std::min(best, inc.seconds);
        }
        double mb = static_cast<double>(sizeMiB);
        // Time per extent of the best 64 KiB pass: 2048 MiB holds 32768 extents, so a best of 1.0
        // s gives about 30.5 us per used extent.
        if (extent == 65536u) secondsPerUsedExtent = best / static_cast<double>((sizeMiB << 20) / extent);
        // A ratio above 1 means the incremental pass beat sha1 over the same bytes.
        std::printf("incremental unchanged, %5u B extents: %7.0f MiB/s   openssl sha1: %7.0f MiB/s   ratio %.2f\n",
                    extent, mb / best, mb / sha, sha / best);
    }

    // Back to 64 KiB extents, which the used-byte figure below also assumes.
    SetExtent(65536);
    double bestFull = 1e9, bestRef = 1e9;
    for (int k = 0; k < reps; ++k) {
        // Each rep starts with no LUN and no database, so every full sync writes the whole volume.
        Shell("rm -f '" + lun + "' '" + work + "'/home/revudb/*");
        Run full = Sync(image, lun, true);
        bestFull = std::min(bestFull, full.seconds);
        Shell("rm -f '" + lun + "'");
        // The reference reads the image twice and writes it once, one tool after the other.
        double ref = TimeShell("openssl sha1 '" + image + "' > /dev/null && cp '" + image + "' '" + lun + "'");
        bestRef = std::min(bestRef, ref);
    }
    std::printf("full sync into a LUN file:           %7.0f MiB/s   sha1 + cp:    %7.0f MiB/s   ratio %.2f\n",
                sizeMiB / bestFull, sizeMiB / bestRef, bestRef / bestFull);
    Shell("rm -f '" + lun + "' '" + image + "'");

    std::printf("== sparse ext4: %lld GiB holding %lld MiB\n", sparseGiB, dataMiB);
    std::string sparse = work + "/sparse.img";
    // truncate makes a sparse file of sparseGiB GiB; nodiscard keeps mkfs.ext4 from issuing
    // discards over the whole range.
    Shell("truncate -s " + std::to_string(sparseGiB) + "G '" + sparse + "' && mkfs.ext4 -q -F -E nodiscard '" +
          sparse + "'");
    Shell("head -c " + std::to_string(dataMiB << 20) + " /dev/urandom > '" + work + "/data.bin'");
    // debugfs writes the data file into the unmounted image, so only about dataMiB of the volume
    // becomes used.
    Shell("debugfs -w -R 'write " + work + "/data.bin /data.bin' '" + sparse + "' >/dev/null 2>&1");
    Shell("rm -f '" + work + "/data.bin'");
    Shell("rm -f '" + work + "'/home/revudb/*");
    long long rss0 = MaxRssKiB();
    Run sp = Sync(sparse, "", true);
    // Used extents times 64 KiB, the extent size still in effect from above.
    long long usedBytes = sp.stats.used * 65536;
    // A ratio near 1 means the full sync read little beyond the used bytes; a used count of zero
    // prints 0 instead of dividing.
    std::printf("full sync: %.2f s, used extents %lld of %lld, read %.3f x the used bytes (rchar), peak RSS %lld KiB "
                "(before %lld KiB)\n",
                sp.seconds, sp.stats.used, sp.stats.extentCount,
                usedBytes ? static_cast<double>(sp.rchar) / usedBytes : 0.0, MaxRssKiB(), rss0);
    // The cost of an unused extent: an incremental pass over the same
    // volume after its data were freed reads nothing.
    Shell("debugfs -w -R 'rm /data.bin' '" + sparse + "' >/dev/null 2>&1");
    Run empty = Sync(sparse, "", false);
    long long unused = empty.stats.extentCount - empty.stats.used;
    // The share of the pass spent on used extents, estimated at the 64 KiB incremental rate
    // measured above; the remainder divided by the unused count is the cost of walking one unused
    // extent.
    double usedPart = secondsPerUsedExtent * static_cast<double>(empty.stats.used);
    std::printf("walking %lld unused extents: %.1f ns each (incremental pass of %.2f s, less %.2f s for the %lld used "
                "extents at the measured hashing rate)\n",
                unused, unused ? (empty.seconds - usedPart) * 1e9 / unused : 0.0, empty.seconds, usedPart,
                empty.stats.used);
    Shell("rm -rf '" + work + "'");
    return 0;
}
