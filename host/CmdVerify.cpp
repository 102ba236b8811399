// revu verify: compares every extent the source's file system uses with
// the same extent of the destination LUN, by SHA-1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/Args.h"
#include "host/Common.h"
#include "host/DestState.h"
#include "host/HostUtil.h"
#include "platform/Ymc.h"
#include "revu/REVUVolumeReader.h"

namespace host {

namespace {

const char* const kUsage =
    "usage: revu verify --source SNAPSHOT (--dest DIR | --lun FILE) [--extent-size BYTES] [--show N]\n"
    "  compares the source's used extents with the LUN by SHA-1; exits 1 on any difference\n"
    "  --extent-size BYTES  extent size to compare in (default: iREVU_BLOCK_SIZE, else 65536)\n"
    "  --show N             how many differing extents to list (default 10)\n";

// Fd closes its descriptor when it leaves scope, so every early return below releases whichever
// files were opened.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int CmdVerify(const std::vector<std::string>& argv) {
    Args a(argv, {"source", "dest", "lun", "extent-size", "show", "log-level"}, {"verbose"});
    if (a.help()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // extentSize 0 means unset until the registry value fills it in; show lists 10 differing
    // extents by default.
    unsigned long long extentSize = 0, show = 10;
    a.GetU64("extent-size", &extentSize);
    a.GetU64("show", &show);
    if (!a.ok()) return UsageError(a.error(), kUsage);
    if (!a.positional().empty()) return UsageError("unexpected argument " + a.positional()[0], kUsage);
    if (!SetupLogging(a.Get("log-level"), a.Has("verbose")))
        return UsageError("--log-level takes a number from -1 to 7", kUsage);
    std::string source = a.Get("source");
    if (source.empty()) return UsageError("--source is required", kUsage);
    if (a.Has("dest") == a.Has("lun")) return UsageError("give either --dest or --lun", kUsage);
    // With --dest, the LUN is that destination's lun file.
    std::string lun = a.Has("lun") ? a.Get("lun") : DestPaths(a.Get("dest")).lun;
    if (!a.Has("extent-size")) extentSize = RegistryExtentSize();
    // The range is 512 to 64 MiB (64 << 20 = 67108864); a registry value outside it is refused
    // just like a bad option.
    if (!PowerOfTwoIn(extentSize, 512, 64ULL << 20))
        return UsageError("--extent-size must be a power of two from 512 to 67108864", kUsage);

    Fd src, dst;
    src.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) return Fail(FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open the source %s", source.c_str()));
    dst.fd = ::open(lun.c_str(), O_RDONLY | O_CLOEXEC);
    if (dst.fd < 0) return Fail(FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open the LUN %s", lun.c_str()));
    struct stat st;
    // A LUN that is a device or a directory is refused; only a regular file passes.
    if (::fstat(dst.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail("the LUN " + lun + " is not a regular file");

    // The used extents, as the volume reader sees them.
    std::unique_ptr<REVUVolumeReader> reader(REVUVolumeReader::getVolumeReader(0));
    std::printf("\n");
    if (!reader) return Fail("no volume reader for this platform");
    reader->setSnapshot("", source);
    // This is set before getBitmap because the loop maps bit i to byte offset i times this size.
    reader->extentSize = static_cast<unsigned int>(extentSize);
    long long count = 0;
    CTuError err;
    void* bitmap = reader->getBitmap(count, err);
    // bitmapOwner frees the bitmap with std::free on every return path.
    std::unique_ptr<void, void (*)(void*)> bitmapOwner(bitmap, std::free);
    // A failure, or a count of 0 or less, ends the run. An empty result without an error gets its
    // own EINVAL, so the pushed message has a cause.
    if (err.IsError() || count <= 0) {
        if (err.IsSuccess()) err = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The source has no extents");
        err.Push(FX_HERE, "Couldn't learn the used extents of %s", source.c_str());
        return Fail(err);
    }

    // The two extent-sized buffers are reused for every extent: a1 for the source and a2 for the
    // LUN.
    std::unique_ptr<unsigned char[]> a1(new unsigned char[extentSize]);
    std::unique_ptr<unsigned char[]> a2(new unsigned char[extentSize]);
    unsigned char d1[20], d2[20];
    long long used = 0, differ = 0;
    long long firstDiffer = -1;
    for (long long i = 0; i < count; ++i) {
        bool isUsed = true;
        // With no bitmap, every extent up to count is compared.
        if (bitmap) {
            CTuError terr;
            // An extent whose bit can't be tested is compared anyway rather than skipped.
            isUsed = reader->testBitmap(i, bitmap, terr) || terr.IsError();
        }
        if (!isUsed) continue;
        ++used;
        // Extent 3 of 65536 bytes starts at 196608 and covers bytes 196608-262143, as printed
        // below.
        long long off = i * static_cast<long long>(extentSize);
        size_t got1 = 0, got2 = 0;
        err = PreadFull(src.fd, a1.get(), extentSize, off, &got1, source);
        if (err.IsSuccess()) err = PreadFull(dst.fd, a2.get(), extentSize, off, &got2, lun);
        if (err.IsError()) return Fail(err);
        // Past the end of either, the transfer's zero fill is what counts.
        std::memset(a1.get() + got1, 0, extentSize - got1);
        std::memset(a2.get() + got2, 0, extentSize - got2);
        try {
            // Both digests hash the full extent, zero tail included.
            Ymc::sha1(a1.get(), extentSize, d1);
            Ymc::sha1(a2.get(), extentSize, d2);
        } catch (const YmException& e) {
            // A YmException from sha1 ends the run as a failure.
            return Fail(std::string("SHA-1 failed: ") + e.what());
        }
        if (std::memcmp(d1, d2, sizeof d1) == 0) continue;
        // firstDiffer keeps the lowest differing extent index for the message on stderr.
        if (firstDiffer < 0) firstDiffer = i;
        // Only the first show differing extents are listed, but all are counted; --show 0 lists
        // none.
        if (static_cast<unsigned long long>(differ) < show)
            std::printf("  extent %lld (bytes %lld-%lld) differs: source %s, lun %s\n", i, off,
                        off + static_cast<long long>(extentSize) - 1, HexOf(d1, 20).c_str(), HexOf(d2, 20).c_str());
        ++differ;
    }
    std::printf("verify: %lld used extents of %lld (%llu bytes each) compared, %lld differ%s\n", used, count,
                extentSize, differ, bitmap ? "" : " (no file system recognised: every extent compared)");
    if (differ > 0) {
        // stdout is flushed first so the summary appears before the message on stderr.
        std::fflush(stdout);
        std::fprintf(stderr, "revu: the LUN %s differs from %s in %lld extents (first: %lld)\n", lun.c_str(),
                     source.c_str(), differ, firstDiffer);
        // Any differing extent makes the exit kExitFailed.
        return kExitFailed;
    }
    std::printf("verify: OK, the LUN holds every used extent of the source\n");
    return kExitOk;
}

}  // namespace host
