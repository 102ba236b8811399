// The disk casing: the source disk's label placed around the volume's data
// on the destination LUN, sent through the same sendExtent as the data.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "efi/YM_Header.h"
#include "revu/REVUVolumeReader.h"
#include "revu/unix/REVUSnapReader.h"

namespace {

const char* const kLabel = "REVUVolumeReader::sendDiskCasing";
// The front of a GPT disk as sent: blocks 0 to 7 of 512-byte blocks.
const unsigned long kFrontLength = 4096;
const unsigned long kCasingBlock = 512;
// Where the label's partition, and so extent 0, begins.
const unsigned long kGptDataOffset = 32768;
// Slots the casing pieces carry (the first 512 bytes of the entry array).
const unsigned int kSlotsSent = 4;

// Frees a malloc'd piece on every path out of a scope.
struct Piece {
    void* data = nullptr;
    unsigned long length = 0;
    unsigned long offset = 0;
    ~Piece() { std::free(data); }
};

}  // namespace

// Returns success with casingLength 0 when nothing is sent: an unknown disk type, an empty MBR
// signature, or no GPT label. Otherwise casingLength is the number of bytes the label takes ahead
// of the volume's data: the MBR signature's length, or 32768 for GPT.
CTuError REVUVolumeReader::sendDiskCasing(REVUSnapReader* reader, unsigned long& casingLength,
                                          unsigned long long volumeSize) {
    // Cleared first so that every early return, error or not, reports that no casing was sent.
    casingLength = 0;
    if (!reader) {
        log.DebugLvl(kLabel, -1, jobId, " Passed snap reader object is NULL ");
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "REVUVolumeReader::sendDiskCasing :- snap reader object is null");
    }

    YM_DiskType type = YM_DISK_GPT;
    CTuError err = reader->getDiskType(type);
    // A reader may hand back a number outside the enumeration; it is read as
    // the raw value rather than loaded as an enumerator.
    std::underlying_type<YM_DiskType>::type rawType = 1;
    // On failure rawType keeps its default of 1, so the GPT branch below runs, as the log line
    // says.
    if (err.IsError()) {
        log.DebugLvl(kLabel, -1, jobId, " Failed to get disk type , lets make it GPT [Error:%s]",
                     err.AsString().c_str());
    } else {
        // Copies the enum's bytes into its underlying integer, so a value outside the enumerators
        // is kept exactly as the reader gave it.
        std::memcpy(&rawType, &type, sizeof rawType);
    }
    const long long diskType = static_cast<long long>(rawType);

    // The sender may advance the checkpoint; the member is packed, so it
    // goes through an aligned local and is written back after each send.
    auto send = [this](long long length, long long offset, const void* data) {
        int checkpoint = initCheckPoint;
        CTuError result = sendExtent(length, offset, data, &checkpoint);
        initCheckPoint = checkpoint;
        return result;
    };

    // Type 0 is the MBR case, as the log line below says; the signature arrives as a new[] buffer
    // owned from here on, and delete[] on a null pointer does nothing.
    if (diskType == 0) {
        char* data = nullptr;
        int length = 0;
        err = reader->getDiskSignature(data, length, volumeSize);
        if (err.IsError()) {
            delete[] data;
            std::string why = err.AsString();
            err.Push(FX_HERE, "Couldn't get the disk signature for snap device %s, error [%s]", snapshotPath.c_str(),
                     why.c_str());
            return err;
        }
        log.DebugLvl(kLabel, 2, jobId, "Will send the disk header now for MBR");
        // An empty signature sends nothing and still succeeds, leaving casingLength at 0.
        if (length == 0) {
            delete[] data;
            return CTuError();
        }
        if (length < 0 || !data) {
            delete[] data;
            log.DebugLvl(kLabel, -1, jobId, "Disk signature of snap device %s is unusable (length %d)",
                         snapshotPath.c_str(), length);
            return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Disk signature of snap device %s is unusable (length %d)",
                                           snapshotPath.c_str(), length);
        }
        // Sent at offset 0 of the destination; casingLength then equals the bytes sent, for
        // example a 512-byte signature gives 512.
        err = send(length, 0, data);
        delete[] data;
        if (err.IsError()) {
            std::string why = err.AsString();
            err.Push(FX_HERE, "Couldn't send the disk signature for snap device %s, error [%s]", snapshotPath.c_str(),
                     why.c_str());
            return err;
        }
        casingLength = static_cast<unsigned long>(length);
        return CTuError();
    }
    // Only type 1, GPT, goes on; any other value succeeds without sending anything.
    if (diskType != 1) return CTuError();

    EFI::YM_Header* label = nullptr;
    err = reader->getDiskSignature(label, volumeSize);
    // Owned from here on; deleted on every way out.
    struct LabelOwner {
        // Holds a reference rather than a copy, so it deletes whatever label points to when the
        // scope ends, including a null label.
        EFI::YM_Header*& label;
        ~LabelOwner() {
            delete label;
            label = nullptr;
        }
    } owner{label};
    if (err.IsError()) {
        std::string why = err.AsString();
        err.Push(FX_HERE, "Couldn't get the disk signature for snap device %s, error [%s]", snapshotPath.c_str(),
                 why.c_str());
        return err;
    }
    // No error and no label is a success with nothing sent.
    if (!label) {
        log.DebugLvl(kLabel, 2, jobId, "Did not get disk signature.Platform could be linux.");
        return CTuError();
    }
    log.DebugLvl(kLabel, 2, jobId, "Got Disk sign ,will send the disk header");

    // The pieces are assembled as blocks of 512 bytes and carry only the
    // first four entry slots: any other label would arrive corrupt.
    if (label->InitCheck() != 0 || label->BlockSize() != kCasingBlock) {
        log.DebugLvl(kLabel, -1, jobId,
                     "GPT label of snap device %s cannot be sent (status %u, block size %u, need block size 512)",
                     snapshotPath.c_str(), label->InitCheck(), label->BlockSize());
        return FXErrorUtil::ErrorErrNo(
            FX_HERE, -1, "GPT label of snap device %s cannot be sent (status %u, block size %u, need block size 512)",
            snapshotPath.c_str(), label->InitCheck(), label->BlockSize());
    }
    // With EntryCount 128, slots 4 to 127 are checked; the first with a non-empty partition type
    // stops the send before any byte goes out.
    for (unsigned int slot = kSlotsSent; slot < label->EntryCount(); ++slot) {
        const efi_partition_entry* entry = label->EntryAt(slot);
        if (entry && !(entry->partition_type == kEmptyGUID)) {
            log.DebugLvl(kLabel, -1, jobId, "GPT label of snap device %s has a partition in slot %u, beyond slot 3",
                         snapshotPath.c_str(), slot);
            return FXErrorUtil::ErrorErrNo(FX_HERE, -1,
                                           "GPT label of snap device %s has a partition in slot %u, beyond slot 3",
                                           snapshotPath.c_str(), slot);
        }
    }

    Piece front;
    // Zeroed so that bytes 1536 to 4095, which no part fills, go out as zeros.
    front.data = std::malloc(kFrontLength);
    if (!front.data) {
        log.DebugLvl(kLabel, -1, jobId, " Failed to malloc memory chunk size of 4096");
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, " Failed to malloc memory chunk size of 4096");
    }
    std::memset(front.data, 0, kFrontLength);
    unsigned char* frontBytes = static_cast<unsigned char*>(front.data);

    struct FrontPart {
        bool (EFI::YM_Header::*get)(void*&, unsigned long&, unsigned long&);
        unsigned long at;
        const char* failure;
    };
    // Each row names a label getter and the byte position in the front buffer for its first 512
    // bytes: PMBR at 0, header at 512, primary entries at 1024.
    static const FrontPart kFrontParts[] = {
        {&EFI::YM_Header::_GetPMBRBuff, 0, " Failed to get _GetPMBRBuff buffer"},
        {&EFI::YM_Header::_GetYM_Header, 512, " Failed to get _GetYM_Header buffer"},
        {&EFI::YM_Header::_GetPrimaryPartEntries, 1024, " Failed to get _GetPrimaryPartEntries buffer"},
    };
    for (const FrontPart& part : kFrontParts) {
        Piece piece;
        // A getter that fails, gives no buffer, or gives fewer than 512 bytes stops the send; any
        // bytes past 512 and the reported offset are ignored.
        if (!(label->*part.get)(piece.data, piece.length, piece.offset) || !piece.data ||
            piece.length < kCasingBlock) {
            log.DebugLvl(kLabel, -1, jobId, "%s", part.failure);
            return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "%s", part.failure);
        }
        std::memcpy(frontBytes + part.at, piece.data, kCasingBlock);
    }

    err = send(static_cast<long long>(kFrontLength), 0, front.data);
    // Freed as soon as it is sent, then nulled so that Piece's destructor frees nothing a second
    // time.
    std::free(front.data);
    front.data = nullptr;
    if (err.IsError()) {
        log.DebugLvl(kLabel, -1, jobId, "Disk sign length = %ld ,offset %lld", static_cast<long>(kFrontLength), 0LL);
        std::string why = err.AsString();
        err.Push(FX_HERE, "Couldn't send the disk signature for snap device %s, error [%s]", snapshotPath.c_str(),
                 why.c_str());
        return err;
    }
    log.DebugLvl(kLabel, 2, jobId, "Sent PMBR+GPT PHeader + primary part Entries at offset 0 , size 4096");

    // The backup entries, then the backup header, each in a 4096-byte piece
    // that ends 512 bytes into the block it serves.
    for (int part = 0; part < 2; ++part) {
        // Pass 0 sends the backup entries and pass 1 the backup header, each at the length and
        // offset the label reports rather than at a fixed place.
        const bool entries = part == 0;
        Piece piece;
        bool got = entries ? label->_GetPrimaryBackUpEntries(piece.data, piece.length, piece.offset)
                           : label->_GetBackUpYM_Header(piece.data, piece.length, piece.offset);
        if (!got || !piece.data) {
            const char* logged =
                entries ? " Failed to get _GetPrimaryBackUpEntries buffer" : " Failed to get _GetBackUpYM_Header buffer";
            const char* returned = entries ? " Failed to get __GetPrimaryBackUpEntries buffer"
                                           : " Failed to  get _GetBackUpYM_Header buffer";
            log.DebugLvl(kLabel, -1, jobId, "%s", logged);
            return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "%s", returned);
        }
        const long long offset = static_cast<long long>(piece.offset);
        const long length = static_cast<long>(piece.length);
        if (entries)
            log.DebugLvl(kLabel, 0, jobId, "Sending backup part entries at %lld,length = %ld", offset, length);
        else
            log.DebugLvl(kLabel, 0, jobId, "Sending backup Header at offset %lld,length = %ld", offset, length);
        // Each Piece frees its buffer at the end of its own pass, whether the send succeeds or
        // not.
        err = send(length, offset, piece.data);
        if (err.IsError()) {
            log.DebugLvl(kLabel, -1, jobId, "Disk sign length = %ld ,offset %lld", length, offset);
            std::string why = err.AsString();
            err.Push(FX_HERE, "Couldn't send the disk signature for snap device %s, error [%s]",
                     snapshotPath.c_str(), why.c_str());
            return err;
        }
    }

    // Reported whatever the backup pieces' offsets were: the caller places extent 0 at this
    // offset.
    casingLength = kGptDataOffset;
    return CTuError();
}
