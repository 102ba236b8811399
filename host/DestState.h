// The destination of a volume and what the host keeps beside it.
//
//   DEST/lun            the LUN: the volume's bytes at their offsets (sparse)
//   DEST/.revu/state    the destination's identity and checkpoint counter
//   DEST/.revu/job      the job-in-progress marker with its restart point
//   DEST/.revu/lock     flock'ed while a job writes to DEST
//
// Checkpoint numbers. Every job takes a band of kBandSize numbers BELOW the
// band of the job before it (the counter starts at kTopBand), starts at the
// bottom of its band, and advances by one at each restart point, after the
// LUN was made durable and the new number was recorded in the marker. So:
//  - a fresh job's starting number is below every number stored in the
//    checksum database, and the library's resume rule (skip the comparison
//    of leading extents whose stored number is LOWER than the current one)
//    never fires: everything is compared;
//  - a job run again under the same job id after it was killed resumes at
//    the last recorded restart point R: only records stored below R were
//    written before that restart point, whose LUN data were fdatasync'ed;
//    every other record (later ones of this job, every earlier job's) is
//    R or above and is compared.
// When the counter would run into the low numbers the sequence starts over
// at the top with a full transfer (which rewrites every record).
//
// The marker also carries this boot's id. Finding a marker written in
// another boot that was not marked "synced" means the machine went down
// while a job was writing: the checksum database may have reached the disk
// before the LUN data did, so the next job is a full one. A marker of a
// forced full job that never reached its first restart point keeps forcing
// full: the database may still be the stale one that job was to replace.
#pragma once

#include <string>
#include <vector>

#include "platform/CTuError.h"

namespace host {

constexpr long long kTopBand = 1000000000LL;
constexpr long long kBandSize = 100000LL;
// No band starts below this (the library treats numbers up to 102 as
// "not a resumed job"; bands stay far above that).
constexpr long long kLowestBand = 200000LL;

struct DestPaths {
    explicit DestPaths(const std::string& destDir);
    std::string dir;
    std::string lun;
    std::string meta;
    std::string state;
    std::string job;
    std::string lock;
};

struct DestState {
    std::string destId;  // 32 hex digits, new for every new LUN
    long long nextBand = kTopBand;
    std::string volume;  // the source volume last written here (informative)
};

struct JobMarker {
    unsigned long long jobId = 0;
    std::string bootId;
    long long band = 0;
    long long restartPoint = 0;  // 0: no restart point recorded yet
    bool full = false;           // this run was a forced full transfer
    bool synced = false;         // the process made everything durable before it ended
    std::string source;          // fingerprint of the source when the job began
};

enum class FileStatus { kAbsent, kOk, kCorrupt };

// Loaders never trust the file: every number is range-checked, unknown or
// missing fields make the file corrupt (*why says how).
FileStatus LoadDestState(const std::string& path, DestState* state, std::string* why);
FileStatus LoadJobMarker(const std::string& path, JobMarker* marker, std::string* why);
// Parsers behind the loaders (also fed by the fuzz target).
bool ParseDestState(const std::string& text, DestState* state, std::string* why);
bool ParseJobMarker(const std::string& text, JobMarker* marker, std::string* why);
std::string FormatDestState(const DestState& state);
std::string FormatJobMarker(const JobMarker& marker);
CTuError SaveDestState(const std::string& path, const DestState& state);
CTuError SaveJobMarker(const std::string& path, const JobMarker& marker);

// A fingerprint of the source: a resumed job must read the very snapshot
// the interrupted run read.
std::string SourceFingerprint(const std::string& source);

// The application id that names this destination's checksum database (a
// database belongs to one LUN: a new LUN gets a new id and so a new
// database, which the library then fills with a full transfer).
unsigned long AppIdForDestination(const std::string& destId);

// What a backup found at the destination, and what it decides.
struct PlanInput {
    unsigned long long jobId = 0;
    std::string bootId;
    std::string source;  // fingerprint
    bool userFull = false;
    bool lunExists = false;
    FileStatus stateStatus = FileStatus::kAbsent;
    DestState state;
    std::string stateWhy;
    FileStatus markerStatus = FileStatus::kAbsent;
    JobMarker marker;
    std::string markerWhy;
};

struct JobPlan {
    bool ok = false;
    std::string error;        // when !ok
    bool newDestination = false;
    bool forceFull = false;
    bool resume = false;
    int initCheckPoint = 0;
    long long band = 0;
    DestState state;          // to save before the job starts
    JobMarker marker;         // likewise
    std::vector<std::string> notes;  // why full / why resumed, for the user
};

// Pure: the decision from what was found (no I/O).
JobPlan PlanJob(const PlanInput& in, const std::string& newDestId);

// The next checkpoint number after a restart point at current within the
// band: current + 1, or current when the band is used up (the restart
// point is then not advanced; resuming from an older one stays correct).
long long NextRestartPoint(long long current, long long band);

}  // namespace host
