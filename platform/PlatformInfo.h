// Where the agent lives and who it is.
//
// The home directory is $REVU_HOME when set, else $HOME/.revu (so a non-root
// user can run everything), else the user's home from the password database
// plus /.revu, else /var/lib/revu (never under /tmp). Under it:
//   registry/   settings, one file per section (see Registry.h)
//   log/        log files
//   tmp/        the temporary directory (never a world-writable folder)
//   jobs/       the job store (see YMJobQuery.h)
//   JobResults/<client>/  job results, where the checksum databases live
//   locks/      named mutexes
#pragma once

#include <string>

std::string PlatformHomeDirectory();
std::string PlatformLogDirectory();
// mkdir -p with mode 0750 for the directories it creates; true when the
// directory exists afterwards.
bool PlatformMakeDirs(const std::string& dir);

class YMPI_PlatformBase {
public:
    virtual ~YMPI_PlatformBase() = default;
    std::string getBaseHomeDirectory() const;
    // <home>/tmp, created on demand.
    std::string getVantorTempDirectory() const;
};

class YMPI_Focus {
public:
    // This client's name: $REVU_CLIENT_NAME when set (an empty value means
    // "no client"), else the registry value "sCLIENT_NAME" of
    // "~Orvalent/REVU", else the host name. Null when there is none. The
    // text stays valid until the next call on the same thread.
    static const char* getFocusClientName(bool refresh);
};

class YMClient {
public:
    explicit YMClient(unsigned long clientId) : id_(clientId) {}
    // The registry value "s<id>" of the section "Clients"; a client that is
    // not registered is this machine's own (the focus client).
    std::string getName() const;

private:
    unsigned long id_;
};

class YMPI_HubClient : public YMPI_PlatformBase {
public:
    // <home>/JobResults/<client>, or the registry value "sJOB_RESULTS_DIR"
    // of "~Orvalent/REVU" joined with the client; created on demand. Empty
    // when the client name is empty or the directory cannot be made.
    std::string getJobResultsDirectory(const std::string& clientName) const;
};
