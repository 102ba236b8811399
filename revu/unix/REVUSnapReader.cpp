/*
 * Holds the base snapshot reader's constructor and its default answers to the disk-label queries:
 * no MBR signature, no GPT label, and a GPT disk type, each replaceable by a subclass.
 */
#include "revu/unix/REVUSnapReader.h"

REVUSnapReader::REVUSnapReader(const std::string& snapDevice_, const std::string& volumeID_, int extentSize_,
                               CTuError& err, long long jobId_)
    : snapDevice(snapDevice_), nextExtent(0), extentSize(extentSize_), volumeID(volumeID_), jobId(jobId_) {
    // The base constructor cannot fail, so err starts as success; a subclass constructor may
    // overwrite it afterwards.
    err = CTuError::Success();
}

REVUSnapReader::~REVUSnapReader() = default;

CTuError REVUSnapReader::getDiskSignature(char*& data, int& length, unsigned long long /*volumeSize*/) {
    data = nullptr;
    length = 0;
    return CTuError::Success();
}

CTuError REVUSnapReader::getDiskSignature(EFI::YM_Header*& label, unsigned long long /*volumeSize*/) {
    label = nullptr;
    return CTuError::Success();
}

CTuError REVUSnapReader::getDiskType(YM_DiskType& type) {
    type = YM_DISK_GPT;
    return CTuError::Success();
}
