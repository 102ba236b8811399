#include <cerrno>

#include "revu/REVUReader.h"

// Placeholder until the upload step lands.
CTuError REVUReader::UploadREVUDBFiles(std::vector<std::string>&) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOSYS, "UploadREVUDBFiles is not available yet");
}
