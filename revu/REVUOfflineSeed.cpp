// Offline seeding: instead of streaming the volume, run the external
// revu_reader program, which writes it into seed files under a local
// output directory.
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/PlatformInfo.h"
#include "platform/YmProcess.h"
#include "revu/REVUVolumeReader.h"

namespace {
const char* const kLabel = "REVUVolumeReader::StartREVUReaderForOfflineSeeding ";
const char* const kSection = "~Orvalent/REVU";
const int kMinSeedFileMB = 2048;
}  // namespace

void normalizeSrc_path(std::string& path) {
    for (char& c : path)
        if (c == '/') c = '.';
}

CTuError REVUVolumeReader::StartREVUReaderForOfflineSeeding(std::string filer, std::string qtree,
                                                            std::string clientSourcePath, std::string,
                                                            std::string, std::string clientName,
                                                            long long sizeBytes) {
    const unsigned long long job = jobId;
    normalizeSrc_path(qtree);

    int fileCount = 0;
    int maxSeedFileMB = 0;
    if (REVUUtils::GetRegInt(kSection, nullptr, "iMAX_SEED_FILE_SIZE", &maxSeedFileMB)) {
        log.DebugLvl(kLabel, -1, job, "Got iMAX_SEED_FILE_SIZE : %d MBs files per seeded volume ", maxSeedFileMB);
        if (maxSeedFileMB >= kMinSeedFileMB) {
            // Held to what an int can say: a wrapped count would hand the
            // program a negative or unrelated number.
            long long count = (sizeBytes / (1LL << 20)) / static_cast<long long>(maxSeedFileMB);
            if (count < 0) count = 0;
            if (count > INT_MAX) count = INT_MAX;
            fileCount = static_cast<int>(count);
        } else {
            log.DebugLvl(kLabel, -1, job,
                         "iMAX_SEED_FILE_SIZE is less then 2048 (in MBs) , using default 2048 MBs file size");
        }
    }

    const std::string baseHome = YMPI_PlatformBase().getBaseHomeDirectory();
    std::string programDir;
    if (REVUUtils::GetRegStr(kSection, nullptr, "sREVU_READER_EXE_DIR", programDir))
        log.DebugLvl(kLabel, -1, job, "Got dirctory for revu_reader from registry sREVU_READER_EXE_DIR : %s",
                     programDir.c_str());
    else
        programDir = baseHome;
    std::string outputDir;
    if (REVUUtils::GetRegStr(kSection, nullptr, "sREVU_SEED_OUT_DIR", outputDir))
        log.DebugLvl(kLabel, -1, job, "Got path for output directory from registry sREVU_SEED_OUT_DIR : %s",
                     outputDir.c_str());
    else
        outputDir = baseHome;
    std::string options;
    if (REVUUtils::GetRegStr(kSection, nullptr, "sREVU_READER_OPTIONS", options))
        log.DebugLvl(kLabel, -1, job, "Got sREVU_READER_OPTIONS as  : %s", options.c_str());

    const std::string programPath = programDir + "/revu_reader";

    log.DebugLvl(kLabel, 0, job, "Destination Filer Name: %s", filer.c_str());
    log.DebugLvl(kLabel, 0, job, "Destination Qtree :%s", qtree.c_str());
    log.DebugLvl(kLabel, 0, job, "ClientName :%s", clientName.c_str());
    log.DebugLvl(kLabel, 0, job, "Client Source Path :%s", clientSourcePath.c_str());
    log.DebugLvl(kLabel, 0, job, "Max_files options for revu_reader :%d", fileCount);
    log.DebugLvl(kLabel, 0, job, "Path to revu_reader :%s", programPath.c_str());
    log.DebugLvl(kLabel, 0, job, "Options for revu_reader :%s", options.c_str());

    // The command line as text, for the log and the error messages. It is
    // built without a length limit: a long path or name is never cut.
    const std::string cmdline =
        TuFormat(" -z %s -p vault_start -f %s_revu_reader -o    \"%s/%s_C_%s_F%s@%d\" %s:%s ", options.c_str(),
                 filer.c_str(), outputDir.c_str(), clientName.c_str(), filer.c_str(), qtree.c_str(), fileCount,
                 clientName.c_str(), clientSourcePath.c_str());
    log.DebugLvl(kLabel, 0, job, "Starting REVU_reader with cmdline:[%s]", cmdline.c_str());

    // The arguments themselves are assembled from the values rather than
    // re-parsed from the text above, so a name holding quotes or blanks
    // arrives as the one argument it is meant to be. For ordinary values
    // the two agree exactly. The options are a fragment of a command line
    // by nature and are split like one.
    const std::string outputName =
        TuFormat("%s/%s_C_%s_F%s@%d", outputDir.c_str(), clientName.c_str(), filer.c_str(), qtree.c_str(), fileCount);
    std::vector<std::string> args;
    args.push_back("-z");
    for (auto& o : YmProcess::SplitArguments(options)) args.push_back(std::move(o));
    args.push_back("-p");
    args.push_back("vault_start");
    args.push_back("-f");
    args.push_back(filer + "_revu_reader");
    args.push_back("-o");
    args.push_back(outputName);
    args.push_back(clientName + ":" + clientSourcePath);

    YmProcess process;
    char error[YmProcess::kErrorBufferSize] = {0};
    if (!process.StartProcess(programPath, args, error, 0)) {
        log.DebugLvl(kLabel, -1, job, "Failed to start the process cmdline[%s],error[%s]", cmdline.c_str(), error);
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Failed to start the process cmdline[%s],error[%s]",
                                       cmdline.c_str(), error);
    }
    log.DebugLvl(kLabel, EvDebug::kNoLevel, job, "nREVUReaderProcId :[%d] ", static_cast<int>(process.GetChildPid()));

    int exitCode = 0;
    if (!process.WaitForProcessToEnd(exitCode, error, -1))
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "WaitForProcessToEnd failed, CommandLine=%s, error=%s",
                                       cmdline.c_str(), error);
    if (exitCode != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "failed to seed snapshot %s, return code:%d",
                                       clientSourcePath.c_str(), exitCode);
    return CTuError();
}
