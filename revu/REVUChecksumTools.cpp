// The diagnostic checksum tools: build a checksum database for a snapshot
// (compared with a job's database on the way), for a live volume, or for a
// plain file, outside any replication job. They send nothing, never poll
// the job and never touch the job's own database. Their databases go under
// <temp>/REVUChecksumCompare/.
#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/CTuFile.h"
#include "platform/PlatformInfo.h"
#include "platform/TuSys.h"
#include "platform/Ymc.h"
#include "revu/REVUVolumeReader.h"
#include "revu/db/REVUCheckSumDB.h"
#include "revu/unix/REVUSnapReaderUnix.h"
#include "revu/unix/REVUVolumeReaderUnix.h"

namespace {

// Digest length of each record, in bytes. It is used both to create the new databases and to
// reject a source database whose records hold digests of another length, so the 20-byte memcmp in
// the comparison loop always compares digests of the same kind.
const int kCsumLen = 20;  // SHA-1
const char* const kCompareLabel = "REVUVolumeReader::REVUCreateAndCompareChecksum";
const char* const kLiveLabel = "REVUVolumeReader::REVUChecksumCreate";
const char* const kCorruptLabel = "REVUVolumeReader::REVUCreateChecksumForCorruptSnap";

// The tools tag their lines with the time of day in place of a job id.
unsigned long long ToolLogId() {
    // The double modulo keeps the id in 0..999999 even for a negative time: t = -5 gives ((-5 %
    // 1000000) + 1000000) % 1000000 = 999995, and t = 1700000123 gives 123.
    long long t = static_cast<long long>(TuSys().time(nullptr));
    return static_cast<unsigned long long>(((t % 1000000) + 1000000) % 1000000);
}

// Standard output of the tools; flushed when the tool returns, whichever
// way it does.
void Out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
// Each tool declares one of these first, so its destructor runs after every return path, including
// early error returns, and text written through Out reaches stdout before the tool hands back its
// result.
struct FlushOut {
    ~FlushOut() { std::fflush(stdout); }
};

// The used-extent bitmap of one tool run (the caller's copy), freed when
// the run ends.
class ToolBitmap {
public:
    // getBitmap fills count and err through the references; p may come back null, and the callers
    // check p, err and count together before using the bitmap.
    ToolBitmap(REVUVolumeReader& r, long long& count, CTuError& err) : p(r.getBitmap(count, err)) {}
    // Releasing with std::free means the bitmap getBitmap returns must come from the malloc
    // family.
    ~ToolBitmap() { std::free(p); }
    // Copying is deleted so exactly one object owns p and it is freed once.
    ToolBitmap(const ToolBitmap&) = delete;
    ToolBitmap& operator=(const ToolBitmap&) = delete;

    void* p = nullptr;
};

// What a tool needs before it can start; null when all is set. The
// comparison tool also names the destination and the job's identity.
const char* ConfigProblem(const REVUVolumeReader& r, bool compare) {
    // The checks run in a fixed order and the first failure is the one reported. A negative number
    // means unset, and for the volume and the snapshot any one of the number, id or path is
    // enough.
    if (r.initCheckPoint < 0) return "Initial checkpoint number hasn't been set yet.";
    if (r.sourceVolumeNumber < 0 && r.volumeID.empty()) return "Source volume ID hasn't been set yet.";
    if (r.snapshotNumber < 0 && r.snapshotId.empty() && r.snapshotPath.empty())
        return "Source snap info hasn't been set yet.";
    // Checked here on the configured value, before Prepare lets the settings object replace
    // extentSize.
    if (!isPow2(r.extentSize)) return "Extent size must be a power of 2.";
    if (compare) {
        if (r.appTypeId == 0) return "AppTypeId has not been set.";
        if (r.archGroupCopyId == 0) return "ArchGroupCopyId has not been set.";
        if (r.appId == 0 && r.appGUID.empty()) return "AppId has not been set.";
    }
    if (r.sourceVolumeMountPath.empty()) return "Source volume mount path has not been set.";
    // Only the comparison tool needs the filer, because its database name embeds it.
    if (compare && r.destFiler.empty()) return "Destination filer name hasn't been set yet.";
    return nullptr;
}

// Configuration check, settings object and the extent size in force.
CTuError Prepare(REVUVolumeReader& r, bool compare) {
    // A configuration problem becomes an EINVAL error carrying the reason text, and no settings
    // object is built.
    if (const char* why = ConfigProblem(r, compare)) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s", why);
    // An existing settings object is reused as is, so repeated tool runs on the same reader do not
    // build another one.
    if (!r.settings) {
        // The tools name the snapshot where the syncs name the volume.
        r.settings = new (std::nothrow) REVUUtils(r.archGroupCopyId, r.appTypeId, r.appId, r.sourceVolumeMountPath,
                                                  r.snapshotPath, r.jobId, r.clientId, r.appGUID);
        if (!r.settings) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Unable to allocate the REVUUtil object");
    }
    // The size goes through a local and back. The return value is ignored, so if the lookup leaves
    // size untouched, the configured extent size stays in force.
    unsigned int size = r.extentSize;
    (void)r.settings->GetREVUBlockSize(size);
    r.extentSize = size;
    return CTuError();
}

// Logs the job settings at level 1. The Volume line shows the snapshot path for the comparison
// tool and the volume id for the others.
void Banner(REVUVolumeReader& r, const char* label, unsigned long long logId, bool compare) {
    r.log.DebugLvl(label, 1, logId, "Starting sync of snap %lld (%s), volume %lld to destination %s", r.snapshotNumber,
                   r.snapshotPath.c_str(), r.sourceVolumeNumber, r.destFiler.c_str());
    r.log.DebugLvl(label, 1, logId, "  AppTypeId: %d", static_cast<int>(r.appTypeId));
    r.log.DebugLvl(label, 1, logId, "  AppId: %d", static_cast<int>(r.appId));
    r.log.DebugLvl(label, 1, logId, "  Snapshot: %lld (%s)", r.snapshotNumber, r.snapshotPath.c_str());
    r.log.DebugLvl(label, 1, logId, "  Volume: %s", compare ? r.snapshotPath.c_str() : r.volumeID.c_str());
    if (compare) r.log.DebugLvl(label, 1, logId, "  Dest Filer: %s", r.destFiler.c_str());
    r.log.DebugLvl(label, 1, logId, "  Extent Size: %d", static_cast<int>(r.extentSize));
    r.log.DebugLvl(label, 1, logId, "  Checkpoint: %d", r.initCheckPoint);
}

// The part of a volume id between its first "{" and the first "}" after
// it; from the start without a "{", to the end without a "}".
std::string VolumeGuidText(const std::string& volumeID) {
    // Example: "x{ab-12}y" gives open 1, start 2 and close 7, so the result is "ab-12". With "{ab"
    // it is "ab", and with "plain" it is the whole string.
    size_t open = volumeID.find('{');
    size_t start = open == std::string::npos ? 0 : open + 1;
    size_t close = volumeID.find('}', start);
    return volumeID.substr(start, close == std::string::npos ? std::string::npos : close - start);
}

// The database name is made of texts the host hands over (volume id, filer
// name): it must stay one plain name inside the tool's folder.
CTuError CheckDbName(const std::string& name) {
    // A leading dot also rules out "." and "..". A '/' would add a path level and an embedded NUL
    // would cut the name short in C calls, so either would place the file somewhere other than the
    // intended folder.
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "The REVU DB name [%s] is not a plain file name: the volume id or the "
                                       "destination filer name would take it out of its folder",
                                       name.c_str());
    return CTuError();
}

// Turns a YmException from the hash into a CTuError carrying the exception's errno, logged at the
// caller's level. On success, digest holds the 20-byte SHA-1 of len bytes of data.
CTuError Sha1(const void* data, size_t len, YmcBucket& digest, REVUVolumeReader& r, const char* label,
              unsigned long long logId, int level) {
    try {
        Ymc::sha1(data, len, digest);
    } catch (const YmException& ex) {
        r.log.DebugLvl(label, level, logId, "Failed to encrypt the data , error:[%s]", ex.Message().c_str());
        return FXErrorUtil::ErrorErrNo(FX_HERE, ex.ErrNo(), "Failed to encrypt the data , error:[%s]",
                                       ex.Message().c_str());
    }
    return CTuError();
}

// Records still buffered reach the file here; a database that could not be
// written whole is a failed tool, not a finished one.
CTuError CloseDb(REVUCheckSumDB& db, const std::string& path) {
    // close() returns nothing, so the outcome of the final write is fetched separately through
    // lastCloseError.
    db.close();
    CTuError err = db.lastCloseError();
    if (err.IsError()) err.Push(FX_HERE, "Couldn't write REVU DB %s", path.c_str());
    return err;
}

std::unique_ptr<unsigned char[]> ExtentBuffer(unsigned int size) {
    // The nothrow new returns null on failure, which every caller checks. The trailing ()
    // zero-fills the buffer.
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size]());
}

// Reads up to count bytes, stopping early only at the end of the file.
CTuError ReadBlock(CTuFile& file, unsigned char* buf, unsigned int count, unsigned int* got) {
    *got = 0;
    // Read may return fewer bytes than asked. Example: count 4096 with reads of 1000 and then 3096
    // fills the block in two passes, and a read of 0 means end of file, leaving *got short.
    while (*got < count) {
        unsigned int n = 0;
        CTuError err = file.Read(buf + *got, count - *got, &n);
        if (err.IsError()) return err;
        if (n == 0) break;
        *got += n;
    }
    return CTuError();
}

// The opening steps shared by the live-volume and corrupt-snapshot tools:
// checks, banner, folder <temp>/REVUChecksumCompare/<folder>/ and a new
// database "vol<nameBody>.db" in it.
CTuError OpenCreationTool(REVUVolumeReader& r, const char* label, unsigned long long logId, const char* folderName,
                          const std::string& nameBody, REVUCheckSumDB& db, std::string* dbPath) {
    // Validates the configuration without the comparison-only fields, so a destination filer is
    // not required.
    CTuError err = Prepare(r, false);
    if (err.IsError()) return err;
    Banner(r, label, logId, false);

    // The corrupt-snapshot tool passes a fixed body, so each run of it uses the same database
    // path.
    std::string name = TuFormat("vol%s.db", nameBody.c_str());
    std::string folder = CTuPath::Append(YMPI_HubClient().getVantorTempDirectory(),
                                         std::string("REVUChecksumCompare") + "/" + folderName + "/");
    r.log.DebugLvl(label, EvDebug::kNoLevel, logId, "The db name is : %s", name.c_str());
    r.log.DebugLvl(label, 1, logId, "Temp directory path is given by %s", folder.c_str());
    // The name is checked before any folder is created, so a rejected name leaves nothing on disk.
    err = CheckDbName(name);
    if (err.IsError()) return err;

    err = CTuDirectory::Create(folder, true);
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't create REVU DB directory %s", folder.c_str());
        return err;
    }
    *dbPath = CTuPath::Append(folder, name);
    db.setJobId(r.jobId);
    // Created after Prepare, so the database records the extent size actually in force, together
    // with the 20-byte digest length.
    err = db.create(*dbPath, static_cast<int>(r.extentSize), kCsumLen);
    if (err.IsError()) {
        // The creation error also goes to stdout, because these tools report to a console.
        Out("Error:" + err.AsString() + "\n");
        err.Push(FX_HERE, "Couldn't open REVU DB %s", dbPath->c_str());
        return err;
    }
    return CTuError();
}

}  // namespace

unsigned long long REVUVolumeReader::GetFileSize(std::string path) {
    struct stat64 st;
    // A failed stat is reported as ~0ULL, not as an error. The comparison tool skips that value,
    // and the corrupt-snapshot tool, once the value is turned into -1, gets a block count of 0 for
    // any extent size above 1.
    if (::stat64(path.c_str(), &st) != 0) return ~0ULL;
    return static_cast<unsigned long long>(st.st_size);
}

CTuError REVUVolumeReader::REVUCreateAndCompareChecksum(const char* sourceDbPath) {
    const char* const label = kCompareLabel;
    const unsigned long long logId = ToolLogId();
    // A null source path becomes the empty string, which is then handed to srcDb.open.
    const std::string srcPath = sourceDbPath ? sourceDbPath : "";
    FlushOut flushOut;

    CTuError err = Prepare(*this, true);
    if (err.IsError()) return err;
    Banner(*this, label, logId, true);

    // The new database's place and name.
    std::string tempDir = YMPI_HubClient().getVantorTempDirectory();
    // These ids form both the folder path and the file name. Example: copy 5, type 3, app 7,
    // volume id "x{ab}" and filer "f1" give the folder .../SnapChecksumDB/5/3/7/ and the name
    // "vol5_3_7_ab_f1.db".
    std::string agc = std::to_string(archGroupCopyId);
    std::string type = std::to_string(appTypeId);
    std::string app = std::to_string(appId);
    std::string rel = std::string("REVUChecksumCompare") + "/" + "SnapChecksumDB" + "/" + agc + "/" + type + "/" +
                      app + "/";
    log.DebugLvl(label, 1, logId, "Temp directory path is given by %s", tempDir.c_str());
    std::string name = TuFormat("vol%s_%s_%s_%s_%s.db", agc.c_str(), type.c_str(), app.c_str(),
                                VolumeGuidText(volumeID).c_str(), destFiler.c_str());
    log.DebugLvl(label, 1, logId, "The db name is : %s", name.c_str());
    err = CheckDbName(name);
    if (err.IsError()) return err;

    std::string folder = CTuPath::Append(tempDir, rel);
    // The folder is created only when it is missing, so runs for the same job share it.
    if (!CTuPath::Exists(folder)) {
        err = CTuDirectory::Create(folder, true);
        if (err.IsError()) {
            err.Push(FX_HERE, "Couldn't create REVU DB directory %s", folder.c_str());
            return err;
        }
    }
    std::string newPath = CTuPath::Append(folder, name);
    Out("\n\nSource Checksum File: " + srcPath + "\n" + "\nDestinantion CheckSum File: " + newPath + "\n\n");

    REVUCheckSumDB newDb;
    newDb.setJobId(jobId);
    // The new database is created before the bitmap, the snapshot reader and the source database
    // are checked, so any failure after this point returns with the file already made.
    err = newDb.create(newPath, static_cast<int>(extentSize), kCsumLen);
    if (err.IsError()) {
        Out("Error:" + err.AsString() + "\n");
        err.Push(FX_HERE, "Couldn't open REVU DB %s", newPath.c_str());
        return err;
    }

    // Geometry: the tool needs the used-extent bitmap of a known file system.
    long long count = 0;
    CTuError bitmapErr;
    ToolBitmap bitmap(*this, count, bitmapErr);
    log.DebugLvl(label, 3, logId, "The count given is %d", static_cast<int>(count));
    // Any of the three conditions ends the run. The message names the bitmap error if there is
    // one, otherwise whichever of the count or the null bitmap caused the refusal.
    if (!bitmap.p || bitmapErr.IsError() || count <= 0) {
        std::string text = bitmapErr.IsError() ? bitmapErr.AsString()
                                               : (count <= 0 ? "extent count 0" : "no used-block bitmap");
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Couldn't open bitmap for snapshot [%s],error=[%s]",
                                       snapshotPath.c_str(), text.c_str());
    }

    CTuError snapErr;
    // The snapshot path is passed twice. Errors come back through snapErr, not through a return
    // value.
    std::unique_ptr<REVUSnapReaderUnix> snap(new REVUSnapReaderUnix(
        snapshotPath, snapshotPath, static_cast<int>(extentSize), snapErr, static_cast<long long>(jobId)));
    if (snapErr.IsError()) {
        std::string text = snapErr.AsString();
        snapErr.Push(FX_HERE, "Couldn't initialize reader for snap device %s, error [%s]", snapshotPath.c_str(),
                     text.c_str());
        return snapErr;
    }
    std::unique_ptr<unsigned char[]> buffer = ExtentBuffer(extentSize);
    if (!buffer) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't allocate %u bytes", extentSize);

    REVUCheckSumDB srcDb;
    srcDb.setJobId(jobId);
    err = srcDb.open(srcPath);
    if (err.IsError()) {
        log.DebugLvl(label, 1, logId, "Error Opening file %s\n", srcPath.c_str());
        err.Push(FX_HERE, "Error Opening file %s\n", srcPath.c_str());
        return err;
    }
    // Records are compared byte for byte with SHA-1 digests of extents of
    // the size in force; any other database describes something else.
    if (srcDb.csumLen() != kCsumLen) {
        log.DebugLvl(label, 1, logId, "REVU DB %s holds checksums of %d bytes, not %d", srcPath.c_str(),
                     srcDb.csumLen(), kCsumLen);
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "REVU DB %s holds checksums of %d bytes, not %d",
                                       srcPath.c_str(), srcDb.csumLen(), kCsumLen);
    }
    // Both sides must describe extents of the same size, or record e would cover different bytes
    // in each database.
    if (srcDb.extentSize() != static_cast<int>(extentSize)) {
        log.DebugLvl(label, 1, logId, "REVU DB %s describes extents of %d bytes, not %u", srcPath.c_str(),
                     srcDb.extentSize(), extentSize);
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "REVU DB %s describes extents of %d bytes, not %u",
                                       srcPath.c_str(), srcDb.extentSize(), extentSize);
    }

    // Whole records after the 20-byte header: that is what the database
    // holds, whatever its length.
    unsigned long long srcSize = GetFileSize(srcPath);
    log.DebugLvl(label, 1, logId, "The source file size is: %ld", static_cast<long>(srcSize));
    // Each record is 24 bytes: the 20-byte digest and 4 more bytes. Example: a 2430-byte file
    // gives (2430 - 20) / 24 = 100 records, and the trailing 10 bytes are ignored.
    const unsigned long long recordBytes = static_cast<unsigned long long>(kCsumLen) + 4;
    long long srcRecords = 0;
    if (srcSize != ~0ULL && srcSize > static_cast<unsigned long long>(REVUCheckSumDB::kHeaderSize))
        srcRecords = static_cast<long long>((srcSize - REVUCheckSumDB::kHeaderSize) / recordBytes);
    log.DebugLvl(label, 1, logId, "The total number of extents from source file size is: %ld",
                 static_cast<long>(srcRecords));

    // The loop runs to the larger of the two counts, so extents known only to the source database
    // or only to the volume are still visited.
    long long limit = count;
    if (srcRecords > count) {
        limit = srcRecords;
        log.DebugLvl(label, 1, logId, "The source extent count is greater than destination extent count [%lld]", limit);
    } else if (srcRecords < count) {
        log.DebugLvl(label, 1, logId, "The destination extent count is greater than source extent count [%lld]",
                     limit);
    } else {
        log.DebugLvl(label, 1, logId, "The source extent count is equal to destination extent count [%lld]", limit);
    }

    std::vector<long long> changed;
    unsigned char stored[kCsumLen];
    YmcBucket digest;
    long long e = 0;
    for (; e < limit; ++e) {
        // The checkpoint goes through an aligned local: initCheckPoint is a
        // member of a packed class.
        int checkpoint = initCheckPoint;
        // A read failure here means no usable stored record for extent e. The bitmap then decides
        // whether that is fatal.
        err = srcDb.readCheckSum(e, stored, &checkpoint);
        initCheckPoint = checkpoint;
        if (err.IsError()) {
            // Beyond the volume nothing is used, and the bitmap has no bits.
            bool used = false;
            // testBitmap is asked only for e below count, the range the bitmap covers.
            if (e < count) {
                CTuError testErr;
                used = testBitmap(e, bitmap.p, testErr);
                if (testErr.IsError()) used = true;  // unsure means used
            }
            // A used extent with no stored checksum cannot be compared. The loop stops, but the
            // new database is still closed and the summary still printed, with e as the stopping
            // point.
            if (used) {
                log.DebugLvl(label, 1, logId, "Extent %d unreadable", static_cast<int>(e));
                Out("Read Failure\n");
                break;
            }
            // An unused extent gets a record with no digest, which keeps the new database's
            // indices aligned with the source.
            err = newDb.writeCheckSum(e, nullptr, initCheckPoint, false);
            if (err.IsError()) {
                log.DebugLvl(label, EvDebug::kNoLevel, logId,
                             "Unable to write checkpoint in the checksum db extent= [%lld] ,cpoint= %d", e,
                             static_cast<int>(initCheckPoint));
                return FXErrorUtil::ErrorErrNo(FX_HERE, -1,
                                               "Unable to write checkpoint in the checksum db extent= [%lld] ,cpoint= %d",
                                               e, static_cast<int>(initCheckPoint));
            }
            continue;
        }

        bool endOfDevice = false;
        // A stored checksum was read, so the extent is hashed even if the bitmap marks it unused.
        err = snap->readExtent(e, buffer.get(), &endOfDevice);
        if (err.IsError()) {
            log.DebugLvl(label, 1, logId, "Unable to read extent %ld Error:%s", static_cast<long>(e),
                         err.AsString().c_str());
            err.Push(FX_HERE, "Unable to read extent %lld", e);
            return err;
        }
        // Reaching the end of the snapshot device, which can happen when the source holds more
        // records than the volume has extents, ends the loop without an error.
        if (endOfDevice) break;

        err = Sha1(buffer.get(), extentSize, digest, *this, label, logId, 1);
        if (err.IsError()) return err;
        // Each mismatch is recorded in extent order for the summary. The new digest is written
        // either way.
        if (std::memcmp(digest.data(), stored, kCsumLen) != 0) changed.push_back(e);

        err = newDb.writeCheckSum(e, digest.data(), initCheckPoint, false);
        if (err.IsError()) {
            log.DebugLvl(label, 1, logId, "Unable to write checksum for extent %ld Error %s", static_cast<long>(e),
                         err.AsString().c_str());
            err.Push(FX_HERE, "Unable to write checksum for extent %lld", e);
            return err;
        }
    }
    // A close failure fails the tool before any summary is printed.
    err = CloseDb(newDb, newPath);
    if (err.IsError()) return err;

    // The summary lines of the log carry no log id.
    Out("\n" + std::to_string(e) + "\n\n");
    if (!changed.empty()) {
        std::string list = "Change detected for the following extents:\n\n[";
        for (long long n : changed) list += std::to_string(n) + ",";
        // The backspace moves the terminal cursor back over the trailing comma, so "[3,9," shows
        // as "[3,9]".
        list += "\b]\n\n";
        Out(list);
        log.DebugLvl(label, 1, 0, "Change Detected for following extents:\n");
        for (long long n : changed) log.DebugLvl(label, 1, 0, "%s", std::to_string(n).c_str());
    } else {
        log.DebugLvl(label, 1, 0, "No Change Detected\n");
    }
    log.DebugLvl(label, 3, 0, "*****************REVU Checksum Comparison Done*****************");
    return CTuError();
}

CTuError REVUVolumeReader::REVUChecksumCreate() {
    const char* const label = kLiveLabel;
    const unsigned long long logId = ToolLogId();
    FlushOut flushOut;

    REVUCheckSumDB db;
    std::string dbPath;
    // Prepares the database <temp>/REVUChecksumCompare/LiveVolume/vol<guid>.db, where guid is the
    // text between the braces of the volume id.
    CTuError err = OpenCreationTool(*this, label, logId, "LiveVolume", VolumeGuidText(volumeID), db, &dbPath);
    if (err.IsError()) return err;

    long long count = 0;
    CTuError bitmapErr;
    ToolBitmap bitmap(*this, count, bitmapErr);
    log.DebugLvl(label, EvDebug::kNoLevel, logId, "The count given is %d", static_cast<int>(count));
    // Same refusal as in the comparison tool: a null bitmap, an error or a count of zero or less
    // stops the tool.
    if (!bitmap.p || bitmapErr.IsError() || count <= 0) {
        std::string text = bitmapErr.IsError() ? bitmapErr.AsString()
                                               : (count <= 0 ? "extent count 0" : "no used-block bitmap");
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Couldn't open bitmap for snapshot [%s],error=[%s]",
                                       snapshotPath.c_str(), text.c_str());
    }

    CTuError snapErr;
    // Extents are read from the device at snapshotPath. The bitmap decides which of them are read
    // at all.
    std::unique_ptr<REVUSnapReaderUnix> snap(new REVUSnapReaderUnix(
        snapshotPath, snapshotPath, static_cast<int>(extentSize), snapErr, static_cast<long long>(jobId)));
    if (snapErr.IsError()) {
        std::string text = snapErr.AsString();
        snapErr.Push(FX_HERE, "Couldn't initialize reader for snap device %s, error [%s]", snapshotPath.c_str(),
                     text.c_str());
        return snapErr;
    }
    std::unique_ptr<unsigned char[]> buffer = ExtentBuffer(extentSize);
    if (!buffer) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't allocate %u bytes", extentSize);

    YmcBucket digest;
    for (long long i = 0; i < count; ++i) {
        CTuError testErr;
        bool used = testBitmap(i, bitmap.p, testErr);
        // An extent whose bit cannot be tested is treated as used, so it is hashed, not recorded
        // as empty.
        if (testErr.IsError()) used = true;  // unsure means used
        if (!used) {
            // Unused extents get a digest-free record, so every index from 0 up to the end of the
            // loop has a record.
            err = db.writeCheckSum(i, nullptr, initCheckPoint, false);
            if (err.IsError())
                return FXErrorUtil::ErrorErrNo(FX_HERE, -1,
                                               "Unable to write checkpoint in the checksum db extent= [%lld] ,cpoint= %d",
                                               i, static_cast<int>(initCheckPoint));
            continue;
        }
        bool endOfDevice = false;
        err = snap->readExtent(i, buffer.get(), &endOfDevice);
        if (err.IsError()) return err;
        // The device ended before count extents, so the remaining indices get no record at all.
        if (endOfDevice) break;
        err = Sha1(buffer.get(), extentSize, digest, *this, label, logId, EvDebug::kNoLevel);
        if (err.IsError()) return err;
        err = db.writeCheckSum(i, digest.data(), initCheckPoint, false);
        if (err.IsError()) return err;
    }
    return CloseDb(db, dbPath);
}

CTuError REVUVolumeReader::REVUCreateChecksumForCorruptSnap() {
    const char* const label = kCorruptLabel;
    const unsigned long long logId = ToolLogId();
    FlushOut flushOut;

    REVUCheckSumDB db;
    std::string dbPath;
    // Prepares the database <temp>/REVUChecksumCompare/CorruptSnap/voltest.db.
    CTuError err = OpenCreationTool(*this, label, logId, "CorruptSnap", "test", db, &dbPath);
    if (err.IsError()) return err;

    // volumeID names an ordinary file here.
    const std::string source = volumeID;
    // The size is taken before the file is opened and fixes how many blocks the loop expects.
    long long size = static_cast<long long>(GetFileSize(source));
    log.DebugLvl(label, 1, logId, "The source file size is: %ld", static_cast<long>(size));
    CTuFile file;
    err = file.Open(source, O_RDONLY | O_CLOEXEC, 0);
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't open the source file %s", source.c_str());
        return err;
    }
    std::unique_ptr<unsigned char[]> buffer = ExtentBuffer(extentSize);
    if (!buffer) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't allocate %u bytes", extentSize);
    // Whole blocks only: a partial last block is not hashed.
    const long long count = size / static_cast<long long>(extentSize);
    log.DebugLvl(label, 1, logId, "The total number of extents from source file size is: %ld",
                 static_cast<long>(count));

    YmcBucket digest;
    for (long long i = 0; i < count; ++i) {
        unsigned int got = 0;
        // Blocks are read one after another from the current file position, so record i always
        // describes bytes i*extentSize onward.
        err = ReadBlock(file, buffer.get(), extentSize, &got);
        if (err.IsError()) {
            err.Push(FX_HERE, "Couldn't read block %lld of %s", i, source.c_str());
            return err;
        }
        // After a short read the file is at its end, so every later read also comes back short and
        // those indices get no record.
        if (got < extentSize) continue;  // the file shrank under us
        err = Sha1(buffer.get(), extentSize, digest, *this, label, logId, EvDebug::kNoLevel);
        if (err.IsError()) return err;
        // Only full blocks are recorded, each with its digest. No digest-free records are written
        // here.
        err = db.writeCheckSum(i, digest.data(), initCheckPoint, false);
        if (err.IsError()) {
            log.DebugLvl(label, 1, logId, "Unable to write checksum for extent %ld Error %s", static_cast<long>(i),
                         err.AsString().c_str());
            return err;
        }
    }
    return CloseDb(db, dbPath);
}
