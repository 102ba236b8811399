// A registry section file holding any bytes (the registry is a folder of
// text files anyone with access to the agent's home can edit). Never a
// crash; every value read is one line; a typed read succeeds only for a
// value of that type; and storing a value rewrites the section without
// losing or changing any other value that could be read before.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/Registry.h"
#include "platform/REVUUtils.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::string g_home;

// The scratch home goes away with the process.
void RemoveHome() {
    if (g_home.size() < 8) return;
    nftw(g_home.c_str(),
         [](const char* path, const struct stat*, int, struct FTW*) { (void)::remove(path);
             return 0; }, 16,
         FTW_DEPTH | FTW_PHYS);
}

const std::string& Home() {
    static std::string home = [] {
        // A tmpfs when there is one: every write of a section is fsync'ed.
        char shm[] = "/dev/shm/revu-registry-fuzz-XXXXXX";
        char tmp[] = "/tmp/revu-registry-fuzz-XXXXXX";
        const char* made = mkdtemp(shm);
        if (!made) made = mkdtemp(tmp);
        Check(made != nullptr);
        setenv("REVU_HOME", made, 1);
        g_home = made;
        std::atexit(RemoveHome);
        EvDebug::SetLevel(-2);
        std::string dir = std::string(made) + "/registry/~Orvalent";
        Check(::mkdir((std::string(made) + "/registry").c_str(), 0750) == 0);
        Check(::mkdir(dir.c_str(), 0750) == 0);
        return std::string(made);
    }();
    return home;
}

void WriteSection(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    Check(fd >= 0);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        Check(n > 0);
        off += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Home() + "/registry/~Orvalent/REVU";
    std::string text = data && size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    WriteSection(path, text);

    // The names the file seems to hold, and the ones the library asks for.
    std::set<std::string> names = {"iREVU_BLOCK_SIZE", "bREVU_OFFLINE_SEED", "sREVU_READER_EXE_DIR",
                                   "sREVU_DB_DIR",     "iMAX_SEED_FILE_SIZE", "bREVU_NO_DATA_SEND"};
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0 && eq < 64) names.insert(line.substr(0, eq));
        pos = nl + 1;
        if (names.size() > 64) break;
    }

    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& name : names) {
        std::string value;
        bool found = false;
        if (RegistryGet(kRevuSection, name, &value, &found).IsError() || !found) continue;
        Check(value.find('\n') == std::string::npos && value.find('\0') == std::string::npos);
        before.emplace_back(name, value);
        long long i = 0;
        bool f2 = false;
        if (RegistryGetInt64(kRevuSection, name, &i, &f2).IsSuccess()) Check(f2);
        bool b = false;
        if (RegistryGetBool(kRevuSection, name, &b, &f2).IsSuccess() && f2) {
            bool again = false;
            Check(RegistryParseBool(value, &again) && again == b);
        }
    }
    int blockSize = 0;
    (void)REVUUtils::GetRegInt("~Orvalent", "REVU", "iREVU_BLOCK_SIZE", &blockSize);
    std::string dir;
    (void)REVUUtils::GetRegStr("~Orvalent", "REVU", "sREVU_READER_EXE_DIR", dir);
    REVUUtils settings(1, 29, 7, "/vol", "/vol", 1, 0, "");
    unsigned int extent = 65536;
    if (settings.GetREVUBlockSize(extent).IsSuccess()) Check(extent > 0 && extent <= (1u << 30));
    (void)settings.isOfflineSeedingJob();

    // A write keeps every other value as it was.
    const std::string mine = "sREVU_FUZZ_VALUE";
    const std::string stored = "a value with = and # and blanks";
    if (RegistrySet(kRevuSection, mine, stored).IsSuccess()) {
        std::string value;
        bool found = false;
        Check(RegistryGet(kRevuSection, mine, &value, &found).IsSuccess() && found && value == stored);
        for (const auto& e : before) {
            if (e.first == mine) continue;
            Check(RegistryGet(kRevuSection, e.first, &value, &found).IsSuccess() && found && value == e.second);
        }
    }
    return 0;
}
