// The job manager: a small job-state store under <home>/jobs, one file per
// job ("<id>.state") holding its state number, replaced atomically. Any
// process may change a job's state (suspend, resume, stop); a running
// transfer sees the change at its next poll.
//
// States: 1 running, 2 pending, 3 waiting, 4 completed, 5 suspended,
// 6 kill pending, 7 stopped, 10 completed with failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/CTuError.h"

enum YMJobState {
    kJobRunning = 1,
    kJobPending = 2,
    kJobWaiting = 3,
    kJobCompleted = 4,
    kJobSuspended = 5,
    kJobKillPending = 6,
    kJobStopped = 7,
    kJobCompletedFail = 10,
};

class YMJobQuery {
public:
    void setPlatformType(int type) { platformType_ = type; }
    // Checks that the job store can be used; false (with getLastError)
    // when it cannot. The server name is recorded only.
    bool init(const char* serverHostName);
    // The job's state number; 0 when the job is unknown or unreadable.
    int GetJobStatus(unsigned long long jobId);
    const char* getLastError() const { return lastError_.c_str(); }

private:
    int platformType_ = 0;
    bool ready_ = false;
    std::string server_;
    std::string lastError_;
};

class YMPlatformInfo {
public:
    // The central server's host name (registry "sHUB_HOSTNAME" of
    // "~Orvalent/REVU", else "localhost"); non-zero when written.
    int getHubClientHSHostName(char* buffer, int length);
};

// The store itself, for the host's job commands and for tests.
std::string JobStoreDirectory();
CTuError JobStoreSetState(unsigned long long jobId, int state);
// found is false for an unknown job.
CTuError JobStoreGetState(unsigned long long jobId, int* state, bool* found);
CTuError JobStoreList(std::vector<std::pair<unsigned long long, int>>& jobs);
CTuError JobStoreRemove(unsigned long long jobId);
// A job id not yet in the store (time-based, never 0).
unsigned long long JobStoreNewJobId();
const char* JobStateName(int state);
