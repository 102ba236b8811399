// revu backup: replicates one volume into a destination folder, or seeds
// it offline into seed files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/Args.h"
#include "host/Common.h"
#include "host/DestState.h"
#include "host/DirtyList.h"
#include "host/HostUtil.h"
#include "host/LunHost.h"
#include "host/Seed.h"
#include "platform/EvDebug.h"
#include "platform/Registry.h"
#include "platform/REVUUtils.h"
#include "platform/YMJobQuery.h"
#include "revu/REVUReader.h"

namespace host {

namespace {

const char* const kUsage =
    "usage: revu backup --source SNAPSHOT --dest DIR [options]\n"
    "       revu backup --source SNAPSHOT --offline-seed DIR [options]\n"
    "  --source PATH            block device (e.g. an LVM snapshot) or image file to read\n"
    "  --dest DIR               destination folder (local or a mounted share); the LUN is DIR/lun\n"
    "  --volume ID              the source volume's identity (default: the source path); keep it\n"
    "                           the same from job to job so that jobs are incremental\n"
    "  --mount-path PATH        the volume's mount point, for the logs (default: the volume)\n"
    "  --filer NAME             destination filer name (default: local)\n"
    "  --qtree NAME             destination qtree (default: the destination folder)\n"
    "  --extent-size BYTES      extent size, a power of two from 1024 to 64 MiB; stored as the\n"
    "                           registry value iREVU_BLOCK_SIZE, which later jobs keep using\n"
    "  --full                   send every used extent\n"
    "  --dirty-list FILE        driver dirty-extent list (one driver extent number per line)\n"
    "  --dirty-extent-size N    its driver extent size in bytes (whole KiB)\n"
    "  --no-data                walk the volume and update the checksum database without writing\n"
    "                           the LUN (only when the LUN already holds the snapshot's data)\n"
    "  --job-id N               job id (default: a new one); the same id resumes an interrupted job\n"
    "  --log-level N            log level -1..7 (log: $REVU_HOME/log/revu.log)\n"
    "  --verbose                log lines on standard error too\n"
    "  --quiet                  no progress display\n"
    "  --offline-seed DIR       write seed files into DIR instead of a LUN\n"
    "  --seed-file-size MB      seed file size in MB (2048 or more; registry iMAX_SEED_FILE_SIZE)\n";

// Holds the destination's lock for the life of the job.
class DestLock {
public:
    // The lock lasts as long as the descriptor. Closing it here releases the flock, so the lock
    // ends when the DestLock goes out of scope.
    ~DestLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    CTuError Take(const std::string& path, const std::string& dest) {
        // O_NOFOLLOW refuses a lock path that is a symbolic link. O_CLOEXEC keeps programs started
        // later from inheriting the descriptor, and with it the lock.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open the lock %s", path.c_str());
        // LOCK_NB makes a second job fail at once with EBUSY instead of waiting for the first one
        // to finish.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            return FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY, "Another job is writing to %s", dest.c_str());
        return CTuError();
    }

private:
    int fd_ = -1;
};

// Filled from the command line in CmdBackup and passed to RunSeedJob. seedPieceBytes and hooks
// come only from the test options.
struct Options {
    std::string source, dest, volume, mountPath, filer, qtree;
    unsigned long long extentSize = 0;
    bool full = false;
    std::string dirtyList;
    unsigned long long dirtyExtentSize = 0;
    bool noData = false;
    unsigned long long jobId = 0;
    bool progress = true;
    std::string seedDir;
    unsigned long long seedFileSizeMb = 0;
    unsigned long long seedPieceBytes = 0;
    TestHooks hooks;
};

// Always prints the job line and plan notes. It returns early when no transfer ran in this job or
// no statistics were gathered, so the extent and byte lines appear only for a transfer that
// started.
void PrintSummary(const Options& o, const JobPlan& plan, const LunHost& host, double seconds, bool ok,
                  const REVUReader& reader) {
    std::printf("\n%s: job %llu, %s -> %s\n", ok ? "backup finished" : "backup FAILED", o.jobId, o.source.c_str(),
                o.dest.c_str());
    for (const auto& n : plan.notes) std::printf("  note            %s\n", n.c_str());
    if (!host.ranTransfer()) {
        std::printf("  transfer        none (the volume's data were already sent in this job)\n");
        return;
    }
    if (!host.haveStats()) {
        std::printf("  transfer        did not start\n");
        return;
    }
    const REVUTransferStats& s = host.stats();
    std::string kind = s.full ? "full" : "incremental";
    if (s.driverPass) kind += " (driver dirty-extent list)";
    if (plan.resume) kind += " (resumed at restart point " + std::to_string(plan.initCheckPoint) + ")";
    std::printf("  transfer        %s%s\n", kind.c_str(), s.completed ? "" : ", not completed");
    if (s.wholeDevice) {
        // The reason tells an admin why the job is as large as the device.
        if (s.wholeDeviceReason[0])
            std::printf("  note            the whole device was read and sent as used: %.*s\n",
                        static_cast<int>(sizeof s.wholeDeviceReason), s.wholeDeviceReason);
        else
            std::printf("  note            no file system was recognised on the source: the whole device was read "
                        "and sent as used\n");
    }
    std::printf("  extents sent    %lld\n", s.sent);
    std::printf("  extents skipped %lld\n", s.skipped);
    std::printf("  extents used    %lld\n", s.used);
    std::printf("  extent count    %lld\n", s.extentCount);
    std::printf("  extent size     %u\n", s.extentSize);
    std::printf("  bytes read      %lld (%s)\n", s.bytesRead, HumanBytes(static_cast<double>(s.bytesRead)).c_str());
    std::printf("  bytes sent      %lld (%s)\n", s.bytesSent, HumanBytes(static_cast<double>(s.bytesSent)).c_str());
    std::printf("  restart points  %lld\n", host.restartPoints());
    std::printf("  duration        %s\n", HumanDuration(seconds).c_str());
    // A transfer time of zero is replaced by 1e-9 seconds, so the throughput lines never divide by
    // zero.
    double t = host.transferSeconds() > 0 ? host.transferSeconds() : 1e-9;
    std::printf("  throughput      %s/s read, %s/s sent\n", HumanBytes(static_cast<double>(s.bytesRead) / t).c_str(),
                HumanBytes(static_cast<double>(s.bytesSent) / t).c_str());
    std::printf("  lun             %s (%s)\n", DestPaths(o.dest).lun.c_str(),
                HumanBytes(static_cast<double>(host.lunSize())).c_str());
    (void)reader;
}

// The steps run in a fixed order and the first error ends them: metadata, then data, then the
// paths of the REVUDB files recorded for reader.jobId, which are uploaded last.
CTuError RunFrontEnd(REVUReader& reader, const std::string& request) {
    reader.SetBackUpRequest(request.c_str());
    CTuError err = reader.SendFSMetadata();
    if (err.IsError()) return err;
    err = reader.SendFSData();
    if (err.IsError()) return err;
    std::vector<std::string> files;
    err = REVUUtils::ReadREVUDBFilePaths(reader.jobId, files);
    if (err.IsError()) return err;
    return reader.UploadREVUDBFiles(files);
}

// A failure to record the state is reported on standard error but does not change the job's
// outcome or exit status.
void EndJob(unsigned long long jobId, bool ok) {
    CTuError err = JobStoreSetState(jobId, ok ? kJobCompleted : kJobCompletedFail);
    if (err.IsError()) std::fprintf(stderr, "revu: couldn't record the job's end: %s\n", err.AsString().c_str());
}

// Runs a seeding job through revu_reader. It stores the request and seed plan under the job id and
// passes the reader's folder, output folder and options as registry values. It sets
// bREVU_OFFLINE_SEED for the run and clears it whether the run worked or not, then reads back the
// manifest the run leaves.
int RunSeedJob(Options& o, const RequestFields& base) {
    double t0 = MonotonicSeconds();
    std::string readerDir = ProgramDirectory();
    // revu_reader must be an executable beside this program, because its folder is handed over as
    // sREVU_READER_EXE_DIR.
    if (readerDir.empty() || ::access((readerDir + "/revu_reader").c_str(), X_OK) != 0)
        return Fail("revu_reader was not found beside revu (" + readerDir + ")");
    CTuError err = MakeDirs(o.seedDir);
    if (err.IsError()) return Fail(err);

    SeedPlan plan;
    plan.destId = RandomHexId();
    plan.band = kTopBand;
    plan.volume = o.volume;
    RequestFields f = base;
    f.appId = AppIdForDestination(plan.destId);
    std::string request = BuildRequest(f);
    err = MakeDirs(JobStoreDirectory());
    if (err.IsSuccess()) err = WriteFileDurable(SeedRequestPath(o.jobId), request);
    if (err.IsSuccess()) err = WriteFileDurable(SeedPlanPath(o.jobId), FormatSeedPlan(plan));
    // A result left by an earlier run of the same job id is removed, so the manifest read after
    // the run comes from this run.
    if (err.IsSuccess()) RemoveFileDurable(SeedResultPath(o.jobId));
    // The seeding program's whereabouts and its output; the options tell it
    // which job's request to run.
    std::string options = "job=" + std::to_string(o.jobId);
    // Example: job 42 with a piece size of 131072 gives the options "job=42,piece=131072".
    if (o.seedPieceBytes) options += ",piece=" + std::to_string(o.seedPieceBytes);
    if (err.IsSuccess()) err = RegistrySet(kRevuSection, "sREVU_READER_EXE_DIR", readerDir);
    if (err.IsSuccess()) err = RegistrySet(kRevuSection, "sREVU_SEED_OUT_DIR", o.seedDir);
    if (err.IsSuccess()) err = RegistrySet(kRevuSection, "sREVU_READER_OPTIONS", options);
    if (err.IsSuccess() && o.seedFileSizeMb) err = RegistrySetInt(kRevuSection, "iMAX_SEED_FILE_SIZE", static_cast<long long>(o.seedFileSizeMb));
    if (err.IsSuccess() && o.extentSize) err = RegistrySetInt(kRevuSection, "iREVU_BLOCK_SIZE", static_cast<long long>(o.extentSize));
    // The seed flag is set after every other value is in place. If any step fails it is cleared
    // again, so later jobs do not run as seeds.
    if (err.IsSuccess()) err = RegistrySetBool(kRevuSection, "bREVU_OFFLINE_SEED", true);
    if (err.IsSuccess()) err = JobStoreSetState(o.jobId, kJobRunning);
    if (err.IsError()) {
        RegistrySetBool(kRevuSection, "bREVU_OFFLINE_SEED", false);
        return Fail(err);
    }

    SeedRequestHost seedHost(o.filer, o.qtree, o.volume);
    REVUReader reader;
    reader.hostInterface = &seedHost;
    reader.jobId = o.jobId;
    // initCheckPoint comes from the plan's band. forceFull is set because a seed holds the whole
    // volume.
    reader.initCheckPoint = static_cast<int>(plan.band);
    reader.forceFull = true;
    err = RunFrontEnd(reader, request);
    // Every later job on this machine is an ordinary one again.
    CTuError reset = RegistrySetBool(kRevuSection, "bREVU_OFFLINE_SEED", false);
    // The reset's error counts only when the run itself succeeded, so a failed run reports its own
    // error rather than the reset's.
    if (err.IsSuccess()) err = reset;
    std::string manifest;
    if (err.IsSuccess()) {
        // The manifest path is read with a 4096-byte limit. A missing file means the run left no
        // seed output.
        err = ReadSmallFile(SeedResultPath(o.jobId), 4096, &manifest);
        if (err.IsError()) err.Push(FX_HERE, "revu_reader left no seed manifest");
    }
    // The job is marked ended before the manifest is parsed, so a manifest that fails to load
    // still leaves the job recorded as completed.
    EndJob(o.jobId, err.IsSuccess());
    if (err.IsError()) return Fail(err);
    SeedManifest m;
    err = LoadSeedManifest(manifest, &m);
    if (err.IsError()) return Fail(err);
    std::printf("\nseeding finished: job %llu, %s -> %s\n", o.jobId, o.source.c_str(), o.seedDir.c_str());
    std::printf("  manifest        %s\n", manifest.c_str());
    std::printf("  seed files      %zu of at most %llu bytes\n", m.pieces.size(), m.pieceSize);
    std::printf("  lun size        %llu (%s)\n", m.lunSize, HumanBytes(static_cast<double>(m.lunSize)).c_str());
    std::printf("  duration        %s\n", HumanDuration(MonotonicSeconds() - t0).c_str());
    std::printf("  next            revu seed import --seed %s --dest DIR\n", manifest.c_str());
    return kExitOk;
}

}  // namespace

int CmdBackup(const std::vector<std::string>& argv) {
    // An option outside these two sets stops parsing with an "unknown option" error. The test-
    // options feed the hooks and the seed piece size.
    Args a(argv,
           {"source", "dest", "volume", "mount-path", "filer", "qtree", "extent-size", "dirty-list",
            "dirty-extent-size", "log-level", "job-id", "offline-seed", "seed-file-size", "test-send-delay-us",
            "test-kill-after", "test-restart-every", "test-trace", "test-stall-file", "test-seed-piece-bytes"},
           {"full", "no-data", "quiet", "verbose"});
    if (a.help()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    Options o;
    unsigned long long delay = 0, killAfter = 0, restartEvery = 0;
    // GetU64 failures are not checked one by one. Each records its message through Fail, which
    // keeps the first, and a.ok() below catches them all.
    a.GetU64("extent-size", &o.extentSize);
    a.GetU64("dirty-extent-size", &o.dirtyExtentSize);
    a.GetU64("job-id", &o.jobId);
    a.GetU64("seed-file-size", &o.seedFileSizeMb);
    a.GetU64("test-send-delay-us", &delay);
    a.GetU64("test-kill-after", &killAfter);
    a.GetU64("test-restart-every", &restartEvery);
    a.GetU64("test-seed-piece-bytes", &o.seedPieceBytes);
    if (!a.ok()) return UsageError(a.error(), kUsage);
    if (!a.positional().empty()) return UsageError("unexpected argument " + a.positional()[0], kUsage);
    if (!SetupLogging(a.Get("log-level"), a.Has("verbose")))
        return UsageError("--log-level takes a number from -1 to 7", kUsage);

    o.source = a.Get("source");
    o.seedDir = a.Get("offline-seed");
    if (o.source.empty()) return UsageError("--source is required", kUsage);
    // True when both options are given or both are missing, so exactly one of --dest and
    // --offline-seed must be present.
    if (o.seedDir.empty() == a.Get("dest").empty())
        return UsageError("give either --dest or --offline-seed", kUsage);
    o.source = AbsolutePath(o.source);
    o.dest = a.Has("dest") ? AbsolutePath(a.Get("dest")) : std::string();
    if (!o.seedDir.empty()) o.seedDir = AbsolutePath(o.seedDir);
    o.volume = a.Get("volume", o.source);
    o.mountPath = a.Get("mount-path", o.volume);
    o.filer = a.Get("filer", "local");
    // A seed's qtree defaults to "/seed". An ordinary backup's qtree defaults to the destination
    // folder.
    o.qtree = a.Get("qtree", o.seedDir.empty() ? o.dest : "/seed");
    o.full = a.Has("full");
    o.noData = a.Has("no-data");
    o.progress = !a.Has("quiet") && Progress::StderrIsTerminal();
    o.dirtyList = a.Get("dirty-list");
    // The send delay is capped at 10000000 microseconds, which is ten seconds.
    o.hooks.sendDelayUs = static_cast<unsigned>(delay > 10000000 ? 10000000 : delay);
    o.hooks.killAfter = static_cast<long long>(killAfter);
    o.hooks.restartEvery = static_cast<long long>(restartEvery);
    o.hooks.traceFile = a.Get("test-trace");
    o.hooks.stallFile = a.Get("test-stall-file");

    for (const std::string* v : {&o.source, &o.dest, &o.volume, &o.mountPath, &o.filer, &o.qtree, &o.seedDir})
        if (!v->empty() && !RequestValueOk(*v))
            return UsageError("names and paths must be one line without blanks at either end: [" + *v + "]", kUsage);
    if (o.filer.find(' ') != std::string::npos || o.filer.find('"') != std::string::npos ||
        o.filer.find('/') != std::string::npos)
        return UsageError("--filer must not hold blanks, quotes or slashes", kUsage);
    // The seeding program's command line quotes the output name only.
    if (!o.seedDir.empty() && (o.seedDir.find('"') != std::string::npos || o.qtree.find('"') != std::string::npos))
        return UsageError("--offline-seed and --qtree must not hold double quotes", kUsage);
    if (a.Has("extent-size") && !PowerOfTwoIn(o.extentSize, 1024, 64ULL << 20))
        return UsageError("--extent-size must be a power of two from 1024 to 67108864", kUsage);
    // Fails when one of the pair is given without the other.
    if (o.dirtyList.empty() != !a.Has("dirty-extent-size"))
        return UsageError("--dirty-list and --dirty-extent-size go together", kUsage);
    if (!o.seedDir.empty() && !o.dirtyList.empty())
        return UsageError("a seed holds the whole volume: --dirty-list does not apply", kUsage);
    // Accepts 2048 to 2147483647 MB, and only together with --offline-seed.
    if (a.Has("seed-file-size") && (o.seedDir.empty() || o.seedFileSizeMb < 2048 || o.seedFileSizeMb > 2147483647ULL))
        return UsageError("--seed-file-size goes with --offline-seed and is at least 2048 (MB)", kUsage);
    // Zero means no test piece size. Any other value must be a whole number of 64 KiB units, such
    // as 131072.
    if (o.seedPieceBytes && (o.seedPieceBytes < 65536 || o.seedPieceBytes % 65536 != 0))
        return UsageError("--test-seed-piece-bytes must be a multiple of 65536", kUsage);

    unsigned long long sourceBytes = 0;
    std::string why;
    // sourceBytes later bounds the dirty-extent list. A source whose size cannot be read ends the
    // command before a job id is taken.
    if (!SourceSize(o.source, &sourceBytes, &why)) return Fail("can't use the source " + o.source + ": " + why);
    // A job id of 0, whether given or defaulted, asks the job store for a new one.
    if (o.jobId == 0) o.jobId = JobStoreNewJobId();

    RequestFields f;
    f.volume = o.volume;
    f.snapshot = o.source;
    f.mountPath = o.mountPath;
    f.filer = o.filer;
    f.qtree = o.qtree;
    f.jobId = o.jobId;
    f.noDataSend = o.noData;
    // Seeding uses no destination folder, lock or destination state, so it branches off here.
    if (!o.seedDir.empty()) return RunSeedJob(o, f);

    double t0 = MonotonicSeconds();
    DestPaths paths(o.dest);
    // The metadata folder is made before the lock is taken. The lock is held until CmdBackup
    // returns, so a second job on the same destination fails at Take.
    CTuError err = MakeDirs(paths.meta);
    if (err.IsError()) return Fail(err);
    DestLock lock;
    err = lock.Take(paths.lock, o.dest);
    if (err.IsError()) return Fail(err);

    // What the destination holds decides the kind of job (DestState.h).
    PlanInput in;
    in.jobId = o.jobId;
    in.bootId = BootId();
    in.source = SourceFingerprint(o.source);
    in.userFull = o.full;
    struct stat st;
    // lstat reports a symbolic link at the LUN path as an existing LUN.
    in.lunExists = ::lstat(paths.lun.c_str(), &st) == 0;
    in.stateStatus = LoadDestState(paths.state, &in.state, &in.stateWhy);
    in.markerStatus = LoadJobMarker(paths.job, &in.marker, &in.markerWhy);
    // PlanJob weighs the LUN, the saved state and the job marker to choose the checkpoint, the
    // band and whether the job is full, new or resumed. A refusal stops before anything is
    // written.
    JobPlan plan = PlanJob(in, RandomHexId());
    if (!plan.ok) return Fail(o.dest + ": " + plan.error);
    plan.state.volume = o.volume;
    if (plan.newDestination && in.lunExists) {
        // The old LUN is someone else's (a lost state): start from nothing.
        if (::unlink(paths.lun.c_str()) != 0 && errno != ENOENT)
            return Fail(FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't remove %s", paths.lun.c_str()));
    }
    // State is saved before the marker, and both before any data moves, so an interrupted job
    // leaves a marker for the next PlanJob to read.
    err = SaveDestState(paths.state, plan.state);
    if (err.IsSuccess()) err = SaveJobMarker(paths.job, plan.marker);
    if (err.IsError()) return Fail(err);
    // The application id depends on the destination's id, so it is set only after the plan has
    // chosen or kept that id.
    f.appId = AppIdForDestination(plan.state.destId);

    DirtyList dirty;
    if (!o.dirtyList.empty()) {
        // Driver extent numbers beyond sourceBytes and repeated numbers are dropped and counted.
        // The counts become a plan note only when one of them is non-zero.
        err = LoadDirtyList(o.dirtyList, o.dirtyExtentSize, sourceBytes, &dirty);
        if (err.IsError()) return Fail(err);
        if (dirty.beyondVolume || dirty.repeats)
            plan.notes.push_back("dirty-extent list: " + std::to_string(dirty.lines) + " numbers, " +
                                 std::to_string(dirty.beyondVolume) + " beyond the volume and " +
                                 std::to_string(dirty.repeats) + " repeats dropped");
    }

    // Clears a seed flag left by an earlier seeding job so this run writes the LUN. An extent size
    // given now is stored for this job and later ones.
    err = RegistrySetBool(kRevuSection, "bREVU_OFFLINE_SEED", false);
    if (err.IsSuccess() && o.extentSize)
        err = RegistrySetInt(kRevuSection, "iREVU_BLOCK_SIZE", static_cast<long long>(o.extentSize));
    // Built after f.appId is set, so the request carries this destination's id.
    std::string request = BuildRequest(f);
    if (err.IsSuccess()) err = MakeDirs(JobStoreDirectory());
    if (err.IsSuccess()) err = WriteFileDurable(SeedRequestPath(o.jobId), request);
    if (err.IsSuccess()) err = JobStoreSetState(o.jobId, kJobRunning);
    if (err.IsError()) return Fail(err);

    EvDebug log;
    for (const auto& n : plan.notes) log.DebugLvl("revu::backup", 0, o.jobId, "%s", n.c_str());
    log.DebugLvl("revu::backup", 0, o.jobId, "Backup of %s to %s: checkpoint %d, band %lld, %s", o.source.c_str(),
                 o.dest.c_str(), plan.initCheckPoint, plan.band, plan.forceFull ? "full" : "incremental");

    // cfg.marker points into plan, which is declared earlier and so is destroyed after lunHost,
    // keeping the pointer valid for lunHost's whole life.
    LunHostConfig cfg;
    cfg.paths = paths;
    cfg.filer = o.filer;
    cfg.qtree = o.qtree;
    cfg.clientSourcePath = o.volume;
    cfg.progress = o.progress;
    cfg.hooks = o.hooks;
    cfg.marker = &plan.marker;
    LunHost lunHost(cfg);
    bool ok = false;
    {
        // The reader lives in an inner scope, so it is destroyed before lunHost, to which it holds
        // a pointer.
        REVUReader reader;
        reader.hostInterface = &lunHost;
        reader.jobId = o.jobId;
        reader.initCheckPoint = plan.initCheckPoint;
        reader.hubCellId = 0;
        reader.forceFull = plan.forceFull;
        if (!o.dirtyList.empty()) {
            reader.useDriverExtents = true;
            // The list is copied into the reader. Its numbers count extents of dirtyExtentSize
            // bytes.
            reader.driverExtents = dirty.extents;
            reader.driverExtentSize = o.dirtyExtentSize;
        }
        err = RunFrontEnd(reader, request);
        // The progress display is finished before the summary is printed.
        lunHost.FinishProgress();
        ok = err.IsSuccess();
        if (ok) {
            // Everything is durable (the data step ended with fdatasync of
            // the LUN and fsync of the database): the job is no longer in
            // progress.
            CTuError end = RemoveFileDurable(paths.job);
            // If the marker cannot be removed, the job counts as failed and that error is the one
            // returned.
            if (end.IsError()) {
                ok = false;
                err = end;
            }
        } else if (lunHost.durable()) {
            // Nothing written is only in memory any more: a crash from here
            // on does not call for a full transfer.
            plan.marker.synced = true;
            // An error saving the marker is only logged. The job's original error is still the one
            // returned.
            CTuError mark = SaveJobMarker(paths.job, plan.marker);
            if (mark.IsError()) log.DebugLvl("revu::backup", -1, o.jobId, "%s", mark.AsString().c_str());
        }
        // The job store records the outcome before the summary is printed, for success and failure
        // alike.
        EndJob(o.jobId, ok);
        PrintSummary(o, plan, lunHost, MonotonicSeconds() - t0, ok, reader);
    }
    if (!ok) return Fail(err);
    return kExitOk;
}

}  // namespace host
