// revu job: lists the job store and changes a job's state. A running
// transfer sees the change at its next poll of the job state.
#include <cstdio>

#include "host/Args.h"
#include "host/Common.h"
#include "host/HostUtil.h"
#include "platform/YMJobQuery.h"

namespace host {

namespace {

const char* const kUsage =
    "usage: revu job list\n"
    "       revu job status ID\n"
    "       revu job suspend ID   pause the transfer at its next poll\n"
    "       revu job resume ID    let a suspended transfer go on\n"
    "       revu job stop ID      end the transfer at its next poll\n";

int List() {
    // Each pair is a job id and its numeric state; JobStateName gives the word printed beside the
    // number.
    std::vector<std::pair<unsigned long long, int>> jobs;
    CTuError err = JobStoreList(jobs);
    if (err.IsError()) return Fail(err);
    std::printf("%-22s %-6s %s\n", "JOB", "STATE", "NAME");
    // A width of 22 holds the widest 64-bit id, which has 20 digits.
    for (const auto& j : jobs) std::printf("%-22llu %-6d %s\n", j.first, j.second, JobStateName(j.second));
    return kExitOk;
}

}  // namespace

int CmdJob(const std::vector<std::string>& argv) {
    Args a(argv, {}, {});
    if (a.help()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!a.ok()) return UsageError(a.error(), kUsage);
    const auto& p = a.positional();
    if (p.empty()) return UsageError("a job command is required", kUsage);
    if (p[0] == "list") {
        if (p.size() != 1) return UsageError("job list takes no arguments", kUsage);
        return List();
    }
    // Every command except list takes exactly one id.
    if (p.size() != 2) return UsageError("job " + p[0] + " takes one job id", kUsage);
    unsigned long long id = 0;
    // Id 0 is refused like a non-number, so job 0 can never be named here.
    if (!ParseU64(p[1], &id) || id == 0) return UsageError("not a job id: " + p[1], kUsage);
    int state = 0;
    bool found = false;
    // The state is read before any change, both to print it and to check that the requested
    // transition is allowed.
    CTuError err = JobStoreGetState(id, &state, &found);
    if (err.IsError()) return Fail(err);
    if (!found) return Fail("no job " + p[1] + " in the job store");
    if (p[0] == "status") {
        std::printf("%llu %d %s\n", id, state, JobStateName(state));
        return kExitOk;
    }
    int next = 0;
    if (p[0] == "suspend") {
        // Suspend applies only to a running or pending job; any other state, including one already
        // suspended, is refused.
        if (state != kJobRunning && state != kJobPending)
            return Fail("job " + p[1] + " is " + JobStateName(state) + ", not running");
        next = kJobSuspended;
    } else if (p[0] == "resume") {
        // Resume also takes a stopped job back to running.
        if (state != kJobSuspended && state != kJobStopped)
            return Fail("job " + p[1] + " is " + JobStateName(state) + ", not suspended");
        next = kJobRunning;
    } else if (p[0] == "stop") {
        // Stop is allowed from every state except the two ended ones, so a suspended or pending
        // job can be stopped too.
        if (state == kJobCompleted || state == kJobCompletedFail)
            return Fail("job " + p[1] + " has ended already (" + JobStateName(state) + ")");
        // The transfer treats "kill pending" as not running and ends.
        next = kJobKillPending;
    } else {
        return UsageError("unknown job command " + p[0], kUsage);
    }
    err = JobStoreSetState(id, next);
    if (err.IsError()) return Fail(err);
    // The old state printed is the one read before the write.
    std::printf("job %llu: %s -> %s\n", id, JobStateName(state), JobStateName(next));
    return kExitOk;
}

}  // namespace host
