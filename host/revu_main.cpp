// revu: the reference host program that drives the replication library.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/Common.h"

namespace {

// Printed to stdout on an explicit request for help and to stderr when the command is missing or
// unknown.
const char* const kUsage =
    "usage: revu COMMAND [options]\n"
    "  backup     replicate a volume (block device or image) into a destination folder,\n"
    "             or seed it offline (--offline-seed)\n"
    "  verify     compare the source's used extents with the destination LUN\n"
    "  job        list | status | suspend | resume | stop ID\n"
    "  checksum   create | compare | file: the checksum database tools\n"
    "  seed       import: load seed files into a destination LUN\n"
    "  label      write a GPT label image for a volume size\n"
    "Run \"revu COMMAND --help\" for a command's options. The agent's home is $REVU_HOME\n"
    "(default $HOME/.revu).\n";

}  // namespace

int main(int argc, char** argv) {
    // With no command the usage goes to stderr with the usage exit status; "--help" or "help"
    // prints it to stdout and exits with success.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? host::kExitUsage : host::kExitOk;
    }
    std::string cmd = argv[1];
    // Each subcommand receives only the words after the command name, so "revu job status 7"
    // passes {"status", "7"} to CmdJob.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "backup") return host::CmdBackup(args);
    if (cmd == "verify") return host::CmdVerify(args);
    if (cmd == "job") return host::CmdJob(args);
    if (cmd == "checksum") return host::CmdChecksum(args);
    if (cmd == "seed") return host::CmdSeed(args);
    if (cmd == "label") return host::CmdLabel(args);
    // Command names are matched exactly and case-sensitively, so "Backup" ends here with the usage
    // status.
    std::fprintf(stderr, "revu: unknown command %s\n%s", cmd.c_str(), kUsage);
    return host::kExitUsage;
}
