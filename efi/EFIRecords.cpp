/*
 * Implements the GPT helpers: CRC-32, byte swapping, UTF-16 to UTF-8 names, the partition-type
 * table and its two lookups, GUID text and creation, and positioned stdio reads and writes. The
 * CRC table is computed at compile time by MakeCrcTable, checked by static_assert and copied into
 * the exported kTab that crc32 indexes. Both lookups scan the 16 rows of kTypeMap, whose
 * static_guid constants convert to, or compare with, on-disk guid records. create_guid keeps one
 * piece of shared state, g_seeded, so rand() is seeded only on its first call.
 */
#include "efi/EFIRecords.h"

#include <sys/types.h>

#include <array>
#include <climits>
#include <cstdlib>

#include "platform/TuSys.h"

const guid kEmptyGUID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

// Entry n is n run through eight shift steps, with the polynomial XORed in after each odd low bit.
// For n = 128 the first seven steps only shift down to 1, and the eighth gives 0xEDB88320, the
// value asserted below.
constexpr std::array<unsigned int, 256> MakeCrcTable() {
    std::array<unsigned int, 256> t{};
    for (unsigned int n = 0; n < 256; ++n) {
        unsigned int c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}
constexpr std::array<unsigned int, 256> kCrcTable = MakeCrcTable();
// A wrong table fails the build instead of yielding bad checksums.
static_assert(kCrcTable[1] == 0x77073096u && kCrcTable[128] == 0xEDB88320u && kCrcTable[255] == 0x2D02EF8Du,
              "reflected CRC-32 table");

// Each step moves the low byte of v into r: 0x1234 gives r = 0x34, then 0x3400 + 0x12 = 0x3412.
template <typename T>
T SwapBytes(T v) {
    T r = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) {
        r = static_cast<T>((r << 8) + (v & 0xFF));
        v = static_cast<T>(v >> 8);
    }
    return r;
}

// Offsets a stdio stream can address (off_t is signed).
bool Addressable(unsigned long long offset) { return offset <= static_cast<unsigned long long>(LLONG_MAX); }

// The process-wide "rand() was seeded" flag.
bool g_seeded = false;

}  // namespace

// R16(i) expands to 16 consecutive kCrcTable entries, and the 16 R16 calls cover indexes 0 to 255,
// so kTab equals kCrcTable entry for entry.
const unsigned int kTab[256] = {
#define R(i) kCrcTable[i], kCrcTable[i + 1], kCrcTable[i + 2], kCrcTable[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

unsigned short __ymswap_int16(unsigned short v) { return SwapBytes(v); }
unsigned int __ymswap_int32(unsigned int v) { return SwapBytes(v); }
// Eight bytes, by the header's static_assert on unsigned long.
unsigned long __ymswap_int64(unsigned long v) { return SwapBytes(v); }

// Starts from all ones and inverts at the end; the standard check string "123456789" gives
// 0xCBF43926. Null data and zero length both give 0.
unsigned int crc32(const unsigned char* data, unsigned long length) {
    if (!data) return 0;
    unsigned int c = 0xFFFFFFFFu;
    for (unsigned long i = 0; i < length; ++i) c = kTab[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// Keeps at least one byte of room for the terminator that to_utf8 writes last.
void put_utf8_byte(char*& pos, unsigned long& room, char byte) {
    if (room > 1) {
        *pos++ = byte;
        --room;
    }
}

// Each unit is encoded on its own: 0xE9 gives 0xC3 0xA9, and units above 0x7FF take three bytes.
// With dstSize 1 nothing is stored and dst becomes an empty string.
void to_utf8(const unsigned short* src, unsigned long maxUnits, char* dst, unsigned long dstSize) {
    if (!dst || dstSize == 0) return;
    char* pos = dst;
    unsigned long room = dstSize;
    // A null src, reaching maxUnits or a zero unit ends the name.
    for (unsigned long i = 0; src && i < maxUnits && src[i] != 0; ++i) {
        unsigned int u = src[i];
        if (u <= 0x7F) {
            put_utf8_byte(pos, room, static_cast<char>(u));
        } else if (u <= 0x7FF) {
            put_utf8_byte(pos, room, static_cast<char>(0xC0 | (u >> 6)));
            put_utf8_byte(pos, room, static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            put_utf8_byte(pos, room, static_cast<char>(0xE0 | (u >> 12)));
            put_utf8_byte(pos, room, static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            put_utf8_byte(pos, room, static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    *pos = '\0';
}

const efi_partition_type kTypeMap[16] = {
    {{0xC12A7328, 0xF81F, 0x11D2, 0xBA4B00A0C93EC93BUL}, "EFI System Data"},
    {{0x21686148, 0x6449, 0x6E6F, 0x744E656564454649UL}, "BIOS Boot Data"},
    {{0x024DEE41, 0x33E7, 0x11D3, 0x9D690008C781F39FUL}, "MBR Partition Nest"},
    {{0x42465331, 0x3BA3, 0x10F1, 0x802A4861696B7521UL}, "BFS_NAME"},
    {{0x0FC63DAF, 0x8483, 0x4772, 0x8E793D69D8477DE4UL}, "Linux File System"},
    {{0xA19D880F, 0x05FC, 0x4D3B, 0xA006743F0F84911EUL}, "Linux RAID"},
    {{0x0657FD6D, 0xA4AB, 0x43C4, 0x84E50933C84B4F4FUL}, "Linux Swap"},
    {{0xE6D6D379, 0xF507, 0x44C2, 0xA23C238F2A3DF928UL}, "Linux LVM"},
    {{0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7UL}, "Windows Data"},
    {{0x48465300, 0x0000, 0x11AA, 0xAA1100306543ECACUL}, "HFS+ File System"},
    {{0x55465300, 0x0000, 0x11AA, 0xAA1100306543ECACUL}, "UFS File System"},
    {{0x6A8B642B, 0x1DD2, 0x11B2, 0x99A6080020736631UL}, "SUN Backup"},
    {{0x6A898CC3, 0x1DD2, 0x11B2, 0x99A6080020736631UL}, "SUN User"},
    {{0x52414944, 0x0000, 0x11AA, 0xAA1100306543ECACUL}, "Apple RAID"},
    {{0x52414944, 0x5F4F, 0x11AA, 0xAA1100306543ECACUL}, "Apple RAID, offline"},
    {{0xE3C9E316, 0x0B5C, 0x4DB8, 0x817DF92DF00215AEUL}, "MSR"},
};

// Linear scan; row.type == type uses static_guid's operator==, which byte-swaps its data4 number
// before comparing it with the record's eight bytes.
const char* get_partition_type(const guid& type) {
    for (const auto& row : kTypeMap)
        if (row.type == type) return row.name;
    return nullptr;
}

// Exact, case-sensitive match; the assignment converts the row's static_guid to the on-disk form.
bool get_guid_for_partition_type(const char* name, guid& type) {
    if (!name) return false;
    for (const auto& row : kTypeMap) {
        if (std::strcmp(row.name, name) == 0) {
            type = row.type;
            return true;
        }
    }
    return false;
}

// data1 to data3 are printed as numbers in host order, the data4 bytes in stored order; snprintf
// cuts the text to bufSize - 1 characters.
void FormatGUID(const guid& g, char* buf, unsigned long bufSize) {
    if (!buf || bufSize == 0) return;
    std::snprintf(buf, bufSize, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(g.data1), g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2],
                  g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

namespace EFI {

// Returns fread's count, which comes up short when the range runs past the end of the file.
unsigned long read_pos(FILE* stream, unsigned long long offset, void* buffer, unsigned long count) {
    if (!stream || count == 0 || !buffer || !Addressable(offset)) return 0;
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
    return std::fread(buffer, 1, count, stream);
}

// A failing flush returns 0 even when fwrite took every byte.
unsigned long write_pos(FILE* stream, unsigned long long offset, void* buffer, unsigned long count) {
    if (!stream || count == 0 || !buffer || !Addressable(offset)) return 0;
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
    unsigned long done = std::fwrite(buffer, 1, count, stream);
    if (std::fflush(stream) != 0) return 0;
    return done;
}

// The clock is read three times. data1 and data2 are a time plus rand(), cut to 32 and 16 bits;
// data3 is rand() alone; data4 holds the four bytes, low byte first, of two more such sums.
guid create_guid() {
    time_t now = TuSys().time(nullptr);
    if (!g_seeded) {
        std::srand(static_cast<unsigned int>(now));
        g_seeded = true;
    }
    guid g;
    time_t t1 = TuSys().time(nullptr);
    g.data1 = static_cast<unsigned int>(static_cast<unsigned long long>(t1) + std::rand());
    time_t t2 = TuSys().time(nullptr);
    g.data2 = static_cast<unsigned short>(static_cast<unsigned long long>(t2) + std::rand());
    g.data3 = static_cast<unsigned short>(std::rand());
    unsigned int a = static_cast<unsigned int>(static_cast<unsigned long long>(t2) + std::rand());
    unsigned int b = static_cast<unsigned int>(static_cast<unsigned long long>(t2) + std::rand());
    for (int i = 0; i < 4; ++i) {
        g.data4[i] = static_cast<unsigned char>(a >> (8 * i));
        g.data4[4 + i] = static_cast<unsigned char>(b >> (8 * i));
    }
    return g;
}

}  // namespace EFI
