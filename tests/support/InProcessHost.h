// The host program's `revu backup` run inside the test process (the host's
// sources are compiled into this support object), so that a FaultSys
// reaches its LUN and marker writes as well as the library's, and a crash
// can be placed at an exact system call. Run it in a child (RunInChild):
// the run may be killed, and it sets process-wide state (logging).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/HostRun.h"

// revu backup with these arguments (those after "backup"); the exit status.
int RevuBackupInProcess(const std::vector<std::string>& args);

// Runs body in a forked child whose standard output and error go to
// outputPath (standard input is /dev/null), and waits for it. The child
// ends with body's result; gtest assertions do not work inside body.
RunResult RunInChild(const std::function<int()>& body, const std::string& outputPath);
