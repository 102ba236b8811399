/*
 * Seeds a destination from files instead of a live transfer. Manifests and plans are key=value
 * texts, parsed strictly and formatted back. SeedRequestHost runs the volume reader with a sender
 * that refuses every extent. SeedWriterHost sizes fixed-size piece files, splits each extent
 * across them, and in Finish syncs and hashes every piece before writing the manifest durably
 * last. ImportSeed locks the destination, copies the pieces into a temporary LUN while checking
 * their SHA-1, renames it into place, then saves the destination state and removes the job marker.
 */
#include "host/Seed.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>

#include "host/HostUtil.h"
#include "host/LunHost.h"
#include "platform/PlatformInfo.h"
#include "revu/REVUVolumeReader.h"

namespace host {

namespace {

// Manifests over 16 MiB are refused before parsing.
const size_t kMaxManifest = 16 * 1024 * 1024;
// Hashing and copying work in 1 MiB chunks.
const size_t kCopyChunk = 1 << 20;

// Requires the exact length and lowercase digits only, which is what HexOf produces: "AB" fails.
bool IsHex(const std::string& s, size_t len) {
    if (s.size() != len) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Also refuses a leading dot, so a piece name is never a hidden file.
bool SafeFileName(const std::string& name) { return SafeEntryName(name) && name[0] != '.'; }

// On failure, *why names the key; a present but non-numeric value fails the same way as a missing
// one.
bool GetU(const std::map<std::string, std::string>& kv, const std::string& key, unsigned long long* out,
          std::string* why) {
    auto it = kv.find(key);
    if (it == kv.end() || !ParseU64(it->second, out)) {
        *why = "bad or missing " + key;
        return false;
    }
    return true;
}

// Refuses the writes a seed must not take: before anything else is known.
class RefusingSender : public REVUSenderInterface {
public:
    // Every extent is refused with EPERM, whatever its contents.
    CTuError SendExtent(long long, long long offset, const void*, int*, bool) override {
        return FXErrorUtil::ErrorErrNo(FX_HERE, EPERM,
                                       "A seeding job writes its data through revu_reader; extent at %lld refused",
                                       offset);
    }
};

class SeedSender : public REVUSenderInterface {
public:
    explicit SeedSender(SeedWriterHost* host) : host_(host) {}
    // The checkpoint arguments are dropped; the extent goes straight to the writer host.
    CTuError SendExtent(long long length, long long offset, const void* data, int*, bool) override {
        // A seed is written whole or not at all (the manifest comes last), so
        // restart points need nothing of it.
        return host_->WriteExtent(length, offset, data);
    }

private:
    SeedWriterHost* host_;
};

// Closing the descriptor when the scope ends also releases the flock taken on it.
struct LockFile {
    int fd = -1;
    ~LockFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Everything is built in r and copied to *m only after all checks pass, so *m is untouched on
// failure. Lookups go through the map, so key order in the text does not matter. Example: lun_size
// 2500 and piece_size 1000 require pieces 3, with piece_0 and piece_1 of 1000 bytes and piece_2 of
// 500.
bool ParseSeedManifest(const std::string& text, SeedManifest* m, std::string* why) {
    std::map<std::string, std::string> kv;
    if (!ParseKeyValueText(text, &kv, why)) return false;
    unsigned long long format = 0, count = 0;
    SeedManifest r;
    if (!GetU(kv, "format", &format, why)) return false;
    if (format != 1) {
        *why = "unknown manifest format";
        return false;
    }
    if (!GetU(kv, "lun_size", &r.lunSize, why) || !GetU(kv, "piece_size", &r.pieceSize, why) ||
        !GetU(kv, "pieces", &count, why) || !GetU(kv, "job_id", &r.jobId, why))
        return false;
    if (r.lunSize == 0 || r.lunSize > (1ULL << 62) || r.pieceSize == 0 || r.pieceSize > (1ULL << 50)) {
        *why = "lun_size or piece_size out of range";
        return false;
    }
    // Ceiling division, so a partial last piece counts as one more.
    unsigned long long expect = r.lunSize / r.pieceSize + (r.lunSize % r.pieceSize ? 1 : 0);
    if (count != expect || count > kMaxSeedPieces) {
        *why = "the piece count does not match the sizes";
        return false;
    }
    for (unsigned long long i = 0; i < count; ++i) {
        std::string key = "piece_" + std::to_string(i);
        auto it = kv.find(key);
        if (it == kv.end()) {
            *why = "no " + key;
            return false;
        }
        // "<name> <bytes> <sha1>"
        const std::string& v = it->second;
        // The value must split at exactly two spaces, so names cannot contain spaces and a third
        // space is refused.
        size_t a = v.find(' ');
        size_t b = a == std::string::npos ? a : v.find(' ', a + 1);
        if (b == std::string::npos || v.find(' ', b + 1) != std::string::npos) {
            *why = key + " is not \"name bytes sha1\"";
            return false;
        }
        SeedPiece p;
        p.name = v.substr(0, a);
        p.sha1 = v.substr(b + 1);
        // Every piece but the last is piece_size bytes; the last holds the remainder.
        unsigned long long want = (i + 1 < count) ? r.pieceSize : r.lunSize - i * r.pieceSize;
        if (!SafeFileName(p.name) || !ParseU64(v.substr(a + 1, b - a - 1), &p.bytes) || p.bytes != want ||
            !IsHex(p.sha1, 40)) {
            *why = key + " is invalid";
            return false;
        }
        r.pieces.push_back(p);
    }
    auto id = kv.find("dest_id");
    if (id == kv.end() || !IsHex(id->second, 32)) {
        *why = "bad or missing dest_id";
        return false;
    }
    r.destId = id->second;
    auto nb = kv.find("next_band");
    // next_band must sit on the kBandSize grid counted down from kTopBand, i.e. (kTopBand -
    // next_band) % kBandSize == 0. It may go one band below kLowestBand, because
    // SeedWriterHost::Finish stores the plan's band minus kBandSize.
    if (nb == kv.end() || !ParseI64(nb->second, &r.nextBand) || r.nextBand < kLowestBand - kBandSize ||
        r.nextBand > kTopBand || (kTopBand - r.nextBand) % kBandSize != 0) {
        *why = "bad or missing next_band";
        return false;
    }
    // volume is optional and stays empty when missing.
    auto vol = kv.find("volume");
    if (vol != kv.end()) r.volume = vol->second;
    *m = r;
    return true;
}

// Writes the keys ParseSeedManifest reads. CR and LF in the volume become '_', so the volume
// cannot end its line early and add keys; an empty volume writes no line.
std::string FormatSeedManifest(const SeedManifest& m) {
    std::string out = "# REVU seed manifest\nformat=1\n";
    out += "job_id=" + std::to_string(m.jobId) + "\n";
    out += "lun_size=" + std::to_string(m.lunSize) + "\n";
    out += "piece_size=" + std::to_string(m.pieceSize) + "\n";
    out += "pieces=" + std::to_string(m.pieces.size()) + "\n";
    for (size_t i = 0; i < m.pieces.size(); ++i)
        out += "piece_" + std::to_string(i) + "=" + m.pieces[i].name + " " + std::to_string(m.pieces[i].bytes) + " " +
               m.pieces[i].sha1 + "\n";
    out += "dest_id=" + m.destId + "\n";
    out += "next_band=" + std::to_string(m.nextBand) + "\n";
    std::string vol;
    for (char c : m.volume) vol += (c == '\n' || c == '\r') ? '_' : c;
    if (!vol.empty()) out += "volume=" + vol + "\n";
    return out;
}

// A read failure gets context pushed onto it; a parse failure becomes EINVAL carrying the parser's
// reason.
CTuError LoadSeedManifest(const std::string& path, SeedManifest* m) {
    std::string text, why;
    CTuError err = ReadSmallFile(path, kMaxManifest, &text);
    if (err.IsError()) {
        err.Push(FX_HERE, "Couldn't read the seed manifest %s", path.c_str());
        return err;
    }
    if (!ParseSeedManifest(text, m, &why))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The seed manifest %s is invalid: %s", path.c_str(),
                                       why.c_str());
    return CTuError();
}

// Unlike next_band in a manifest, band must lie within kLowestBand..kTopBand itself. *p is written
// only after dest_id and band pass; volume is set to empty when missing.
bool ParseSeedPlan(const std::string& text, SeedPlan* p, std::string* why) {
    std::map<std::string, std::string> kv;
    if (!ParseKeyValueText(text, &kv, why)) return false;
    auto id = kv.find("dest_id");
    if (id == kv.end() || !IsHex(id->second, 32)) {
        *why = "bad or missing dest_id";
        return false;
    }
    auto band = kv.find("band");
    long long b = 0;
    if (band == kv.end() || !ParseI64(band->second, &b) || b < kLowestBand || b > kTopBand ||
        (kTopBand - b) % kBandSize != 0) {
        *why = "bad or missing band";
        return false;
    }
    p->destId = id->second;
    p->band = b;
    auto vol = kv.find("volume");
    p->volume = vol == kv.end() ? std::string() : vol->second;
    return true;
}

std::string FormatSeedPlan(const SeedPlan& p) {
    std::string vol;
    // CR and LF in the volume become '_', as in the manifest; an empty volume adds no line.
    for (char c : p.volume) vol += (c == '\n' || c == '\r') ? '_' : c;
    return "dest_id=" + p.destId + "\nband=" + std::to_string(p.band) + "\n" + (vol.empty() ? "" : "volume=" + vol + "\n");
}

// The job's plan, request and result files share a folder and the job id and differ only in
// suffix: job 7 gives <home>/jobs/7.seed, 7.request and 7.seedresult.
std::string SeedPlanPath(unsigned long long jobId) {
    return PlatformHomeDirectory() + "/jobs/" + std::to_string(jobId) + ".seed";
}
std::string SeedRequestPath(unsigned long long jobId) {
    return PlatformHomeDirectory() + "/jobs/" + std::to_string(jobId) + ".request";
}
std::string SeedResultPath(unsigned long long jobId) {
    return PlatformHomeDirectory() + "/jobs/" + std::to_string(jobId) + ".seedresult";
}

// ---- the parent's host -------------------------------------------------

SeedRequestHost::SeedRequestHost(std::string filer, std::string qtree, std::string clientSourcePath)
    : filer_(std::move(filer)), qtree_(std::move(qtree)), clientSourcePath_(std::move(clientSourcePath)) {}

CTuError SeedRequestHost::SendDirStart(const struct stat64* root) {
    // The parent side creates nothing on disk; it only checks its input.
    if (!root) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No status of the snapshot root");
    return CTuError();
}

CTuError SeedRequestHost::AddDirEntry(std::string name, int) {
    if (!SafeEntryName(name))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Refusing directory entry name [%s]", name.c_str());
    return CTuError();
}

CTuError SeedRequestHost::SendFileStart(long long size, int) {
    if (size < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid LUN size %lld", size);
    // Kept only to hand the reader its volume size.
    size_ = size;
    return CTuError();
}

// Installs a RefusingSender, so any extent the reader sends during this sync gets EPERM.
CTuError SeedRequestHost::SendFileData(REVUVolumeReader* reader, bool useDriverExtents,
                                       std::vector<unsigned long>& driverExtents, unsigned long driverExtentSize) {
    if (!reader) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No volume reader");
    reader->destFiler = filer_;
    reader->destQtree = qtree_;
    reader->clientSourcePath = clientSourcePath_;
    delete reader->sender;
    reader->sender = new RefusingSender();
    long long volumeSize = size_;
    return useDriverExtents ? reader->syncWithDriverBitmap(&volumeSize, driverExtents, driverExtentSize)
                            : reader->sync(&volumeSize);
}

// ---- revu_reader's host ------------------------------------------------

SeedWriterHost::SeedWriterHost(std::string outName, unsigned long long pieceSize, std::string filer,
                               std::string qtree, std::string clientSourcePath)
    : outName_(std::move(outName)),
      pieceSize_(pieceSize),
      filer_(std::move(filer)),
      qtree_(std::move(qtree)),
      clientSourcePath_(std::move(clientSourcePath)) {}

SeedWriterHost::~SeedWriterHost() {
    if (openFd_ >= 0) ::close(openFd_);
}

// The suffix has at least four digits: outName "/s/x" gives "/s/x.0003" for index 3 and
// "/s/x.12345" for index 12345.
std::string SeedWriterHost::PiecePath(size_t index) const {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%04zu", index);
    return outName_ + suffix;
}

CTuError SeedWriterHost::SendDirStart(const struct stat64* root) {
    if (!root) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No status of the snapshot root");
    // Refused here because later steps divide by the piece size.
    if (pieceSize_ == 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Seed file size 0");
    CTuError err = MakeDirs(DirName(outName_));
    if (err.IsError()) return err;
    // A manifest left from an earlier seed of the same name must not vouch
    // for the files about to be rewritten.
    return RemoveFileDurable(outName_ + ".manifest");
}

CTuError SeedWriterHost::AddDirEntry(std::string name, int) {
    if (!SafeEntryName(name))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Refusing directory entry name [%s]", name.c_str());
    return CTuError();
}

// Example: size 2500 with pieceSize 1000 gives three pieces of 1000, 1000 and 500 bytes. The count
// is checked against kMaxSeedPieces before any file is touched. O_TRUNC followed by ftruncate
// leaves each piece all zeros at its final length, so ranges never written read back as zeros.
// errno is saved before close can change it.
CTuError SeedWriterHost::SendFileStart(long long size, int) {
    if (size <= 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Nothing to seed (LUN size %lld)", size);
    unsigned long long usize = static_cast<unsigned long long>(size);
    unsigned long long count = usize / pieceSize_ + (usize % pieceSize_ ? 1 : 0);
    if (count > kMaxSeedPieces)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%llu seed files of %llu bytes is too many; use larger ones",
                                       count, pieceSize_);
    size_ = size;
    pieces_.clear();
    for (unsigned long long i = 0; i < count; ++i) {
        SeedPiece p;
        p.name = BaseName(PiecePath(static_cast<size_t>(i)));
        p.bytes = (i + 1 < count) ? pieceSize_ : usize - i * pieceSize_;
        std::string path = PiecePath(static_cast<size_t>(i));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't create the seed file %s", path.c_str());
        int rc = ::ftruncate(fd, static_cast<off_t>(p.bytes));
        int e = errno;
        ::close(fd);
        if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, e, "Couldn't size the seed file %s", path.c_str());
        pieces_.push_back(p);
    }
    return CTuError();
}

// One piece stays open at a time. Switching pieces fdatasyncs and closes the old one first, and
// openFd_ is reset to -1 before an error is returned, so the failed descriptor is not used again.
CTuError SeedWriterHost::OpenPiece(size_t index) {
    if (openFd_ >= 0 && openIndex_ == index) return CTuError();
    if (openFd_ >= 0) {
        int rc = ::fdatasync(openFd_);
        int e = errno;
        ::close(openFd_);
        openFd_ = -1;
        if (rc != 0)
            return FXErrorUtil::ErrorErrNo(FX_HERE, e, "fdatasync of the seed file %s failed",
                                           PiecePath(openIndex_).c_str());
    }
    std::string path = PiecePath(index);
    openFd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (openFd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open the seed file %s", path.c_str());
    openIndex_ = index;
    return CTuError();
}

// Only the part ClipToSize keeps inside the LUN is written. Example with pieceSize 1000: offset
// 1900 and 250 bytes give 100 bytes at 900 in piece 1, then 150 bytes at 0 in piece 2.
CTuError SeedWriterHost::WriteExtent(long long length, long long offset, const void* data) {
    size_t inside = 0;
    CTuError err = ClipToSize(length, offset, data, size_, &inside);
    if (err.IsError()) return err;
    const char* p = static_cast<const char*>(data);
    unsigned long long pos = static_cast<unsigned long long>(offset);
    size_t left = inside;
    while (left > 0) {
        size_t index = static_cast<size_t>(pos / pieceSize_);
        unsigned long long within = pos % pieceSize_;
        size_t n = static_cast<size_t>(std::min<unsigned long long>(left, pieceSize_ - within));
        err = OpenPiece(index);
        if (err.IsError()) return err;
        err = PwriteAll(openFd_, p, n, static_cast<long long>(within), PiecePath(index));
        if (err.IsError()) return err;
        p += n;
        pos += n;
        left -= n;
    }
    return CTuError();
}

CTuError SeedWriterHost::SendFileData(REVUVolumeReader* reader, bool useDriverExtents,
                                      std::vector<unsigned long>& driverExtents, unsigned long driverExtentSize) {
    if (!reader) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No volume reader");
    if (pieces_.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "File data before the seed files exist");
    reader->destFiler = filer_;
    reader->destQtree = qtree_;
    reader->clientSourcePath = clientSourcePath_;
    delete reader->sender;
    reader->sender = new SeedSender(this);
    long long volumeSize = size_;
    CTuError err = useDriverExtents ? reader->syncWithDriverBitmap(&volumeSize, driverExtents, driverExtentSize)
                                    : reader->sync(&volumeSize);
    // dbPath_ is kept even when the sync failed, but transferred_ is set only on success, and
    // Finish refuses to run without it.
    dbPath_ = reader->dbFilePath;
    if (err.IsError()) return err;
    transferred_ = true;
    return CTuError();
}

// Steps run in order: sync the open piece; fsync each piece, hash it and check its length against
// the planned one; fsync the checksum database; only then write the manifest durably. That way a
// manifest never names pieces or a database not yet on disk. nextBand records the band below the
// plan's.
CTuError SeedWriterHost::Finish(const SeedPlan& plan, unsigned long long jobId, std::string* manifestPath) {
    if (!transferred_) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No seed was written");
    if (openFd_ >= 0) {
        int rc = ::fdatasync(openFd_);
        int e = errno;
        ::close(openFd_);
        openFd_ = -1;
        if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, e, "fdatasync of a seed file failed");
    }
    SeedManifest m;
    m.lunSize = static_cast<unsigned long long>(size_);
    m.pieceSize = pieceSize_;
    m.destId = plan.destId;
    m.nextBand = plan.band - kBandSize;
    m.volume = plan.volume;
    m.jobId = jobId;
    for (size_t i = 0; i < pieces_.size(); ++i) {
        std::string path = PiecePath(i);
        CTuError err = FsyncPath(path);
        if (err.IsError()) return err;
        SeedPiece p = pieces_[i];
        unsigned long long bytes = 0;
        err = Sha1OfFile(path, &p.sha1, &bytes);
        if (err.IsError()) return err;
        if (bytes != p.bytes)
            return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "The seed file %s holds %llu bytes, not %llu", path.c_str(),
                                           bytes, p.bytes);
        m.pieces.push_back(p);
    }
    if (!dbPath_.empty()) {
        CTuError err = FsyncPath(dbPath_);
        if (err.IsError()) return err;
    }
    *manifestPath = outName_ + ".manifest";
    return WriteFileDurable(*manifestPath, FormatSeedManifest(m));
}

// Reads in 1 MiB chunks and returns the digest as 40 lowercase hex digits, along with the byte
// count; a digest length other than 20 is an error. *bytes counts what was read even when an error
// comes back.
CTuError Sha1OfFile(const std::string& path, std::string* hex, unsigned long long* bytes) {
    *bytes = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open %s", path.c_str());
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    CTuError err;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't set up SHA-1");
    while (err.IsSuccess()) {
        ssize_t n = ::read(fd, buf.get(), kCopyChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't read %s", path.c_str());
            break;
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1)
            err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "SHA-1 of %s failed", path.c_str());
        *bytes += static_cast<unsigned long long>(n);
    }
    ::close(fd);
    if (err.IsError()) return err;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 20)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "SHA-1 of %s failed", path.c_str());
    *hex = HexOf(md, len);
    return CTuError();
}

// ---- import ------------------------------------------------------------

namespace {

// A path that is not a folder is taken as the manifest itself. A folder must hold exactly one
// non-hidden name that ends in ".manifest" and is longer than it; otherwise the result is EINVAL
// with the number found.
CTuError FindManifest(const std::string& manifestOrDir, std::string* path) {
    struct stat st;
    if (::stat(manifestOrDir.c_str(), &st) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't find the seed %s", manifestOrDir.c_str());
    if (!S_ISDIR(st.st_mode)) {
        *path = manifestOrDir;
        return CTuError();
    }
    DIR* d = ::opendir(manifestOrDir.c_str());
    if (!d) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't read the folder %s", manifestOrDir.c_str());
    std::vector<std::string> found;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        const std::string ext = ".manifest";
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0 && name[0] != '.')
            found.push_back(name);
    }
    ::closedir(d);
    if (found.size() != 1)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The folder %s holds %zu seed manifests; name one",
                                       manifestOrDir.c_str(), found.size());
    *path = manifestOrDir + "/" + found[0];
    return CTuError();
}

// Copies one seed file into the LUN at base, hashing it; all-zero chunks
// are left as holes (the LUN was created empty).
CTuError CopyPiece(const std::string& path, const SeedPiece& piece, int lunFd, const std::string& lunPath,
                   unsigned long long base, char* buf, unsigned long long* written) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open the seed file %s", path.c_str());
    struct stat st;
    // The seed file must be a regular file of exactly piece.bytes before anything is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) != piece.bytes) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The seed file %s is not a regular file of %llu bytes",
                                       path.c_str(), piece.bytes);
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    CTuError err;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Couldn't set up SHA-1");
    unsigned long long done = 0;
    while (err.IsSuccess() && done < piece.bytes) {
        size_t want = static_cast<size_t>(std::min<unsigned long long>(kCopyChunk, piece.bytes - done));
        size_t got = 0;
        err = PreadFull(fd, buf, want, static_cast<long long>(done), &got, path);
        if (err.IsError()) break;
        if (got != want) {
            err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "The seed file %s ended early", path.c_str());
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), buf, got) != 1) {
            err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "SHA-1 of %s failed", path.c_str());
            break;
        }
        // Chunks that are all zeros are hashed but not written, so they stay holes in the LUN and
        // do not count in *written.
        if (!AllZero(buf, got)) {
            err = PwriteAll(lunFd, buf, got, static_cast<long long>(base + done), lunPath);
            *written += got;
        }
        done += got;
    }
    ::close(fd);
    if (err.IsError()) return err;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 20)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "SHA-1 of %s failed", path.c_str());
    // The digest is compared only after the whole piece was written, so a damaged piece leaves its
    // data behind; ImportSeed then unlinks the temporary LUN.
    if (HexOf(md, len) != piece.sha1)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The seed file %s is damaged: its SHA-1 is %s, not %s",
                                       path.c_str(), HexOf(md, len).c_str(), piece.sha1.c_str());
    return CTuError();
}

}  // namespace

// Steps run in order: find and parse the manifest, create the meta folder, take a non-blocking
// exclusive flock (EBUSY when held), and refuse an existing LUN unless force is set. Then
// meta/lun.importing is built: any stale copy removed, created exclusively, sized sparse to
// lun_size, filled piece by piece at i * pieceSize, fdatasynced, renamed over the LUN, and its
// folder fsynced. Only then are the destination state and the job marker removal written. The lock
// is held until return.
CTuError ImportSeed(const std::string& manifestOrDir, const std::string& destDir, bool force, ImportResult* out) {
    std::string manifestPath;
    CTuError err = FindManifest(manifestOrDir, &manifestPath);
    if (err.IsError()) return err;
    SeedManifest m;
    err = LoadSeedManifest(manifestPath, &m);
    if (err.IsError()) return err;

    DestPaths paths(destDir);
    err = MakeDirs(paths.meta);
    if (err.IsError()) return err;
    LockFile lock;
    lock.fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY, "Another job is writing to %s", destDir.c_str());
    struct stat st;
    // lstat, so a symlink or any other entry at the LUN path also counts as existing.
    if (::lstat(paths.lun.c_str(), &st) == 0 && !force)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EEXIST, "%s already exists; pass --force to replace it",
                                       paths.lun.c_str());

    // Any copy left by an interrupted import is removed first, so the O_EXCL create below can
    // succeed.
    std::string tmp = paths.meta + "/lun.importing";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't create %s", tmp.c_str());
    // A sizing error leaves err set, so the copy loop never runs and the cleanup below removes the
    // temporary.
    if (::ftruncate(fd, static_cast<off_t>(m.lunSize)) != 0) {
        err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't size %s to %llu bytes", tmp.c_str(), m.lunSize);
    }
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    std::string folder = DirName(manifestPath);
    out->bytesWritten = 0;
    for (size_t i = 0; err.IsSuccess() && i < m.pieces.size(); ++i)
        err = CopyPiece(folder + "/" + m.pieces[i].name, m.pieces[i], fd, tmp, i * m.pieceSize, buf.get(),
                        &out->bytesWritten);
    if (err.IsSuccess() && ::fdatasync(fd) != 0)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "fdatasync of %s failed", tmp.c_str());
    ::close(fd);
    if (err.IsSuccess() && ::rename(tmp.c_str(), paths.lun.c_str()) != 0)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't rename %s to %s", tmp.c_str(), paths.lun.c_str());
    // On any failure before the rename, the temporary is removed and the previous LUN, if any, is
    // left as it was.
    if (err.IsError()) {
        ::unlink(tmp.c_str());
        err.Push(FX_HERE, "Couldn't import the seed %s", manifestPath.c_str());
        return err;
    }
    err = FsyncPath(paths.dir);
    if (err.IsError()) return err;
    // The LUN now holds exactly what the seeded checksum database describes.
    DestState state;
    state.destId = m.destId;
    state.nextBand = m.nextBand;
    state.volume = m.volume;
    err = SaveDestState(paths.state, state);
    if (err.IsError()) return err;
    err = RemoveFileDurable(paths.job);
    if (err.IsError()) return err;
    out->manifest = manifestPath;
    out->lunSize = m.lunSize;
    out->pieces = m.pieces.size();
    return CTuError();
}

}  // namespace host
