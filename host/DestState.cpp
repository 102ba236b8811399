#include "host/DestState.h"

#include <linux/fs.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>

#include "host/HostUtil.h"

namespace host {

namespace {

const size_t kMaxMetaFile = 64 * 1024;

bool IsHexId(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool IsBootId(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-' || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

bool ValidBand(long long band) {
    return band >= kLowestBand && band <= kTopBand && (kTopBand - band) % kBandSize == 0;
}

bool GetNumber(const std::map<std::string, std::string>& kv, const char* key, long long lo, long long hi,
               long long* out, std::string* why) {
    auto it = kv.find(key);
    if (it == kv.end()) {
        *why = std::string("no ") + key;
        return false;
    }
    long long v = 0;
    if (!ParseI64(it->second, &v) || v < lo || v > hi) {
        *why = std::string("bad ") + key + " [" + it->second.substr(0, 40) + "]";
        return false;
    }
    *out = v;
    return true;
}

bool GetFlag(const std::map<std::string, std::string>& kv, const char* key, bool* out, std::string* why) {
    auto it = kv.find(key);
    if (it == kv.end() || (it->second != "0" && it->second != "1")) {
        *why = std::string("bad or missing ") + key;
        return false;
    }
    *out = it->second == "1";
    return true;
}

FileStatus Load(const std::string& path, std::string* text, std::string* why) {
    CTuError err = ReadSmallFile(path, kMaxMetaFile, text);
    if (err.IsError()) {
        if (FXErrorUtil::IsErrNo(err, ENOENT)) return FileStatus::kAbsent;
        *why = err.AsString();
        return FileStatus::kCorrupt;
    }
    return FileStatus::kOk;
}

}  // namespace

DestPaths::DestPaths(const std::string& destDir)
    : dir(destDir),
      lun(destDir + "/lun"),
      meta(destDir + "/.revu"),
      state(destDir + "/.revu/state"),
      job(destDir + "/.revu/job"),
      lock(destDir + "/.revu/lock") {}

bool ParseDestState(const std::string& text, DestState* state, std::string* why) {
    std::map<std::string, std::string> kv;
    if (!ParseKeyValueText(text, &kv, why)) return false;
    long long format = 0;
    if (!GetNumber(kv, "format", 1, 1, &format, why)) return false;
    auto id = kv.find("dest_id");
    if (id == kv.end() || !IsHexId(id->second)) {
        *why = "bad or missing dest_id";
        return false;
    }
    long long next = 0;
    // The counter may sit one band below the lowest (the last band handed
    // out); the next job then starts the sequence over.
    if (!GetNumber(kv, "next_band", kLowestBand - kBandSize, kTopBand, &next, why)) return false;
    if ((kTopBand - next) % kBandSize != 0) {
        *why = "next_band is not on a band boundary";
        return false;
    }
    state->destId = id->second;
    state->nextBand = next;
    auto vol = kv.find("volume");
    state->volume = vol == kv.end() ? std::string() : vol->second;
    return true;
}

bool ParseJobMarker(const std::string& text, JobMarker* marker, std::string* why) {
    std::map<std::string, std::string> kv;
    if (!ParseKeyValueText(text, &kv, why)) return false;
    long long format = 0, job = 0, band = 0, restart = 0;
    if (!GetNumber(kv, "format", 1, 1, &format, why)) return false;
    if (!GetNumber(kv, "job_id", 1, LLONG_MAX, &job, why)) return false;
    if (!GetNumber(kv, "band", kLowestBand, kTopBand, &band, why)) return false;
    if (!ValidBand(band)) {
        *why = "band is not on a band boundary";
        return false;
    }
    if (!GetNumber(kv, "restart_point", 0, band + kBandSize - 1, &restart, why)) return false;
    if (restart != 0 && restart <= band) {
        *why = "restart_point outside its band";
        return false;
    }
    JobMarker m;
    if (!GetFlag(kv, "full", &m.full, why) || !GetFlag(kv, "synced", &m.synced, why)) return false;
    auto boot = kv.find("boot_id");
    if (boot == kv.end() || !IsBootId(boot->second)) {
        *why = "bad or missing boot_id";
        return false;
    }
    auto src = kv.find("source");
    if (src == kv.end() || src->second.empty()) {
        *why = "no source";
        return false;
    }
    m.jobId = static_cast<unsigned long long>(job);
    m.bootId = boot->second;
    m.band = band;
    m.restartPoint = restart;
    m.source = src->second;
    *marker = m;
    return true;
}

std::string FormatDestState(const DestState& s) {
    std::string out = "# REVU destination state: do not edit\nformat=1\n";
    out += "dest_id=" + s.destId + "\n";
    out += "next_band=" + std::to_string(s.nextBand) + "\n";
    // The volume is informative only; keep it on one line.
    std::string vol;
    for (char c : s.volume) vol += (c == '\n' || c == '\r') ? '_' : c;
    if (!vol.empty()) out += "volume=" + vol + "\n";
    return out;
}

std::string FormatJobMarker(const JobMarker& m) {
    std::string out = "# REVU job in progress: do not edit\nformat=1\n";
    out += "job_id=" + std::to_string(m.jobId) + "\n";
    out += "boot_id=" + m.bootId + "\n";
    out += "band=" + std::to_string(m.band) + "\n";
    out += "restart_point=" + std::to_string(m.restartPoint) + "\n";
    out += std::string("full=") + (m.full ? "1" : "0") + "\n";
    out += std::string("synced=") + (m.synced ? "1" : "0") + "\n";
    out += "source=" + m.source + "\n";
    return out;
}

FileStatus LoadDestState(const std::string& path, DestState* state, std::string* why) {
    std::string text;
    FileStatus st = Load(path, &text, why);
    if (st != FileStatus::kOk) return st;
    return ParseDestState(text, state, why) ? FileStatus::kOk : FileStatus::kCorrupt;
}

FileStatus LoadJobMarker(const std::string& path, JobMarker* marker, std::string* why) {
    std::string text;
    FileStatus st = Load(path, &text, why);
    if (st != FileStatus::kOk) return st;
    return ParseJobMarker(text, marker, why) ? FileStatus::kOk : FileStatus::kCorrupt;
}

CTuError SaveDestState(const std::string& path, const DestState& state) {
    return WriteFileDurable(path, FormatDestState(state));
}

CTuError SaveJobMarker(const std::string& path, const JobMarker& marker) {
    return WriteFileDurable(path, FormatJobMarker(marker));
}

std::string SourceFingerprint(const std::string& source) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return "missing:" + source;
    if (S_ISBLK(st.st_mode)) {
        unsigned long long bytes = 0;
        int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
            ::close(fd);
        }
        // A device-mapper device (an LVM snapshot) names its volume by a
        // UUID that a newly created snapshot does not share, even when it
        // gets the old one's name and device number.
        std::string uuid;
        std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev)) + "/dm/uuid";
        if (ReadSmallFile(sys, 256, &uuid).IsError()) uuid.clear();
        while (!uuid.empty() && (uuid.back() == '\n' || uuid.back() == ' ')) uuid.pop_back();
        for (char& c : uuid)
            if (c == '\n' || c == '=' || c == ' ') c = '_';
        return "blk:" + std::to_string(static_cast<unsigned long long>(st.st_rdev)) + ":" + std::to_string(bytes) +
               (uuid.empty() ? std::string() : ":" + uuid);
    }
    return "file:" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" +
           std::to_string(static_cast<long long>(st.st_size)) + ":" +
           std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
           std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
}

unsigned long AppIdForDestination(const std::string& destId) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : destId) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // Positive as a 32-bit int (the library logs it with %d), never 0.
    return static_cast<unsigned long>(h % 2147483646ULL) + 1;
}

long long NextRestartPoint(long long current, long long band) {
    long long top = band + kBandSize - 1;
    if (current < band) return band + 1;
    return current < top ? current + 1 : current;
}

JobPlan PlanJob(const PlanInput& in, const std::string& newDestId) {
    JobPlan p;
    if (in.lunExists && in.stateStatus == FileStatus::kAbsent) {
        p.error = "the destination holds a lun that no REVU job wrote (no .revu/state beside it); move it away or "
                  "choose another destination";
        return p;
    }
    if (in.stateStatus == FileStatus::kCorrupt && !in.userFull) {
        p.error = "the destination's state file is unreadable (" + in.stateWhy +
                  "); run with --full to start this destination over";
        return p;
    }
    p.forceFull = in.userFull;
    if (in.userFull) p.notes.push_back("full transfer asked for (--full)");
    p.newDestination = in.stateStatus != FileStatus::kOk || !in.lunExists;
    p.state = in.state;
    if (p.newDestination) {
        p.state = DestState();
        p.state.destId = newDestId;
        p.state.nextBand = kTopBand;
        p.forceFull = true;
        p.notes.push_back(in.stateStatus == FileStatus::kOk ? "the lun is missing: full transfer into a new lun"
                                                            : "new destination: full transfer");
    } else if (in.markerStatus == FileStatus::kCorrupt) {
        p.forceFull = true;
        p.notes.push_back("the job marker is unreadable (" + in.markerWhy + "): full transfer");
    } else if (in.markerStatus == FileStatus::kOk) {
        const JobMarker& m = in.marker;
        bool crashed = m.bootId != in.bootId && !m.synced;
        if (crashed) {
            p.forceFull = true;
            p.notes.push_back("the machine restarted while job " + std::to_string(m.jobId) +
                              " was writing here: full transfer");
        }
        if (m.full && m.restartPoint == 0) {
            p.forceFull = true;
            p.notes.push_back("the full transfer of job " + std::to_string(m.jobId) +
                              " never got under way: full transfer");
        }
        if (m.jobId == in.jobId) {
            if (!crashed && m.restartPoint > 0 && m.source == in.source && ValidBand(m.band)) {
                p.resume = true;
                p.band = m.band;
                p.initCheckPoint = static_cast<int>(m.restartPoint);
                p.notes.push_back("resuming job " + std::to_string(m.jobId) + " at restart point " +
                                  std::to_string(m.restartPoint));
            } else if (!crashed) {
                p.notes.push_back(m.source != in.source ? "the source changed since the interrupted run: not resuming"
                                                        : "no restart point recorded: not resuming");
            }
        }
    }
    if (!p.resume) {
        long long band = p.state.nextBand;
        if (band < kLowestBand) {
            band = kTopBand;
            p.forceFull = true;
            p.notes.push_back("checkpoint numbers used up: starting over with a full transfer");
        }
        p.band = band;
        p.state.nextBand = band - kBandSize;
        p.initCheckPoint = static_cast<int>(band);
    }
    p.marker.jobId = in.jobId;
    p.marker.bootId = in.bootId;
    p.marker.band = p.band;
    p.marker.restartPoint = p.resume ? in.marker.restartPoint : 0;
    p.marker.full = p.forceFull;
    p.marker.synced = false;
    p.marker.source = in.source;
    p.ok = true;
    return p;
}

}  // namespace host
