// revu seed import: loads the seed files of an offline seeding into a
// destination LUN; the next backup into that destination is incremental
// against the seed.
#include <cstdio>

#include "host/Args.h"
#include "host/Common.h"
#include "host/HostUtil.h"
#include "host/Seed.h"

namespace host {

namespace {
const char* const kUsage =
    "usage: revu seed import --seed MANIFEST_OR_DIR --dest DIR [--force]\n"
    "  checks every seed file's SHA-1 and writes DIR/lun from them\n"
    "  --force   replace an existing DIR/lun\n";
}

int CmdSeed(const std::vector<std::string>& argv) {
    // force and verbose are flags; seed, dest and log-level take values.
    Args a(argv, {"seed", "dest", "log-level"}, {"force", "verbose"});
    if (a.help()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!a.ok()) return UsageError(a.error(), kUsage);
    const auto& p = a.positional();
    // import is the only seed command; any other word, or any extra word, is a usage error.
    if (p.size() != 1 || p[0] != "import") return UsageError("the seed command is import", kUsage);
    if (!SetupLogging(a.Get("log-level"), a.Has("verbose")))
        return UsageError("--log-level takes a number from -1 to 7", kUsage);
    if (!a.Has("seed") || !a.Has("dest")) return UsageError("--seed and --dest are required", kUsage);
    // The clock starts before the import, so the printed duration covers the whole import.
    double t0 = MonotonicSeconds();
    ImportResult r;
    std::string dest = AbsolutePath(a.Get("dest"));
    // Both paths are made absolute first; with --force an existing DIR/lun is replaced, as the
    // usage says.
    CTuError err = ImportSeed(AbsolutePath(a.Get("seed")), dest, a.Has("force"), &r);
    if (err.IsError()) return Fail(err);
    // All the figures printed come from r as filled in by ImportSeed.
    std::printf("seed imported: %s -> %s/lun\n", r.manifest.c_str(), dest.c_str());
    std::printf("  seed files      %zu\n", r.pieces);
    std::printf("  lun size        %llu (%s)\n", r.lunSize, HumanBytes(static_cast<double>(r.lunSize)).c_str());
    std::printf("  bytes written   %llu\n", r.bytesWritten);
    std::printf("  duration        %s\n", HumanDuration(MonotonicSeconds() - t0).c_str());
    return kExitOk;
}

}  // namespace host
