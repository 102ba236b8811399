// The backup request text, as the host hands it to the library: any bytes.
// Never a crash; a request that parses has only well-formed keys and
// one-line values without blanks at either end, and reads back the same
// when written out again; and whatever its source_volume says (slashes,
// "..", blanks, shell characters), the checksum database of the volume
// stays a plain file name inside the database folder.
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/EvDebug.h"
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

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A home of our own, so that the database folder is known and private.
const std::string& Home() {
    static std::string home = [] {
        char tmpl[] = "/tmp/revu-request-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        Check(made != nullptr);
        setenv("REVU_HOME", made, 1);
        g_home = made;
        std::atexit(RemoveHome);
        EvDebug::SetLevel(-2);  // no log traffic per input
        return std::string(made);
    }();
    return home;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& home = Home();
    std::string text = data && size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();

    std::map<std::string, std::string> kv;
    std::string why;
    if (ParseBackupRequest(text, kv, why)) {
        Check(!kv.empty() && why.empty());
        std::string again;
        for (const auto& e : kv) {
            Check(!e.first.empty());
            for (char c : e.first) Check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
            for (char c : e.second) Check(c != '\n' && c != '\0');
            if (!e.second.empty()) Check(!Blank(e.second.front()) && !Blank(e.second.back()));
            again += e.first + "=" + e.second + "\n";
        }
        std::map<std::string, std::string> kv2;
        Check(ParseBackupRequest(again, kv2, why) && kv2 == kv);
    } else {
        Check(!why.empty());  // (what parsed before the bad line may be left in kv; callers drop it)
    }

    // The front end's settings object over the same text.
    // It takes a C string: the text ends at the first NUL byte.
    REVUUtils settings(text.c_str());
    Check(settings.RequestValid() == ParseBackupRequest(std::string(text.c_str()), kv, why));
    unsigned long long jobId = 0;
    (void)settings.GetJobId(jobId);
    std::string value;
    (void)settings.GetSnapShotPath(value);
    (void)settings.GetVolumeMountPath(value);
    unsigned long long conformance = 0;
    (void)settings.GetCorvaneJobIdForDSMConformanceJob(conformance);
    int flag = 0;
    (void)settings.GetNoDataSendSettingFromReg(flag);

    std::string lunName;
    if (REVUUtils::NormalizeLunPath(lunName, text).IsSuccess()) {
        Check(!lunName.empty() && lunName.size() <= 200 && lunName[0] != '.');
        Check(lunName.find('/') == std::string::npos);
    }

    // The database path of the request's volume: a file directly inside
    // the database folder, whatever the volume's name.
    auto src = kv.find("source_volume");
    if (settings.RequestValid() && src != kv.end()) {
        REVUUtils fields(settings.GetArchGroupCopyId(), settings.GetAppTypeId(), settings.GetAppId(), src->second,
                         src->second, jobId, settings.GetClientId(), settings.GetAppGUID());
        std::string dbPath;
        if (fields.GenerateREVUDBFilePath(dbPath).IsSuccess()) {
            std::string dir = home + "/revudb/";
            Check(dbPath.compare(0, dir.size(), dir) == 0);
            std::string name = dbPath.substr(dir.size());
            Check(!name.empty() && name.find('/') == std::string::npos && name[0] != '.');
            Check(name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0);
        }
    }
    return 0;
}
