// Feeds arbitrary bytes, as a device image, to the file-system parser.
// Whatever the superblock, group descriptors, bitmaps or journal say, the
// parser must answer with an error or with a bitmap that covers exactly
// the device, never crash or read out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/EvDebug.h"
#include "platform/fs/FsParser.h"

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        EvDebug::SetLevel(-2);
        return true;
    }();
    (void)quiet;

    int fd = memfd_create("extparser-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (data && done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    CTuError err;
    FsParser* parser = FsParser::init(path, &err);
    if (!parser) {
        Check(err.IsError());
        // Too small for an ext superblock; other file systems (FAT) fit in
        // a few sectors, so any error number may come back.
        Check(err.ErrNo() != 0);
    } else {
        for (unsigned extentSize : {1024u, 65536u}) {
            void* bitmap = nullptr;
            long long count = -1;
            CTuError e = parser->getExtentBitmap(extentSize, &bitmap, &count);
            if (e.IsError()) {
                Check(bitmap == nullptr && count == 0);
                continue;
            }
            Check(bitmap != nullptr);
            Check(count == static_cast<long long>((done + extentSize - 1) / extentSize));
            // Touch the last byte, so a short allocation shows.
            volatile unsigned char last = static_cast<unsigned char*>(bitmap)[(count - 1) >> 3];
            (void)last;
            std::free(bitmap);
        }
        delete parser;
    }
    ::close(fd);
    return 0;
}
