// The host's LUN sender against a bare pwrite loop: what writing an extent
// through LunHost costs beyond the write itself (range check, progress
// counters, restart-point test), per extent size. The target file lives in
// $TMPDIR (default /tmp) and is rewritten in place, so the page cache
// serves it and the difference is the sender's own overhead.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/DestState.cpp"
#include "host/HostUtil.cpp"
#include "host/LunHost.cpp"
#include "host/Progress.cpp"

namespace {

const long long kLunBytes = 64LL << 20;

std::string TempFolder() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/revu-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string("/tmp");
}

void BM_Pwrite(benchmark::State& state) {
    const long long extent = state.range(0);
    std::string dir = TempFolder();
    std::string path = dir + "/lun";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (::ftruncate(fd, kLunBytes) != 0) state.SkipWithError("ftruncate");
    std::vector<char> data(static_cast<size_t>(extent), 'x');
    long long off = 0;
    for (auto _ : state) {
        if (::pwrite(fd, data.data(), data.size(), off) != static_cast<ssize_t>(data.size())) state.SkipWithError("pwrite");
        off = (off + extent) % kLunBytes;
    }
    state.SetBytesProcessed(state.iterations() * extent);
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

void BM_LunSender(benchmark::State& state) {
    const long long extent = state.range(0);
    std::string dir = TempFolder();
    host::LunHostConfig cfg;
    cfg.paths = host::DestPaths(dir);
    host::LunHost lunHost(cfg);
    struct stat64 root {};
    if (lunHost.SendDirStart(&root).IsError() || lunHost.AddDirEntry("lun", 0).IsError() ||
        lunHost.SendFileStart(kLunBytes, 1).IsError())
        state.SkipWithError("LUN set-up failed");
    host::LunSender sender(&lunHost);
    std::vector<char> data(static_cast<size_t>(extent), 'x');
    long long off = 0;
    int checkpoint = 1000;
    for (auto _ : state) {
        if (sender.SendExtent(extent, off, data.data(), &checkpoint, false).IsError()) state.SkipWithError("send");
        off = (off + extent) % kLunBytes;
    }
    state.SetBytesProcessed(state.iterations() * extent);
    ::unlink(cfg.paths.lun.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace

BENCHMARK(BM_Pwrite)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_LunSender)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK_MAIN();
