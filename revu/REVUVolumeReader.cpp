/*
 * Keeps each reader's last transfer statistics and its whole-device reason in two process-wide
 * maps keyed by the reader's address, both guarded by one mutex, and implements the reader's
 * constructor, destructor and readiness check. Because the key is only an address, the destructor
 * must erase both entries; otherwise a later reader allocated at the same address would report the
 * earlier reader's statistics.
 */
#include "revu/REVUVolumeReader.h"

#include <cerrno>

#include <map>
#include <mutex>

#include "platform/PlatformInfo.h"
#include "revu/REVUTransferStats.h"

namespace {
std::mutex g_statsMu;
std::map<const REVUVolumeReader*, REVUTransferStats>& StatsMap() {
    // Allocated once and never destroyed, so the map stays usable even when a reader is destroyed
    // during static destruction at program exit.
    static auto* m = new std::map<const REVUVolumeReader*, REVUTransferStats>();
    return *m;
}
std::map<const REVUVolumeReader*, std::string>& ReasonMap() {
    static auto* m = new std::map<const REVUVolumeReader*, std::string>();
    return *m;
}
}  // namespace

// A null stats pointer just asks whether statistics exist. The copy is made under the lock, so a
// concurrent set cannot tear it.
bool REVUGetTransferStats(const REVUVolumeReader* reader, REVUTransferStats* stats) {
    std::lock_guard<std::mutex> lock(g_statsMu);
    auto it = StatsMap().find(reader);
    if (it == StatsMap().end()) return false;
    if (stats) *stats = it->second;
    return true;
}

void REVUSetTransferStats(const REVUVolumeReader* reader, const REVUTransferStats& stats) {
    std::lock_guard<std::mutex> lock(g_statsMu);
    StatsMap()[reader] = stats;
}

// Erases from both maps, so destroying a reader also drops its whole-device reason.
void REVUForgetTransferStats(const REVUVolumeReader* reader) {
    std::lock_guard<std::mutex> lock(g_statsMu);
    StatsMap().erase(reader);
    ReasonMap().erase(reader);
}

void REVUSetWholeDeviceReason(const REVUVolumeReader* reader, const std::string& reason) {
    std::lock_guard<std::mutex> lock(g_statsMu);
    // An empty reason erases the entry instead of storing it, so REVUWholeDeviceReason returns an
    // empty string in both cases.
    if (reason.empty())
        ReasonMap().erase(reader);
    else
        ReasonMap()[reader] = reason;
}

std::string REVUWholeDeviceReason(const REVUVolumeReader* reader) {
    std::lock_guard<std::mutex> lock(g_statsMu);
    auto it = ReasonMap().find(reader);
    return it == ReasonMap().end() ? std::string() : it->second;
}

EvLogFile LmsLog1("revu_timing");

// An extentSize of 65536 already passes the power-of-two check. The -1 numbers and zero ids fail
// AreWeReadyToSync until a host sets them, or sets the matching ID strings.
REVUVolumeReader::REVUVolumeReader()
    : sender(nullptr),
      sourceVolumeNumber(-1),
      snapshotNumber(-1),
      initCheckPoint(-1),
      forceFull(false),
      noDataTransfer(false),
      settings(nullptr),
      archGroupCopyId(0),
      appTypeId(0),
      appId(0),
      clientId(0),
      lastCheckpointClock(0),
      extentSize(65536),
      jobId(0) {
    // The name is taken only when it is non-empty; otherwise the first readiness check fails until
    // a host writes clientName.
    const char* name = YMPI_Focus::getFocusClientName(false);
    if (name && *name) clientName = name;
}

// Statistics are forgotten first, while this address still identifies the reader. The reader owns
// settings and sender and deletes both.
REVUVolumeReader::~REVUVolumeReader() {
    REVUForgetTransferStats(this);
    delete settings;
    settings = nullptr;
    delete sender;
    sender = nullptr;
}

// Shifts out trailing zero bits: 64 becomes 1, so true; 96 becomes 3, so false. Values of 1 or
// less are rejected first; zero would otherwise never leave the loop.
bool isPow2(long long n) {
    if (n <= 1) return false;
    while ((n & 1) == 0) n >>= 1;
    return n == 1;
}

// The checks run in a fixed order and only the first failure is reported, as EINVAL. The source
// volume, the snapshot and the application each accept either a number or a string identity.
CTuError REVUVolumeReader::AreWeReadyToSync() {
    const char* why = nullptr;
    if (clientName.empty())
        why = "Client name hasn't been set yet.";
    else if (initCheckPoint < 0)
        why = "Initial checkpoint number hasn't been set yet.";
    else if (!sender)
        why = "Sender interface hasn't been initialized yet.";
    else if (sourceVolumeNumber < 0 && volumeID.empty())
        why = "Source volume ID hasn't been set yet.";
    else if (snapshotNumber < 0 && snapshotId.empty() && snapshotPath.empty())
        why = "Source snap info hasn't been set yet.";
    else if (destFiler.empty())
        why = "Destination filer name hasn't been set yet.";
    else if (!isPow2(extentSize))
        why = "Extent size must be a power of 2.";
    else if (appTypeId == 0)
        why = "AppTypeId has not been set.";
    else if (archGroupCopyId == 0)
        why = "ArchGroupCopyId has not been set.";
    else if (appId == 0 && appGUID.empty())
        why = "AppId has not been set.";
    else if (sourceVolumeMountPath.empty())
        why = "Source volume mount path has not been set.";
    if (why) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s", why);
    return CTuError();
}
