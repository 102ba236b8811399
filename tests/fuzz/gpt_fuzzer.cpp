// Fuzzes the GPT module: reading labels from arbitrary image bytes
// (EFI::read_pos, header and entry parsing), and building labels for
// arbitrary (block count, block size) with the pieces, the partition placer,
// the UTF-16 conversion and the image writer. A label that was built and
// written must read back as valid with its partition at byte 32768.
//
// Input: byte 0 picks the mode (even: image, odd: builder); the rest is
// read as the mode needs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi/EFIRecords.h"
#include "efi/GPTImage.h"
#include "efi/YM_Header.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    template <typename T>
    T Take() {
        T v{};
        size_t n = size - pos < sizeof v ? size - pos : sizeof v;
        if (n) std::memcpy(&v, data + pos, n);
        pos += n;
        return v;
    }
    const uint8_t* Rest(size_t& n) {
        n = size - pos;
        return data + pos;
    }
};

void FuzzImage(Reader& in) {
    const unsigned int blockSize = 512u << (in.Take<uint8_t>() % 8);
    const unsigned long long probeOffset = in.Take<uint64_t>();
    const unsigned long probeCount = in.Take<uint16_t>();
    size_t n = 0;
    const uint8_t* bytes = in.Rest(n);
    if (n == 0) return;
    std::vector<uint8_t> image(bytes, bytes + n);
    FILE* f = fmemopen(image.data(), image.size(), "rb");
    if (!f) return;
    std::vector<uint8_t> probe(probeCount);
    unsigned long got = EFI::read_pos(f, probeOffset, probe.data(), probeCount);
    if (got > probeCount) std::abort();
    EFI::ImageLabel label;
    std::string why;
    if (EFI::read_image_label(f, blockSize, label, why) == 0) {
        for (const auto& p : label.partitions) {
            char name[64];
            to_utf8(p.second.name, 36, name, sizeof name);
            (void)get_partition_type(p.second.partition_type);
        }
    }
    std::fclose(f);
}

void FuzzBuilder(Reader& in) {
    const unsigned long blocks = in.Take<uint64_t>();
    const unsigned int blockSize = in.Take<uint32_t>();
    EFI::YM_Header h(blocks, blockSize);

    // Arbitrary placement requests, whatever the status.
    const int slot = in.Take<int32_t>();
    const uint8_t typeIndex = in.Take<uint8_t>();
    const unsigned long long start = in.Take<uint64_t>(), end = in.Take<uint64_t>();
    unsigned short name[40];
    for (auto& u : name) u = in.Take<uint16_t>();
    name[39] = 0;
    char typeName[32];
    std::snprintf(typeName, sizeof typeName, "%s", typeIndex < 16 ? kTypeMap[typeIndex].name : "no such type");
    unsigned int added = h.AddEFIPartition(slot, typeName, start, end, 0, name);
    char utf8[16];
    to_utf8(name, 40, utf8, sizeof utf8);

    if (h.InitCheck() != 0) return;
    using Getter = bool (EFI::YM_Header::*)(void*&, unsigned long&, unsigned long&);
    const Getter getters[] = {&EFI::YM_Header::_GetPMBRBuff, &EFI::YM_Header::_GetYM_Header,
                              &EFI::YM_Header::_GetPrimaryPartEntries, &EFI::YM_Header::_GetPrimaryBackUpEntries,
                              &EFI::YM_Header::_GetBackUpYM_Header};
    for (Getter g : getters) {
        void* buf = nullptr;
        unsigned long length = 0, offset = 0;
        if ((h.*g)(buf, length, offset) && length == 0) std::abort();
        std::free(buf);
    }
    if (!h._ValidateYM_HeaderCRC() || !h._ValidateEntriesCRC()) std::abort();

    // Small disks: write the label and read it back.
    const unsigned long long diskBytes =
        (static_cast<unsigned long long>(h.BackupHeader().AbsoluteBlock()) + 1) * h.BlockSize();
    if (diskBytes > (8u << 20)) return;
    std::vector<uint8_t> disk(diskBytes, 0);
    FILE* f = fmemopen(disk.data(), disk.size(), "r+b");
    if (!f) return;
    if (h.Write(f) != 0) std::abort();
    EFI::ImageLabel label;
    std::string why;
    if (EFI::read_image_label(f, h.BlockSize(), label, why) != 0) std::abort();
    bool found = false;
    for (const auto& p : label.partitions)
        if (p.first == 2 && p.second.StartBlock() * h.BlockSize() == 32768) found = true;
    // The builder's own partition is there unless the request replaced it.
    if (!found && !(added == 0 && slot == 2)) std::abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!data || size == 0) return 0;
    Reader in{data, size, 1};
    if (data[0] & 1)
        FuzzBuilder(in);
    else
        FuzzImage(in);
    return 0;
}
