// Opens arbitrary bytes as a checksum database, then reads and writes
// records. Whatever the header says, a read must never write past the
// caller's buffer, the outcome of every read must follow from the file's
// length, and a record written must read back as written.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/EvDebug.h"
#include "revu/db/REVUCheckSumDB.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// A 64-byte digest buffer (the largest accepted checksum) between guards.
struct GuardedDigest {
    unsigned char front[16];
    unsigned char digest[REVUCheckSumDB::kMaxCsumLen];
    unsigned char back[16];
    void Arm() {
        std::memset(front, 0xA5, sizeof front);
        std::memset(back, 0x5A, sizeof back);
    }
    bool Intact() const {
        for (unsigned char c : front)
            if (c != 0xA5) return false;
        for (unsigned char c : back)
            if (c != 0x5A) return false;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        EvDebug::SetLevel(-2);  // no log file traffic per input
        return true;
    }();
    (void)quiet;

    int fd = memfd_create("revudb-fuzz", 0);
    if (fd < 0) return 0;
    size_t put = 0;
    while (put < size) {
        ssize_t n = write(fd, data + put, size - put);
        if (n <= 0) {
            close(fd);
            return 0;
        }
        put += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    {
        REVUCheckSumDB db;
        CTuError err = db.open(path);
        if (err.IsError()) {
            Check(err.ErrNo() == EINVAL || err.ErrNo() == EBADF);
        } else {
            const int len = db.csumLen();
            Check(len >= 1 && len <= REVUCheckSumDB::kMaxCsumLen && db.extentSize() > 0);
            const long long recordSize = len + 4;
            const long long records = (static_cast<long long>(size) - 20) / recordSize;
            GuardedDigest buf;
            int checkpoint = 0;
            const long long last = records + 2 < 300 ? records + 2 : 300;
            for (long long e = 0; e < last; ++e) {
                buf.Arm();
                err = db.readCheckSum(e, buf.digest, &checkpoint);
                Check(buf.Intact());
                if (e < records)
                    Check(err.IsSuccess() || err.ErrNo() == 9999);
                else
                    Check(err.ErrNo() == ESRCH);
            }
            // Write a record taken from the input, then change its checkpoint.
            unsigned char digest[REVUCheckSumDB::kMaxCsumLen];
            for (int i = 0; i < len; ++i) digest[i] = data[static_cast<size_t>(i) % size];
            const long long target = size > 20 ? data[20] % (records + 3) : 0;
            bool allZero = true;
            for (int i = 0; i < len; ++i) allZero = allZero && digest[i] == 0;
            Check(db.writeCheckSum(target, digest, 77, false).IsSuccess());
            Check(db.writeCheckSum(target, nullptr, -9, true).IsSuccess());
            buf.Arm();
            err = db.readCheckSum(target, buf.digest, &checkpoint);
            Check(buf.Intact());
            Check(allZero ? err.ErrNo() == 9999 : err.IsSuccess());
            Check(std::memcmp(buf.digest, digest, static_cast<size_t>(len)) == 0 && checkpoint == -9);
            // A null digest writes zero_csum.
            Check(db.writeCheckSum(target + 1, nullptr, 5, false).IsSuccess());
            err = db.readCheckSum(target + 1, buf.digest, &checkpoint);
            Check(err.ErrNo() == 9999 && checkpoint == 5);
            db.close();
            Check(db.lastCloseError().IsSuccess());
        }
    }
    close(fd);
    return 0;
}
