#include <cerrno>

#include "revu/REVUReader.h"

// Placeholder until the data step lands.
CTuError REVUReader::SendFSData() {
    CTuError err = FXErrorUtil::ErrorErrNo(FX_HERE, ENOSYS, "SendFSData is not available yet");
    err.Push(FX_HERE, " ");
    return err;
}
