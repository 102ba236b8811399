// The engine that reads one volume from its snapshot and hands changed
// extents to the host's sender.
//
// The host configures a reader through the setters (and writes destFiler,
// destQtree, clientSourcePath, sender, sourceVolumeNumber and
// snapshotNumber directly), then runs one transfer: sync() or
// syncWithDriverBitmap(). The checksum tools are run the same way.
//
// Fields are one-byte packed and public because hosts read and write them
// at fixed offsets. Used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/CTuError.h"
#include "platform/EvDebug.h"
#include "platform/REVUHostInterface.h"
#include "platform/REVUUtils.h"
#include "platform/RevuExport.h"

class REVUSnapReader;

// The module-wide log file the transfers attach their timing log to.
extern REVU_EXPORT EvLogFile LmsLog1;

#pragma pack(push, 1)
class REVU_EXPORT REVUVolumeReader {
public:
    REVUVolumeReader();

    // The used-extent bitmap and the extent count; the caller frees the
    // bitmap. Null with a positive count means every extent is used.
    virtual void* getBitmap(long long& count, CTuError& err) = 0;
    virtual bool testBitmap(long long extent, void* bitmap, CTuError& err) = 0;
    virtual bool DumpBitmap(void* bitmap, char* path, CTuError& err) = 0;
    // Extent count and device size in bytes (rounded up to whole extents).
    // Readers derive it; this one only reports that they did not.
    virtual bool getDeviceSizeBlockSize(long long& extentCount, long long& sizeInBytes, CTuError& err) {
        extentCount = 0;
        sizeInBytes = 0;
        FXErrorUtil::PushErrNo(err, FX_HERE, -1,
                               "Calling base class method , this should not be called , please derive this method "
                               "for your class");
        return false;
    }
    virtual ~REVUVolumeReader();

    // The platform's reader: null for application type 106.
    static REVUVolumeReader* getVolumeReader(int apptypeid);

    void setInitCheckPoint(int cp) { initCheckPoint = cp; }
    void setVolumeID(const std::string& id) { volumeID = id; }
    void setSnapshot(std::string id, const std::string& path) {
        snapshotId = std::move(id);
        snapshotPath = path;
    }
    void forceFullTransfer() { forceFull = true; }
    bool getForceFullTransfer() const { return forceFull; }
    void setNoDataTransfer() { noDataTransfer = true; }
    void setJobId(unsigned long long id) { jobId = id; }
    void setAppTypeId(unsigned long long id) { appTypeId = id; }
    void setClientId(unsigned long id) { clientId = id; }
    void setAppId(unsigned long long id) { appId = id; }
    void setAppGUID(std::string guid) { appGUID = std::move(guid); }
    void setArchGroupCopyId(unsigned long id) { archGroupCopyId = id; }
    void setSourceVolumeMountPath(std::string path) { sourceVolumeMountPath = std::move(path); }
    void SetVolGUIDForClust(std::string guid) { volGUIDForClust = std::move(guid); }
    void setDbFilePath(const std::string& path) { dbFilePath = path; }

    // The readiness check every transfer runs first: EINVAL with the first
    // missing setting.
    CTuError AreWeReadyToSync();

    // One extent (or disk-casing piece) to the host's sender, with a
    // restart-point flag about every 121 s of processor time; one retry.
    CTuError sendExtent(long long length, long long offset, const void* data, int* checkpoint);
    // The source disk's label around the data; casingLength is the byte
    // offset of extent 0 on the LUN.
    CTuError sendDiskCasing(REVUSnapReader* reader, unsigned long& casingLength, unsigned long long volumeSize);
    // Runs the external revu_reader program instead of streaming.
    CTuError StartREVUReaderForOfflineSeeding(std::string filer, std::string qtree, std::string clientSourcePath,
                                              std::string jobResultsDir, std::string dbFileName,
                                              std::string clientName, long long sizeBytes);
    // The transfers. volumeSize: in, the volume size in bytes; out, the
    // bytes covered.
    CTuError sync(long long* volumeSize);
    CTuError syncWithDriverBitmap(long long* volumeSize, std::vector<unsigned long>& driverExtents,
                                  unsigned long driverExtentSize);
    // The checksum tools.
    CTuError REVUCreateAndCompareChecksum(const char* sourceDbPath);
    CTuError REVUChecksumCreate();
    CTuError REVUCreateChecksumForCorruptSnap();
    // Size of a file, all bits set when it cannot be examined.
    unsigned long long GetFileSize(std::string path);

    EvDebug log;
    REVUSenderInterface* sender;
    long long sourceVolumeNumber;
    long long snapshotNumber;
    std::string snapshotId;
    int initCheckPoint;
    bool forceFull;
    bool noDataTransfer;
    std::string destFiler;
    std::string destQtree;
    std::string clientSourcePath;
    std::string clientName;
    REVUUtils* settings;
    unsigned long archGroupCopyId;
    unsigned long long appTypeId;
    unsigned long long appId;
    unsigned long clientId;
    std::string appGUID;
    long long lastCheckpointClock;
    std::string snapshotPath;
    unsigned int extentSize;
    unsigned long long jobId;
    std::string sourceVolumeMountPath;
    std::string volumeID;
    std::string volGUIDForClust;
    std::string dbFilePath;
};
#pragma pack(pop)

// false for n <= 1; otherwise whether n is a power of two.
REVU_EXPORT bool isPow2(long long n);

// Job-state probe: 1 go on, 2 pause, 0 stop.
REVU_EXPORT int CheckJObStatus(unsigned long long jobId, EvDebug& log);
// Whether the marker file "/tmp/REVUTestPerf.debug" exists.
REVU_EXPORT bool isPerfTestNeeded(unsigned long long& jobId);
// Maps a driver extent onto extent indices; see syncWithDriverBitmap.
REVU_EXPORT unsigned long long getnextREVUExtent(unsigned long driverExtent, unsigned long driverExtentSize,
                                                 unsigned long extentSize, unsigned long long current, bool& done);
// Replaces every "/" with ".".
void normalizeSrc_path(std::string& path);
