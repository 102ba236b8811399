/*
 * Works out the agent's home directory and the folders below it, creates folder chains, and
 * resolves this client's name and its job results folder from the environment, the registry and
 * the host name.
 */
#include "platform/PlatformInfo.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Registry.h"

std::string PlatformHomeDirectory() {
    const char* env = std::getenv("REVU_HOME");
    // A set, non-empty REVU_HOME is used as is, without "/.revu" added.
    if (env && *env) return env;
    const char* home = std::getenv("HOME");
    std::string base;
    if (home && *home) {
        base = home;
    } else {
        struct passwd* pw = getpwuid(getuid());
        // Never a folder everyone may write to (such as /tmp): someone
        // else could have made our home there first, links and all.
        if (!pw || !pw->pw_dir || !*pw->pw_dir) return "/var/lib/revu";
        base = pw->pw_dir;
    }
    return base + "/.revu";
}

std::string PlatformLogDirectory() { return PlatformHomeDirectory() + "/log"; }

bool PlatformMakeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st;
    // An existing path returns at once: true only when it is a directory.
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string partial;
    size_t pos = 0;
    // Creates each prefix in turn: "/a/b" gives "" (skipped), then "/a", then "/a/b"; EEXIST is
    // accepted since a prefix may already exist.
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        partial = dir.substr(0, next);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST) return false;
        pos = next + 1;
    }
    // Checks again because EEXIST can also come from a file that is not a directory.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string YMPI_PlatformBase::getBaseHomeDirectory() const { return PlatformHomeDirectory(); }

std::string YMPI_PlatformBase::getVantorTempDirectory() const {
    std::string dir = PlatformHomeDirectory() + "/tmp";
    PlatformMakeDirs(dir);
    return dir;
}

const char* YMPI_Focus::getFocusClientName(bool) {
    // thread_local, so the returned text is overwritten only by calls on the same thread.
    static thread_local std::string name;
    const char* env = std::getenv("REVU_CLIENT_NAME");
    // A set but empty variable gives an empty name and so a null result, with no fallback.
    if (env) {
        name = env;
    } else {
        std::string reg;
        if (RegistryGetStr(kRevuSection, "sCLIENT_NAME", reg)) {
            name = reg;
        } else {
            char host[256] = {0};
            if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
            name = host;
        }
    }
    return name.empty() ? nullptr : name.c_str();
}

std::string YMClient::getName() const {
    std::string name;
    // Client 7 is looked up as "s7"; a missing or empty value falls back to the focus name.
    if (RegistryGetStr("Clients", "s" + std::to_string(id_), name) && !name.empty()) return name;
    const char* focus = YMPI_Focus::getFocusClientName(false);
    return focus ? focus : "";
}

std::string YMPI_HubClient::getJobResultsDirectory(const std::string& clientName) const {
    // Rejects names that could leave the base folder, so a result is always one level below it.
    if (clientName.empty() || clientName.find('/') != std::string::npos || clientName == "." ||
        clientName == "..")
        return std::string();
    std::string base;
    if (!RegistryGetStr(kRevuSection, "sJOB_RESULTS_DIR", base) || base.empty())
        base = PlatformHomeDirectory() + "/JobResults";
    std::string dir = base + "/" + clientName;
    return PlatformMakeDirs(dir) ? dir : std::string();
}
