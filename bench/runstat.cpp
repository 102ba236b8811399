// Helper of bench/compare.sh, built by it with g++ (no library needed).
//
//   runstat run RESULT -- CMD [ARG...]
//       Runs CMD (standard output and error are ours) and writes one line
//       into the file RESULT:
//         wall_s rchar wchar read_bytes write_bytes maxrss_kib exit_status cpu_s
//       rchar/wchar: bytes passed by read/write-type system calls of CMD and
//       of every process it started (page-cache hits included, pipes between
//       them too); read_bytes: bytes fetched from storage; write_bytes: file
//       pages dirtied (data written into files, not into pipes or
//       /dev/null). The kernel adds a reaped child's I/O counters to its
//       parent's, so the difference of our own /proc/self/io before and
//       after covers the whole process tree. maxrss is the largest resident
//       set of any process of the tree (wait4 rusage: what GNU time reports
//       as %M); cpu_s is the user + system time of the whole tree.
//
//   runstat extract SRC RANGES OUT
//       Copies the byte ranges of SRC listed in RANGES ("offset length" per
//       line, ascending), one after the other, into a new file OUT; all-zero
//       blocks become holes, so a sparse source stays sparse. OUT then holds
//       exactly the bytes a used-block copy reads, for the limit runs.
//
//   runstat warm FILE RANGES
//       Reads the byte ranges of FILE listed in RANGES, so that the page
//       cache holds them.
//
//   runstat mutate FILE EXTENT_SIZE PERCENT SEED [RANGES]
//       Overwrites PERCENT % of the extents of FILE that overlap the byte
//       ranges listed in RANGES (default: the whole file) with pseudo-random
//       bytes, only inside those ranges, then fdatasyncs FILE so that no
//       write-back lands in the next measurement. Prints "extents bytes".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Io {
    long long rchar = 0, wchar = 0, readBytes = 0, writeBytes = 0;
};

bool ReadIo(Io* io) {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return false;
    char key[64];
    long long v = 0;
    while (std::fscanf(f, "%63s %lld", key, &v) == 2) {
        if (std::strcmp(key, "rchar:") == 0) io->rchar = v;
        else if (std::strcmp(key, "wchar:") == 0) io->wchar = v;
        else if (std::strcmp(key, "read_bytes:") == 0) io->readBytes = v;
        else if (std::strcmp(key, "write_bytes:") == 0) io->writeBytes = v;
    }
    std::fclose(f);
    return true;
}

int Run(const char* result, char** argv) {
    Io before, after;
    if (!ReadIo(&before)) {
        std::perror("runstat: /proc/self/io");
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("runstat: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[0], argv);
        std::fprintf(stderr, "runstat: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::perror("runstat: wait4");
            return 2;
        }
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ReadIo(&after)) {
        std::perror("runstat: /proc/self/io");
        return 2;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* out = std::fopen(result, "w");
    if (!out) {
        std::perror(result);
        return 2;
    }
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::fprintf(out, "%.6f %lld %lld %lld %lld %ld %d %.6f\n", wall, after.rchar - before.rchar,
                 after.wchar - before.wchar, after.readBytes - before.readBytes,
                 after.writeBytes - before.writeBytes, ru.ru_maxrss, code, cpu);
    return std::fclose(out) == 0 ? 0 : 2;
}

struct Range {
    long long off, len;
};

// "offset length" lines, clipped to [0, limit), sorted by offset.
bool ReadRanges(const char* path, long long limit, std::vector<Range>* ranges) {
    FILE* f = std::fopen(path, "r");
    if (!f) {
        std::perror(path);
        return false;
    }
    long long o = 0, l = 0;
    while (std::fscanf(f, "%lld %lld", &o, &l) == 2)
        if (o >= 0 && l > 0 && o < limit) ranges->push_back({o, std::min(l, limit - o)});
    std::fclose(f);
    std::sort(ranges->begin(), ranges->end(), [](const Range& a, const Range& b) { return a.off < b.off; });
    return true;
}

bool FullPread(int fd, char* p, size_t n, long long off) {
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, off);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        off += got;
    }
    return true;
}

bool FullPwrite(int fd, const char* p, size_t n, long long off) {
    while (n > 0) {
        ssize_t put = ::pwrite(fd, p, n, off);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
        off += put;
    }
    return true;
}

int Extract(const char* src, const char* rangesPath, const char* outPath) {
    int in = ::open(src, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        std::perror(src);
        return 2;
    }
    std::vector<Range> ranges;
    if (!ReadRanges(rangesPath, st.st_size, &ranges)) return 2;
    int out = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        std::perror(outPath);
        return 2;
    }
    const size_t kChunk = 1 << 16;
    std::vector<char> buf(kChunk);
    long long pos = 0;
    for (const Range& r : ranges) {
        for (long long done = 0; done < r.len;) {
            size_t n = static_cast<size_t>(std::min<long long>(kChunk, r.len - done));
            if (!FullPread(in, buf.data(), n, r.off + done)) {
                std::fprintf(stderr, "runstat extract: read of %s failed at %lld\n", src, r.off + done);
                return 2;
            }
            bool zero = std::all_of(buf.begin(), buf.begin() + static_cast<long>(n), [](char c) { return c == 0; });
            if (!zero && !FullPwrite(out, buf.data(), n, pos)) {
                std::perror("runstat extract: write");
                return 2;
            }
            done += static_cast<long long>(n);
            pos += static_cast<long long>(n);
        }
    }
    if (::ftruncate(out, pos) != 0 || ::close(out) != 0) {
        std::perror("runstat extract: close");
        return 2;
    }
    ::close(in);
    return 0;
}

int Warm(const char* path, const char* rangesPath) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(path);
        return 2;
    }
    std::vector<Range> ranges;
    if (!ReadRanges(rangesPath, st.st_size, &ranges)) return 2;
    std::vector<char> buf(1 << 20);
    for (const Range& r : ranges)
        for (long long done = 0; done < r.len;) {
            size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(buf.size()), r.len - done));
            if (!FullPread(fd, buf.data(), n, r.off + done)) {
                std::fprintf(stderr, "runstat warm: read of %s failed at %lld\n", path, r.off + done);
                return 2;
            }
            done += static_cast<long long>(n);
        }
    ::close(fd);
    return 0;
}

// xorshift64*: fast, and no two extents get the same bytes.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 2654435761u + 0x9E3779B97F4A7C15ull) {}
    uint64_t Next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
};

int Mutate(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: runstat mutate FILE EXTENT_SIZE PERCENT SEED [RANGES]\n");
        return 2;
    }
    const char* path = argv[0];
    long long extent = std::atoll(argv[1]);
    double percent = std::atof(argv[2]);
    uint64_t seed = std::strtoull(argv[3], nullptr, 10);
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(path);
        return 2;
    }
    if (extent <= 0 || extent > (64 << 20) || !(percent >= 0 && percent <= 100)) {
        std::fprintf(stderr, "runstat mutate: bad extent size or percentage\n");
        return 2;
    }
    std::vector<Range> ranges;
    if (argc >= 5) {
        if (!ReadRanges(argv[4], st.st_size, &ranges)) return 2;
    } else if (st.st_size > 0) {
        ranges.push_back({0, static_cast<long long>(st.st_size)});
    }
    // Extents that overlap an allowed range, in ascending order, each once.
    std::vector<long long> candidates;
    for (const Range& r : ranges)
        for (long long e = r.off / extent; e <= (r.off + r.len - 1) / extent; ++e)
            if (candidates.empty() || candidates.back() < e) candidates.push_back(e);
    size_t want = static_cast<size_t>(static_cast<double>(candidates.size()) * percent / 100.0 + 0.5);
    want = std::min(want, candidates.size());
    Rng rng(seed);
    for (size_t i = 0; i < want; ++i) {  // partial Fisher-Yates
        size_t j = i + static_cast<size_t>(rng.Next() % (candidates.size() - i));
        std::swap(candidates[i], candidates[j]);
    }
    candidates.resize(want);
    std::sort(candidates.begin(), candidates.end());
    std::vector<uint64_t> buf(static_cast<size_t>((extent + 7) / 8));
    long long bytes = 0;
    size_t ri = 0;
    for (long long e : candidates) {
        long long lo = e * extent, hi = lo + extent;
        while (ri < ranges.size() && ranges[ri].off + ranges[ri].len <= lo) ++ri;
        for (size_t k = ri; k < ranges.size() && ranges[k].off < hi; ++k) {
            long long a = std::max(lo, ranges[k].off), b = std::min(hi, ranges[k].off + ranges[k].len);
            if (a >= b) continue;
            for (auto& w : buf) w = rng.Next();
            if (!FullPwrite(fd, reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(b - a), a)) {
                std::perror("runstat mutate: write");
                return 2;
            }
            bytes += b - a;
        }
    }
    if (::fdatasync(fd) != 0 || ::close(fd) != 0) {
        std::perror("runstat mutate: fdatasync");
        return 2;
    }
    std::printf("%zu %lld\n", candidates.size(), bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "run") == 0 && std::strcmp(argv[3], "--") == 0) return Run(argv[2], argv + 4);
    if (argc == 5 && std::strcmp(argv[1], "extract") == 0) return Extract(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "warm") == 0) return Warm(argv[2], argv[3]);
    if (argc >= 2 && std::strcmp(argv[1], "mutate") == 0) return Mutate(argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: runstat run RESULT -- CMD [ARG...]\n"
                 "       runstat extract SRC RANGES OUT\n"
                 "       runstat warm FILE RANGES\n"
                 "       runstat mutate FILE EXTENT_SIZE PERCENT SEED [RANGES]\n");
    return 2;
}
