// The front end through which a host replicates one volume.
//
// Calling order, on one thread: construct; set the public fields
// (hostInterface, jobId, initCheckPoint, hubCellId, the driver extent
// fields, forceFull, optionally jobMutex); SetBackUpRequest;
// SendFSMetadata; SendFSData; UploadREVUDBFiles; destroy.
//
// The object owns its settings object and the named mutex it is given,
// never the host interface. Fields are one-byte packed and public because
// hosts read and write them at fixed offsets.
#pragma once

#include <string>
#include <vector>

#include "platform/CNamedMutex.h"
#include "platform/CTuError.h"
#include "platform/REVUHostInterface.h"
#include "platform/REVUUtils.h"
#include "platform/RevuExport.h"

#pragma pack(push, 1)
class REVU_EXPORT REVUReader {
public:
    REVUReader();
    virtual ~REVUReader();
    // Sends the volume's directory: the snapshot root's status and the
    // single entry "lun".
    virtual CTuError SendFSMetadata();
    // Sends the LUN: file start with its size, file data (the host drives
    // the volume reader), file end.
    virtual CTuError SendFSData();
    // Keeps the request text; the first call also builds the settings.
    virtual void SetBackUpRequest(const char* request);
    // Hands the job's checksum databases to the directory-change sender.
    virtual CTuError UploadREVUDBFiles(std::vector<std::string>& files);

    bool GetForceFullTransfer() const { return forceFull; }

    int appTypeId;
    REVUHostInterface* hostInterface;
    std::vector<unsigned long> driverExtents;
    bool useDriverExtents;
    unsigned long long driverExtentSize;
    std::string backupRequest;
    std::string snapshotPath;
    std::string lunName;
    unsigned long long jobId;
    int initCheckPoint;
    REVUUtils* settings;
    CNamedMutex* jobMutex;
    long long hubCellId;
    unsigned int revuBlockSize;
    bool forceFull;
};
#pragma pack(pop)
