// revu: the reference host program that drives the replication library.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "revu/REVUReader.h"

namespace {

// Prints what the library sends for the volume's directory.
class PrintingHost : public REVUHostInterface {
public:
    CTuError SendDirStart(const struct stat64* root) override {
        std::printf("dir start (root mode %o)\n", root ? root->st_mode : 0);
        return CTuError();
    }
    CTuError AddDirEntry(std::string name, int) override {
        std::printf("entry %s\n", name.c_str());
        return CTuError();
    }
    CTuError SendDirEnd() override {
        std::printf("dir end\n");
        return CTuError();
    }
    CTuError SendFileStart(long long size, int) override {
        std::printf("file start, %lld bytes\n", size);
        return CTuError();
    }
    CTuError SendFileData(REVUVolumeReader*, bool, std::vector<unsigned long>&, unsigned long) override {
        return CTuError();
    }
    CTuError SendFileEnd() override { return CTuError(); }
};

int Usage() {
    std::fprintf(stderr, "usage: revu metadata SNAPSHOT_ROOT\n");
    return 2;
}

int Metadata(const char* root) {
    PrintingHost host;
    REVUReader reader;
    reader.hostInterface = &host;
    reader.jobId = 1;
    std::string request = std::string("source_volume=") + root + "\nsnapshot=" + root + "\njob_id=1\n";
    reader.SetBackUpRequest(request.c_str());
    CTuError err = reader.SendFSMetadata();
    if (err.IsError()) {
        std::fprintf(stderr, "revu: %s\n", err.AsString().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "metadata") == 0) return Metadata(argv[2]);
    return Usage();
}
