// A change-tracking driver's dirty-extent list (host/DirtyList.h), any
// bytes. The first bytes of the input choose the volume's driver-extent
// count and how the text is cut into the pieces the streaming parser is
// fed; the rest is the list. Never a crash, memory bounded by the volume;
// the outcome never depends on where the pieces were cut; and it is what a
// plain reading of the whole text gives: each line a decimal number (blank
// lines and "#" comments aside), numbers at or past the volume's end
// dropped, repeats folded, the rest in ascending order. The file-reading
// entry point agrees with the parser.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "host/DirtyList.cpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Plain {
    bool ok = true;
    std::set<unsigned long long> extents;
    unsigned long long lines = 0, beyond = 0, repeats = 0;
};

// The format itself, written out as plainly as possible, as an oracle.
Plain ReadPlainly(const std::string& text, unsigned long long limit) {
    Plain p;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.size() > 256) {
            p.ok = false;
            return p;
        }
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        size_t e = line.find_last_not_of(" \t\r");
        line = line.substr(b, e - b + 1);
        if (line.size() > 20 || line.find_first_not_of("0123456789") != std::string::npos) {
            p.ok = false;
            return p;
        }
        errno = 0;
        char* end = nullptr;
        unsigned long long v = std::strtoull(line.c_str(), &end, 10);
        if (errno == ERANGE) {
            p.ok = false;
            return p;
        }
        ++p.lines;
        if (v >= limit)
            ++p.beyond;
        else if (!p.extents.insert(v).second)
            ++p.repeats;
    }
    return p;
}

bool Same(const host::DirtyList& list, const Plain& p) {
    if (list.lines != p.lines || list.beyondVolume != p.beyond || list.repeats != p.repeats) return false;
    if (list.extents.size() != p.extents.size()) return false;
    size_t i = 0;
    for (unsigned long long v : p.extents)
        if (list.extents[i++] != v) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!data || size < 3) {
        host::DirtyListParser empty(0);
        host::DirtyList list;
        Check(empty.Finish(&list).IsSuccess() && list.extents.empty());
        return 0;
    }
    // Up to 2^16 driver extents: memory stays small however the input looks.
    unsigned long long limit = static_cast<unsigned long long>(data[0]) << 8 | data[1];
    unsigned cut = data[2] % 17 + 1;
    std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);

    Plain plain = ReadPlainly(text, limit);

    host::DirtyListParser whole(limit);
    host::DirtyList a;
    bool okWhole = whole.Feed(text.data(), text.size()).IsSuccess() && whole.Finish(&a).IsSuccess();
    Check(okWhole == plain.ok);
    if (okWhole) Check(Same(a, plain));

    host::DirtyListParser pieces(limit);
    host::DirtyList b;
    bool okPieces = true;
    for (size_t at = 0; at < text.size() && okPieces; at += cut)
        okPieces = pieces.Feed(text.data() + at, std::min<size_t>(cut, text.size() - at)).IsSuccess();
    okPieces = okPieces && pieces.Finish(&b).IsSuccess();
    Check(okPieces == okWhole);
    if (okPieces) Check(b.extents == a.extents && b.lines == a.lines && b.repeats == a.repeats);

    // Through a file: a volume of limit driver extents of 4 KiB.
    int fd = memfd_create("dirty-list-fuzz", 0);
    if (fd >= 0) {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(fd, text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        host::DirtyList c;
        bool okFile = host::LoadDirtyList(path, 4096, limit * 4096, &c).IsSuccess();
        if (off == text.size()) {
            Check(okFile == okWhole);
            if (okFile) Check(c.extents == a.extents);
        }
        ::close(fd);
    }
    return 0;
}
