// revu checksum: the library's diagnostic checksum tools.
//   create   hashes every used extent of a snapshot into a new database
//   compare  hashes a snapshot and compares it with a job's database
//   file     hashes a plain file block by block
// The databases land under $REVU_HOME/tmp/REVUChecksumCompare; the extent
// size is the registry value iREVU_BLOCK_SIZE (65536 when unset).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "host/Args.h"
#include "host/Common.h"
#include "host/DestState.h"
#include "host/HostUtil.h"
#include "platform/PlatformInfo.h"
#include "platform/REVUUtils.h"
#include "revu/REVUVolumeReader.h"

namespace host {

namespace {

// The subcommand is the single positional word; options listed in Args but not used by the chosen
// subcommand are accepted and ignored.
const char* const kUsage =
    "usage: revu checksum create --source SNAPSHOT [--name NAME]\n"
    "       revu checksum compare --source SNAPSHOT (--db FILE | --dest DIR [--volume ID]) [--filer NAME]\n"
    "       revu checksum file --file PATH\n"
    "  --name NAME   names the new database vol<NAME>.db (default: from the source path)\n"
    "  --db FILE     the checksum database to compare with\n"
    "  --dest DIR    compare with the database of the backups into DIR (of --volume, default: the source)\n";

// A database name part made of a path: one plain file name.
std::string PlainName(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Each character outside letters, digits, '-', '_' and '.' becomes '_', so "/mnt/snap 1"
        // turns into "_mnt_snap_1" before the leading characters are stripped below.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.';
        out += ok ? c : '_';
    }
    while (!out.empty() && (out[0] == '.' || out[0] == '_')) out.erase(0, 1);
    // A longer name keeps only its last 80 characters, the end of the path.
    if (out.size() > 80) out = out.substr(out.size() - 80);
    // A name left empty, as from "/" or "...", falls back to "volume".
    return out.empty() ? std::string("volume") : out;
}

// The extent size a database was made with; refuses a file that is no
// checksum database.
CTuError DatabaseExtentSize(const std::string& path, unsigned int* extentSize) {
    // The header is read as 20 bytes: an 8-byte signature, then three big-endian 32-bit words at
    // offsets 8, 12 and 16.
    std::string head(20, '\0');
    // O_NONBLOCK keeps the open from blocking when a FIFO is given as the database.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open %s", path.c_str());
    size_t got = 0;
    CTuError err = PreadFull(fd, &head[0], head.size(), 0, &got, path);
    ::close(fd);
    if (err.IsError()) return err;
    // A file shorter than 20 bytes leaves got below 20; trimming head to got lets the size test
    // below refuse it.
    head.resize(got);
    static const unsigned char kSig[8] = {0x52, 0x45, 0x56, 0x55, 0x44, 0x42, 0x0A, 0xEA};
    // A file under 20 bytes, or one whose first 8 bytes differ from kSig, is refused with EINVAL.
    if (head.size() < 20 || head.compare(0, 8, std::string(reinterpret_cast<const char*>(kSig), 8)) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s is not a checksum database", path.c_str());
    // Builds a word from four bytes, most significant first, so the bytes 00 01 00 00 give 65536.
    auto be32 = [&head](size_t at) {
        return (static_cast<unsigned int>(static_cast<unsigned char>(head[at])) << 24) |
               (static_cast<unsigned int>(static_cast<unsigned char>(head[at + 1])) << 16) |
               (static_cast<unsigned int>(static_cast<unsigned char>(head[at + 2])) << 8) |
               static_cast<unsigned int>(static_cast<unsigned char>(head[at + 3]));
    };
    unsigned int es = be32(8), cl = be32(12), check = be32(16);
    // The word at 12 must be 20, and the word at 16 must equal the extent size times 11 plus 20.
    // For 65536-byte extents that is 720896 + 20 = 720916. Any mismatch is reported as a corrupt
    // header (EBADF).
    if (es * 11u + cl != check || cl != 20)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "%s has a corrupt header", path.c_str());
    *extentSize = es;
    return CTuError();
}

// Every run starts at checkpoint 0 with the fixed kAppTypeId and kArchGroupCopyId; only the
// source, the volume id and appId vary between callers.
void Configure(REVUVolumeReader& r, const std::string& source, const std::string& volumeId, unsigned long appId) {
    r.setInitCheckPoint(0);
    r.setSnapshot("", source);
    r.setVolumeID(volumeId);
    r.setSourceVolumeMountPath(source);
    r.setAppTypeId(kAppTypeId);
    r.setArchGroupCopyId(kArchGroupCopyId);
    r.setAppId(appId);
}

}  // namespace

int CmdChecksum(const std::vector<std::string>& argv) {
    // The first list holds the options that take a value, the second the flags; verbose is the
    // only flag.
    Args a(argv, {"source", "name", "db", "dest", "volume", "filer", "file", "log-level"}, {"verbose"});
    if (a.help()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!a.ok()) return UsageError(a.error(), kUsage);
    const auto& p = a.positional();
    if (p.size() != 1) return UsageError("one checksum command is required", kUsage);
    if (!SetupLogging(a.Get("log-level"), a.Has("verbose")))
        return UsageError("--log-level takes a number from -1 to 7", kUsage);
    const std::string& cmd = p[0];
    // source is made absolute once here and is shared by create and compare; the file subcommand
    // reads --file instead.
    std::string source = a.Has("source") ? AbsolutePath(a.Get("source")) : std::string();
    std::string tmp = YMPI_PlatformBase().getVantorTempDirectory();

    // The reader is made before the subcommand is checked, so on a platform with no reader every
    // subcommand fails, even an unknown one.
    std::unique_ptr<REVUVolumeReader> reader(REVUVolumeReader::getVolumeReader(0));
    std::printf("\n");
    if (!reader) return Fail("no volume reader for this platform");
    reader->setJobId(0);

    if (cmd == "create") {
        if (source.empty()) return UsageError("--source is required", kUsage);
        // --name is sanitised like a path, so --name a/b gives the database vola_b.db.
        std::string name = a.Has("name") ? PlainName(a.Get("name")) : PlainName(source);
        Configure(*reader, source, name, 1);
        CTuError err = reader->REVUChecksumCreate();
        if (err.IsError()) return Fail(err);
        // The printed path is built here from tmp and name; it is not reported back by the reader.
        std::printf("checksum database: %s/REVUChecksumCompare/LiveVolume/vol%s.db\n", tmp.c_str(), name.c_str());
        return kExitOk;
    }
    if (cmd == "file") {
        std::string file = a.Get("file");
        if (file.empty()) return UsageError("--file is required", kUsage);
        file = AbsolutePath(file);
        // The tool takes the file's path as the volume id.
        Configure(*reader, file, file, 1);
        // The printed database path below is the same whatever file is hashed.
        CTuError err = reader->REVUCreateChecksumForCorruptSnap();
        if (err.IsError()) return Fail(err);
        std::printf("checksum database: %s/REVUChecksumCompare/CorruptSnap/voltest.db\n", tmp.c_str());
        return kExitOk;
    }
    if (cmd == "compare") {
        if (source.empty()) return UsageError("--source is required", kUsage);
        // Exactly one of --db and --dest is required: giving both or neither is a usage error.
        if (a.Has("db") == a.Has("dest")) return UsageError("give either --db or --dest", kUsage);
        std::string db = a.Get("db");
        unsigned long appId = 1;
        if (a.Has("dest")) {
            DestState state;
            std::string why;
            // Only a state file that loads as kOk counts; when why is set, it is appended to the
            // message.
            if (LoadDestState(DestPaths(AbsolutePath(a.Get("dest"))).state, &state, &why) != FileStatus::kOk)
                return Fail(a.Get("dest") + " is not a REVU destination" + (why.empty() ? "" : ": " + why));
            // The destination's appId replaces the default 1 and is used both for the generated
            // path and for the reader below.
            appId = AppIdForDestination(state.destId);
            std::string volume = a.Get("volume", source);
            REVUUtils settings(kArchGroupCopyId, kAppTypeId, appId, volume, volume, 0, 0, "");
            // db is overwritten with the path generated for this destination and volume.
            CTuError err = settings.GenerateREVUDBFilePath(db);
            if (err.IsError()) return Fail(err);
        }
        unsigned int dbExtent = 0;
        // Both routes reach this header check, so a generated path with no file behind it fails
        // here with the open error.
        CTuError err = DatabaseExtentSize(db, &dbExtent);
        if (err.IsError()) return Fail(err);
        unsigned int current = RegistryExtentSize();
        // Checksums of extents of different sizes cover unrelated byte ranges. A database made
        // with 65536 while the registry now says 131072 is therefore refused before any hashing.
        if (dbExtent != current)
            return Fail("the database " + db + " was made with " + std::to_string(dbExtent) +
                        "-byte extents, the registry says " + std::to_string(current) +
                        " (iREVU_BLOCK_SIZE): the comparison would be meaningless");
        Configure(*reader, source, PlainName(a.Get("volume", source)), appId);
        // The filer name defaults to "local" and is sanitised like the volume id.
        reader->destFiler = PlainName(a.Get("filer", "local"));
        err = reader->REVUCreateAndCompareChecksum(db.c_str());
        if (err.IsError()) return Fail(err);
        return kExitOk;
    }
    return UsageError("unknown checksum command " + cmd, kUsage);
}

}  // namespace host
