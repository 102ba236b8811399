// Offline seeding, host side.
//
// A seeding job (revu backup --offline-seed DIR) does not stream the volume
// to a destination: the library starts revu_reader, which runs the
// library's normal data request with the filer name "<filer>_revu_reader"
// and a SeedWriterHost. That host writes the LUN image into seed files of
// at most the configured size ("<output name>.0000", ".0001", ...) and,
// once everything is durable, a manifest ("<output name>.manifest") that
// lists them with their SHA-1 and carries the destination identity that
// the seeded checksum database belongs to. The library copies that
// database to the base folder at the end, so the first job into the
// imported destination is incremental against the seed.
//
// revu seed import loads the seed files into DEST/lun (after checking each
// file's SHA-1), writes the destination state from the manifest, and the
// next revu backup into DEST sends only what changed since the seed.
#pragma once

#include <string>
#include <vector>

#include "host/DestState.h"
#include "platform/CTuError.h"
#include "platform/REVUHostInterface.h"

class REVUVolumeReader;

namespace host {

struct SeedPiece {
    std::string name;  // file name beside the manifest
    unsigned long long bytes = 0;
    std::string sha1;  // 40 hex digits
};

struct SeedManifest {
    unsigned long long lunSize = 0;
    unsigned long long pieceSize = 0;
    std::vector<SeedPiece> pieces;
    std::string destId;
    long long nextBand = 0;
    std::string volume;
    unsigned long long jobId = 0;
};

// The most seed files one seed may have.
constexpr unsigned long long kMaxSeedPieces = 100000;

bool ParseSeedManifest(const std::string& text, SeedManifest* m, std::string* why);
std::string FormatSeedManifest(const SeedManifest& m);
CTuError LoadSeedManifest(const std::string& path, SeedManifest* m);

// What the parent hands to revu_reader, beside the request text: the seed's
// destination identity and checkpoint band (<home>/jobs/<job>.seed).
struct SeedPlan {
    std::string destId;
    long long band = kTopBand;
    std::string volume;
};
bool ParseSeedPlan(const std::string& text, SeedPlan* p, std::string* why);
std::string FormatSeedPlan(const SeedPlan& p);
std::string SeedPlanPath(unsigned long long jobId);
std::string SeedRequestPath(unsigned long long jobId);
// Where revu_reader leaves the path of the manifest it wrote.
std::string SeedResultPath(unsigned long long jobId);

// The parent's host: the directory is not materialised anywhere; the file
// data step runs the transfer, which (for a seeding job) starts revu_reader.
class SeedRequestHost : public REVUHostInterface {
public:
    SeedRequestHost(std::string filer, std::string qtree, std::string clientSourcePath);
    CTuError SendDirStart(const struct stat64* root) override;
    CTuError AddDirEntry(std::string name, int flags) override;
    CTuError SendDirEnd() override { return CTuError(); }
    CTuError SendFileStart(long long size, int flags) override;
    CTuError SendFileData(REVUVolumeReader* reader, bool useDriverExtents, std::vector<unsigned long>& driverExtents,
                          unsigned long driverExtentSize) override;
    CTuError SendFileEnd() override { return CTuError(); }

private:
    std::string filer_, qtree_, clientSourcePath_;
    long long size_ = 0;
};

// revu_reader's host: writes the LUN image into seed files.
class SeedWriterHost : public REVUHostInterface {
public:
    SeedWriterHost(std::string outName, unsigned long long pieceSize, std::string filer, std::string qtree,
                   std::string clientSourcePath);
    ~SeedWriterHost() override;
    CTuError SendDirStart(const struct stat64* root) override;
    CTuError AddDirEntry(std::string name, int flags) override;
    CTuError SendDirEnd() override { return CTuError(); }
    CTuError SendFileStart(long long size, int flags) override;
    CTuError SendFileData(REVUVolumeReader* reader, bool useDriverExtents, std::vector<unsigned long>& driverExtents,
                          unsigned long driverExtentSize) override;
    CTuError SendFileEnd() override { return CTuError(); }

    CTuError WriteExtent(long long length, long long offset, const void* data);
    // After a successful data step: hashes the files and writes the
    // manifest (last, durably). Returns the manifest's path.
    CTuError Finish(const SeedPlan& plan, unsigned long long jobId, std::string* manifestPath);
    unsigned long long lunSize() const { return static_cast<unsigned long long>(size_); }
    size_t pieceCount() const { return pieces_.size(); }

private:
    CTuError OpenPiece(size_t index);
    std::string PiecePath(size_t index) const;

    std::string outName_;
    unsigned long long pieceSize_;
    std::string filer_, qtree_, clientSourcePath_;
    long long size_ = 0;
    std::vector<SeedPiece> pieces_;
    size_t openIndex_ = 0;
    int openFd_ = -1;
    std::string dbPath_;
    bool transferred_ = false;
};

// Loads a seed into destDir/lun. manifestOrDir: the manifest, or a folder
// holding exactly one. force: replace an existing lun.
struct ImportResult {
    std::string manifest;
    unsigned long long lunSize = 0;
    size_t pieces = 0;
    unsigned long long bytesWritten = 0;
};
CTuError ImportSeed(const std::string& manifestOrDir, const std::string& destDir, bool force, ImportResult* out);

// SHA-1 of a whole file, streamed.
CTuError Sha1OfFile(const std::string& path, std::string* hex, unsigned long long* bytes);

}  // namespace host
