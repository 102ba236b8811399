// The extent sender and the job-state probe used by every transfer loop.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/TuSys.h"
#include "platform/YMJobQuery.h"
#include "revu/REVUVolumeReader.h"

namespace {
// A restart point roughly every two minutes of processor time.
const long long kCheckpointTicks = 120999999LL;
const char* const kPerfMarker = "/tmp/REVUTestPerf.debug";
}  // namespace

CTuError REVUVolumeReader::sendExtent(long long length, long long offset, const void* data, int* checkpoint) {
    // Checked before the clock so that a restart point is never used up
    // by a call that cannot send.
    if (!sender)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Sender interface hasn't been initialized yet.");
    CTuError result;
    bool flag = false;
    long long now = static_cast<long long>(TuSys().clock());
    long long diff = now - lastCheckpointClock;
    if (diff > kCheckpointTicks || lastCheckpointClock == 0) {
        std::printf("time diff:- %lld , creating a checkpoint\n", diff / 1000000);
        flag = true;
        lastCheckpointClock = now;
    }
    // The callers pass the address of a field of a one-byte-packed object,
    // which need not be aligned for an int: the sender writes through an
    // aligned copy, and the value it leaves is copied back after each call.
    int aligned = 0;
    int* cp = nullptr;
    if (checkpoint) {
        std::memcpy(&aligned, checkpoint, sizeof aligned);
        cp = &aligned;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = sender->SendExtent(length, offset, data, cp, flag);
        if (checkpoint) std::memcpy(checkpoint, &aligned, sizeof aligned);
        if (!result.IsError()) break;
    }
    return result;
}

int CheckJObStatus(unsigned long long jobId, EvDebug& log) {
    static const char* const kLabel = "CheckJObStatus";
    if (jobId == 0) return 0;
    const long long id = static_cast<long long>(jobId);

    YMJobQuery query;
    YMPlatformInfo info;
    char server[1024];
    std::memset(server, 0, sizeof server);
    if (info.getHubClientHSHostName(server, 1023) != 0)
        log.DebugLvl(kLabel, 0, jobId, "HubServer Hostname=[%s]", server);
    else
        log.DebugLvl(kLabel, -1, jobId, "Failed to fetch the server name");
    query.setPlatformType(4);
    if (!query.init(server)) {
        log.DebugLvl(kLabel, -1, jobId, "Error in initializing the jobQry object");
        return 0;
    }
    int state = query.GetJobStatus(jobId);
    const char* name = nullptr;
    int result = 0;
    switch (state) {
        case 1: name = "RUNNING"; result = 1; break;
        case 2: name = "PENDING"; result = 1; break;
        case 5:
        case 7: name = "SUSPENDED\\STOPPED"; result = 2; break;
        case 3: name = "WAITING"; break;
        case 4: name = "COMPLETED"; break;
        case 6: name = "KILLPENDING"; break;
        case 10: name = "COMPLETEDFAIL"; break;
        default: break;
    }
    char other[64];
    if (!name) {
        std::snprintf(other, sizeof other, "Job state id=[%d]", state);
        name = other;
    }
    if (result == 1)
        log.DebugLvl(kLabel, 4, jobId, "Job [%lld] is [%s]", id, name);
    else if (result == 2)
        log.DebugLvl(kLabel, 2, jobId, "Job [%lld] is [%s] , need to pause the data transfer", id, name);
    else
        log.DebugLvl(kLabel, -1, jobId,
                     "Job [%lld] is NOT running ( %s ), will fail the REVU data transfer.This request could have "
                     "been triggered by any old data set in dsm or user has suspended\\killed it.",
                     id, name);
    return result;
}

bool isPerfTestNeeded(unsigned long long& jobId) {
    if (::access(kPerfMarker, F_OK) != 0) return false;
    EvDebug log;
    log.DebugLvl("isPerfTestNeeded", -1, jobId,
                 "Starting perf logging since file:[%s] is present, remove this file to stop perf logging",
                 kPerfMarker);
    return true;
}
