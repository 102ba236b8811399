// revu_reader: the offline-seeding program the library starts for a
// seeding job. Its command line, built by the library:
//
//   revu_reader -z OPTIONS -p vault_start -f FILER_revu_reader
//               -o "OUTDIR/CLIENT_C_FILER_FQTREE@COUNT" CLIENT:CLIENTSOURCEPATH
//
// OPTIONS is the registry value sREVU_READER_OPTIONS, which revu backup
// --offline-seed sets to "job=<job id>[,piece=<bytes>]": the job whose
// request text (and seed plan) revu wrote into the job store. revu_reader
// runs that request's data step with the filer name it was given, so the
// library treats it as the seeding data request: every used extent reaches
// our SeedWriterHost, which writes the seed files under the output name,
// and the checksum database is copied to the base folder at the end.
//
// Exit status 0 only when the seed files and their manifest are complete.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/Common.h"
#include "host/HostUtil.h"
#include "host/Seed.h"
#include "platform/PlatformInfo.h"
#include "platform/Registry.h"
#include "platform/REVUUtils.h"
#include "revu/REVUReader.h"

namespace {

const unsigned long long kDefaultSeedMb = 2048;

int Fail(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "revu_reader: %s\n", text.c_str());
    return 1;
}

bool IsFlag(const std::string& s) { return s == "-z" || s == "-p" || s == "-f" || s == "-o"; }

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (IsFlag(a)) {
            // "-z" with empty options is followed straight by the next flag.
            if (i + 1 < argc && !IsFlag(argv[i + 1]))
                opt[a] = argv[++i];
            else
                opt[a] = "";
            continue;
        }
        rest.push_back(a);
    }
    const std::string filer = opt["-f"];
    const std::string outName = opt["-o"];
    if (filer.empty() || outName.empty() || outName.find('\n') != std::string::npos)
        return Fail("usage: revu_reader -z OPTIONS -p vault_start -f FILER_revu_reader -o OUTPUT CLIENT:PATH");
    if (filer.find("_revu_reader") == std::string::npos)
        return Fail("the filer name [" + filer + "] is not a seeding data request's");

    unsigned long long jobId = 0, piece = 0;
    std::string options = opt["-z"];
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t comma = options.find(',', pos);
        if (comma == std::string::npos) comma = options.size();
        std::string item = options.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "job") {
            if (!host::ParseU64(value, &jobId) || jobId == 0) return Fail("bad job id in the options: " + item);
        } else if (key == "piece") {
            if (!host::ParseU64(value, &piece) || piece < 65536 || piece % 65536 != 0)
                return Fail("bad seed file size in the options: " + item);
        } else {
            return Fail("unknown option [" + item + "]");
        }
    }
    if (jobId == 0) return Fail("no job in the options (job=<id>): nothing to seed");

    std::string request, planText, why;
    CTuError err = host::ReadSmallFile(host::SeedRequestPath(jobId), 64 * 1024, &request);
    if (err.IsSuccess()) err = host::ReadSmallFile(host::SeedPlanPath(jobId), 64 * 1024, &planText);
    if (err.IsError()) return Fail(err.AsString());
    host::SeedPlan plan;
    if (!host::ParseSeedPlan(planText, &plan, &why)) return Fail("the seed plan of job " + std::to_string(jobId) + " is invalid: " + why);
    std::map<std::string, std::string> kv;
    if (!ParseBackupRequest(request, kv, why)) return Fail("the request of job " + std::to_string(jobId) + " is invalid: " + why);
    // The seeding data request goes to the filer name we were given.
    kv["filer"] = filer;
    std::string seedRequest;
    for (const auto& e : kv) seedRequest += e.first + "=" + e.second + "\n";

    if (piece == 0) {
        int mb = 0;
        unsigned long long sizeMb = kDefaultSeedMb;
        if (REVUUtils::GetRegInt(kRevuSection, nullptr, "iMAX_SEED_FILE_SIZE", &mb) && mb >= 2048)
            sizeMb = static_cast<unsigned long long>(mb);
        piece = sizeMb << 20;
    }

    std::string source = kv.count("source_volume") ? kv["source_volume"] : std::string();
    host::SeedWriterHost seedHost(outName, piece, filer, kv.count("qtree") ? kv["qtree"] : std::string(), source);
    REVUReader reader;
    reader.hostInterface = &seedHost;
    reader.jobId = jobId;
    reader.initCheckPoint = static_cast<int>(plan.band);
    // A seed holds every used extent, whatever a database says.
    reader.forceFull = true;
    reader.SetBackUpRequest(seedRequest.c_str());
    err = reader.SendFSMetadata();
    if (err.IsSuccess()) err = reader.SendFSData();
    std::string manifest;
    if (err.IsSuccess()) err = seedHost.Finish(plan, jobId, &manifest);
    if (err.IsSuccess()) err = host::WriteFileDurable(host::SeedResultPath(jobId), manifest);
    if (err.IsError()) return Fail(err.AsString());
    std::printf("\nrevu_reader: %zu seed files written, manifest %s\n", seedHost.pieceCount(), manifest.c_str());
    return 0;
}
