// GPT records, CRC-32, partition types and the label builder, checked
// against published values (CRC-32 check value, the UEFI/Linux partition
// type GUIDs) and against Debian's partitioning tools (sgdisk, sfdisk).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efi/EFIRecords.h"
#include "efi/GPTImage.h"
#include "efi/YM_Header.h"
#include "platform/TuSys.h"
#include "support/TestHome.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies n raw bytes into a vector, so records and buffers compare with EXPECT_EQ and print their
// bytes on failure.
Bytes ToBytes(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return Bytes(b, b + n);
}

// The on-disk bytes of a GUID given in its published text form, built here
// from the text (UEFI mixed-endian layout: the first three groups are
// little-endian, the last two are stored as written).
Bytes GptBytesFromText(const std::string& text) {
    // Dashes are dropped first, leaving two hex digits for each of the 16 bytes.
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    EXPECT_EQ(hex.size(), 32u) << text;
    Bytes raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    // The first group (raw 0..3) is reversed, the second and third (raw 4..5, 6..7) are swapped
    // pairwise, and raw 8..15 stay in order; "0FC63DAF-8483-4772-..." thus starts AF 3D C6 0F 83
    // 84 72 47, as LinuxFileSystemBytes expects.
    return {raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6],
            raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

// The library's GUID text is lower-case and is compared with the published upper-case forms
// through Lower; Upper matches the partitioning tools' upper-case output.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// FormatGUID writes into a 48-byte buffer; the texts expected below are the 36-character
// lower-case form.
std::string GuidText(const guid& g) {
    char buf[48];
    FormatGUID(g, buf, sizeof buf);
    return buf;
}

// Widens ASCII one unit per byte and appends a zero unit, the terminator that AddEFIPartition and
// to_utf8 stop at.
std::vector<unsigned short> U16(const std::string& ascii) {
    std::vector<unsigned short> v(ascii.begin(), ascii.end());
    v.push_back(0);
    return v;
}

// A piece from one of the label's getters, freed afterwards.
struct Piece {
    // data is what the getter handed back, released with std::free in the destructor, so each
    // Piece owns its buffer; length is its size in bytes and offset where on the disk it belongs.
    void* data = nullptr;
    unsigned long length = 0;
    unsigned long offset = 0;
    bool ok = false;
    ~Piece() { std::free(data); }
    Bytes bytes() const { return ToBytes(data, length); }
};

using Getter = bool (EFI::YM_Header::*)(void*&, unsigned long&, unsigned long&);

// Runs one of the five piece getters on h through a member pointer and records in p.ok whether it
// succeeded.
void Take(EFI::YM_Header& h, Getter g, Piece& p) { p.ok = (h.*g)(p.data, p.length, p.offset); }

// Runs cmd through the shell and collects its standard output; callers append 2>&1 to see error
// text too. status, when asked for, is pclose's raw wait status, so 0 means exit code 0. If popen
// fails, the output is empty and status is left as it was.
std::string CommandOutput(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// Writes a label into a new sparse image file of the whole disk.
std::string MakeImage(const TempDir& dir, EFI::YM_Header& label, unsigned long long diskBytes,
                      const std::string& name = "disk.img") {
    // ftruncate to the full disk size makes a sparse file, so Write can put the backup header and
    // array at the end of a 1 GiB disk without writing the gap. The path is returned even when
    // fopen fails, and the caller's checks then fail.
    std::string path = dir / name;
    FILE* f = fopen(path.c_str(), "w+b");
    EXPECT_NE(f, nullptr);
    if (!f) return path;
    EXPECT_EQ(ftruncate(fileno(f), static_cast<off_t>(diskBytes)), 0);
    EXPECT_EQ(label.Write(f), 0u);
    fclose(f);
    return path;
}

// ASSERTs in a void helper only leave the helper, so the calling test keeps running after a failed
// patch.
void PatchFile(const std::string& path, unsigned long long offset, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(offset), SEEK_SET), 0);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// read_pos must return all n bytes; a file that cannot be opened gives an empty vector, which
// differs from any expected bytes.
Bytes ReadAt(const std::string& path, unsigned long long offset, size_t n) {
    Bytes b(n);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return {};
    EXPECT_EQ(EFI::read_pos(f, offset, b.data(), n), n);
    fclose(f);
    return b;
}

}  // namespace

// ---------------------------------------------------------------- records

TEST(GptCrc32, PublishedCheckValues) {
    struct Row {
        const char* text;
        unsigned int crc;
    } rows[] = {
        {"123456789", 0xCBF43926u},  // the CRC-32/ISO-HDLC check value
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {"a", 0xE8B7BE43u},
        {"", 0u},
    };
    // Empty input yields 0, whether the pointer is a real empty string or null.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(crc32(reinterpret_cast<const unsigned char*>(r.text), std::strlen(r.text)), r.crc);
    }
    EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(GptCrc32, TableMatchesPublishedEntries) {
    // Four entries of the standard reflected CRC-32 lookup table; entry 128 is the reflected
    // polynomial 0xEDB88320 itself.
    EXPECT_EQ(kTab[0], 0u);
    EXPECT_EQ(kTab[1], 0x77073096u);
    EXPECT_EQ(kTab[128], 0xEDB88320u);
    EXPECT_EQ(kTab[255], 0x2D02EF8Du);
}

TEST(GptRecords, ByteReversal) {
    EXPECT_EQ(__ymswap_int64(0x0102030405060708UL), 0x0807060504030201UL);
    EXPECT_EQ(__ymswap_int32(0x11223344u), 0x44332211u);
    EXPECT_EQ(__ymswap_int16(0x1234), 0x3412);
    EXPECT_EQ(__ymswap_int64(0), 0UL);
}

TEST(GptRecords, RecordLayoutIsTheOnDiskOne) {
    // Field offsets in the 92-byte header and 128-byte entry; the hostile-image rows further down
    // patch at 512 plus these offsets.
    EXPECT_EQ(offsetof(ym_efi_table_header, header_crc), 16u);
    EXPECT_EQ(offsetof(ym_efi_table_header, absolute_block), 24u);
    EXPECT_EQ(offsetof(ym_efi_table_header, disk_guid), 56u);
    EXPECT_EQ(offsetof(ym_efi_table_header, entries_block), 72u);
    EXPECT_EQ(offsetof(ym_efi_table_header, entries_crc), 88u);
    EXPECT_EQ(offsetof(efi_partition_entry, start_block), 32u);
    EXPECT_EQ(offsetof(efi_partition_entry, attributes), 48u);
    EXPECT_EQ(offsetof(efi_partition_entry, name), 56u);

    // The end is inclusive: a start of 64 with a count of 100 gives an end of 64 + 100 - 1 = 163.
    efi_partition_entry e;
    std::memset(&e, 0, sizeof e);
    e.SetStartBlock(64);
    e.SetBlockCount(100);
    EXPECT_EQ(e.EndBlock(), 163u);
}

// The published type GUIDs of the table's rows (UEFI standard and the
// Linux/Apple/Sun/Microsoft registrations), in text form.
struct TypeRow {
    const char* name;
    const char* published;
};
// The rows must stay in kTypeMap's order, because the test below pairs row i with kTypeMap[i].
const TypeRow kPublishedTypes[] = {
    {"EFI System Data", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {"BIOS Boot Data", "21686148-6449-6E6F-744E-656564454649"},
    {"MBR Partition Nest", "024DEE41-33E7-11D3-9D69-0008C781F39F"},
    {"BFS_NAME", "42465331-3BA3-10F1-802A-4861696B7521"},
    {"Linux File System", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {"Linux RAID", "A19D880F-05FC-4D3B-A006-743F0F84911E"},
    {"Linux Swap", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
    {"Linux LVM", "E6D6D379-F507-44C2-A23C-238F2A3DF928"},
    {"Windows Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
    {"HFS+ File System", "48465300-0000-11AA-AA11-00306543ECAC"},
    {"UFS File System", "55465300-0000-11AA-AA11-00306543ECAC"},
    {"SUN Backup", "6A8B642B-1DD2-11B2-99A6-080020736631"},
    {"SUN User", "6A898CC3-1DD2-11B2-99A6-080020736631"},
    {"Apple RAID", "52414944-0000-11AA-AA11-00306543ECAC"},
    {"Apple RAID, offline", "52414944-5F4F-11AA-AA11-00306543ECAC"},
    {"MSR", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
};

TEST(GptTypes, EveryRowHasItsPublishedGuid) {
    // Sixteen rows are asserted first, so the loop's index cannot run past either table.
    ASSERT_EQ(sizeof kTypeMap / sizeof kTypeMap[0], 16u);
    for (size_t i = 0; i < 16; ++i) {
        const TypeRow& r = kPublishedTypes[i];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(kTypeMap[i].name, r.name);
        guid g;
        // The 0x5A fill means a lookup that returned true without writing all 16 bytes shows in
        // the byte comparison.
        std::memset(&g, 0x5A, sizeof g);
        ASSERT_TRUE(get_guid_for_partition_type(r.name, g));
        // One GUID is checked three ways: raw bytes against the mixed-endian layout built from the
        // published text, FormatGUID's lower-case text, and the reverse lookup back to the same
        // row name.
        EXPECT_EQ(ToBytes(&g, 16), GptBytesFromText(r.published));
        EXPECT_EQ(GuidText(g), Lower(r.published));
        EXPECT_STREQ(get_partition_type(g), r.name);
    }
}

TEST(GptTypes, LinuxFileSystemBytes) {
    guid g;
    ASSERT_TRUE(get_guid_for_partition_type("Linux File System", g));
    const Bytes expected = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                            0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
    EXPECT_EQ(ToBytes(&g, 16), expected);
    EXPECT_EQ(GuidText(g), "0fc63daf-8483-4772-8e79-3d69d8477de4");
}

TEST(GptTypes, NameLookupIsExactAndCaseSensitive) {
    // Case changes, surrounding blanks, a prefix, an empty name and a missing blank after the
    // comma all miss, so names match only byte for byte.
    const char* misses[] = {"linux file system", "LINUX FILE SYSTEM", "Linux File System ", " Linux File System",
                            "Linux File", "", "msr", "Apple RAID,offline"};
    for (const char* name : misses) {
        SCOPED_TRACE(name);
        guid g;
        // After a miss the output GUID must keep its 0xA5 fill, so a failed lookup leaves the
        // caller's value untouched.
        std::memset(&g, 0xA5, sizeof g);
        const Bytes before = ToBytes(&g, 16);
        EXPECT_FALSE(get_guid_for_partition_type(name, g));
        EXPECT_EQ(ToBytes(&g, 16), before);
    }
    guid g;
    // A null name is a miss rather than a crash.
    EXPECT_FALSE(get_guid_for_partition_type(nullptr, g));
}

TEST(GptTypes, GuidLookupMissesAndEmpty) {
    // The empty GUID, used for unused slots, names no type and prints as all zeros.
    EXPECT_EQ(get_partition_type(kEmptyGUID), nullptr);
    EXPECT_EQ(GuidText(kEmptyGUID), "00000000-0000-0000-0000-000000000000");
    guid g;
    ASSERT_TRUE(get_guid_for_partition_type("MSR", g));
    EXPECT_STREQ(get_partition_type(g), "MSR");
    // Flipping the low bit of the last byte is enough for the reverse lookup to miss.
    g.data4[7] ^= 1;  // one bit off is another type
    EXPECT_EQ(get_partition_type(g), nullptr);
}

TEST(GptRecords, GuidEqualityCoversAllSixteenBytes) {
    guid a;
    ASSERT_TRUE(get_guid_for_partition_type("Linux LVM", a));
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        guid b = a;
        // Each of the 16 bytes in turn gets its top bit flipped; == must catch every one, both
        // against a copy and against table row 7, Linux LVM.
        reinterpret_cast<unsigned char*>(&b)[i] ^= 0x80;
        EXPECT_FALSE(a == b);
        EXPECT_FALSE(kTypeMap[7].type == b);
    }
    guid c = a;
    EXPECT_TRUE(a == c);
    EXPECT_TRUE(kTypeMap[7].type == c);
}

TEST(GptUtf8, ConversionAndTruncation) {
    // Each row gives the input units, how many may be read, the room in dst, and the exact bytes
    // written. A zero terminator is written whenever dstSize is at least 1, and a sequence that
    // does not fit is cut: U+00E9 (C3 A9) with dstSize 2 gives C3 00. Each unit of a surrogate
    // pair becomes its own three-byte sequence.
    struct Row {
        const char* what;
        std::vector<unsigned short> units;
        unsigned long maxUnits;
        unsigned long dstSize;
        Bytes expected;  // the bytes written, terminator included
    } rows[] = {
        {"e-acute, room", {0x00E9}, 1, 8, {0xC3, 0xA9, 0x00}},
        {"e-acute, 2 bytes", {0x00E9}, 1, 2, {0xC3, 0x00}},
        {"e-acute, 1 byte", {0x00E9}, 1, 1, {0x00}},
        {"e-acute, 0 bytes", {0x00E9}, 1, 0, {}},
        {"ascii", {'a', 'b', 'c', 0}, 36, 8, {'a', 'b', 'c', 0}},
        {"stops at zero unit", {'a', 0, 'b'}, 3, 8, {'a', 0}},
        {"stops at maxUnits", {'a', 'b', 'c'}, 2, 8, {'a', 'b', 0}},
        {"euro sign", {0x20AC}, 1, 8, {0xE2, 0x82, 0xAC, 0x00}},
        {"euro sign cut", {0x20AC}, 1, 3, {0xE2, 0x82, 0x00}},
        {"two-byte max", {0x07FF}, 1, 8, {0xDF, 0xBF, 0x00}},
        {"surrogate pair as two units", {0xD83D, 0xDE00}, 2, 8, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80, 0x00}},
        {"maxUnits 0", {'a'}, 0, 8, {0x00}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // dst starts as 0x7E everywhere, so the check after the call shows that the byte past the
        // expected ones was never written.
        char dst[16];
        std::memset(dst, 0x7E, sizeof dst);
        to_utf8(r.units.data(), r.maxUnits, dst, r.dstSize);
        EXPECT_EQ(ToBytes(dst, r.expected.size()), r.expected);
        // nothing past what was written
        EXPECT_EQ(static_cast<unsigned char>(dst[r.expected.size()]), 0x7E);
    }
}

TEST(GptUtf8, FullNameFieldWithoutZeroUnit) {
    // 36 units followed by a unit the conversion must never reach.
    std::vector<unsigned short> field(37, 'x');
    field[36] = 'Z';
    char dst[64];
    to_utf8(field.data(), 36, dst, sizeof dst);
    EXPECT_EQ(std::string(dst), std::string(36, 'x'));
}

TEST(GptIo, PositionedReadsAndWrites) {
    TempDir dir;
    std::string path = dir / "io.bin";
    FILE* f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    // The write at 1000 extends the empty file to 1005 bytes.
    char data[] = "hello";
    EXPECT_EQ(EFI::write_pos(f, 1000, data, 5), 5u);
    char back[5] = {};
    EXPECT_EQ(EFI::read_pos(f, 1000, back, 5), 5u);
    EXPECT_EQ(std::string(back, 5), "hello");
    // Only bytes 1003 and 1004 lie before the end at 1005, hence a count of 2; a read from 5000
    // finds nothing.
    EXPECT_EQ(EFI::read_pos(f, 1003, back, 5), 2u);  // short at the end
    EXPECT_EQ(EFI::read_pos(f, 5000, back, 5), 0u);
    // Offsets a stream cannot address, null streams and buffers.
    EXPECT_EQ(EFI::read_pos(f, ULLONG_MAX, back, 5), 0u);
    EXPECT_EQ(EFI::read_pos(f, 1ULL << 63, back, 5), 0u);
    // ULLONG_MAX - 2 plus 5 bytes would wrap past a 64-bit offset; like the two reads at offsets
    // off_t cannot hold, it gives 0 without touching the file.
    EXPECT_EQ(EFI::write_pos(f, ULLONG_MAX - 2, data, 5), 0u);
    EXPECT_EQ(EFI::read_pos(nullptr, 0, back, 5), 0u);
    EXPECT_EQ(EFI::write_pos(nullptr, 0, data, 5), 0u);
    EXPECT_EQ(EFI::read_pos(f, 0, nullptr, 5), 0u);
    // A zero-length write counts as 0 bytes written, like a null stream or buffer.
    EXPECT_EQ(EFI::write_pos(f, 0, data, 0), 0u);
    fclose(f);

    FILE* ro = fopen(path.c_str(), "rb");
    ASSERT_NE(ro, nullptr);
    // A stream opened read-only refuses the write, and write_pos reports 0.
    EXPECT_EQ(EFI::write_pos(ro, 0, data, 5), 0u);
    fclose(ro);
}

TEST(GptIo, WriteToAFullDeviceIsAFailureNow) {
    FILE* full = fopen("/dev/full", "r+b");
    if (!full) GTEST_SKIP() << "no /dev/full";
    // /dev/full fails every write, so expecting 0 at the call means write_pos gets its bytes to
    // the device before it returns.
    char data[] = "abc";
    // Buffered stdio would report 3 and lose the bytes at fclose.
    EXPECT_EQ(EFI::write_pos(full, 0, data, 3), 0u);
    fclose(full);
}

TEST(GptGuid, ConsecutiveGuidsDiffer) {
    // Two GUIDs made back to back must differ.
    guid a = EFI::create_guid();
    guid b = EFI::create_guid();
    EXPECT_FALSE(a == b);
}

namespace {
// Clock replacements in the shape of time(): the first always answers 1000 and the second 2000,
// through both the pointer and the return value.
time_t FixedTime(time_t* t) {
    static time_t now = 1000;
    if (t) *t = now;
    return now;
}
time_t LaterTime(time_t* t) {
    if (t) *t = 2000;
    return 2000;
}
// In a fresh process: the first GUID seeds rand() from the clock, later
// ones do not seed again.
int SeedCheck() {
    // The first GUID is made while the clock reads 1000, the second while it reads 2000.
    TuSysOverride o;
    TuSys().time = FixedTime;
    guid g = EFI::create_guid();
    TuSys().time = LaterTime;
    guid h = EFI::create_guid();
    // The expected values replay rand() after srand(1000). The first GUID takes five draws and
    // adds the clock's 1000 to all but the third: data1 = 1000 + r[0], and data4 holds the two
    // 4-byte sums 1000 + r[3] and 1000 + r[4] in memory order.
    std::srand(1000);
    unsigned int r[10];
    for (auto& v : r) v = static_cast<unsigned int>(std::rand());
    bool ok = g.data1 == 1000u + r[0] && g.data2 == static_cast<unsigned short>(1000u + r[1]) &&
              g.data3 == static_cast<unsigned short>(r[2]);
    unsigned int d4a = 1000u + r[3], d4b = 1000u + r[4], got_a, got_b;
    std::memcpy(&got_a, g.data4, 4);
    std::memcpy(&got_b, g.data4 + 4, 4);
    ok = ok && got_a == d4a && got_b == d4b;
    // The second GUID's data1 is 2000 + r[5]: the clock changed, but the sequence ran on from the
    // first seed, so no second srand happened.
    ok = ok && h.data1 == 2000u + r[5];  // continues the sequence, no new seed
    return ok ? 0 : 1;
}
}  // namespace

TEST(GptGuidDeathTest, FirstCallSeedsFromTheClock) {
    // The threadsafe style runs the child in a fresh run of the test binary, so its first
    // create_guid is that process's first call, whatever earlier tests did.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // SeedCheck's result becomes the exit code; the empty pattern accepts any output.
    EXPECT_EXIT(std::exit(SeedCheck()), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- label

struct Geometry {
    // For each disk: n partition blocks of b bytes, t total blocks, the usable range first..last,
    // the backup array's block, the partition's blocks, the file offsets of the two 4096-byte
    // backup pieces, and the disk size t * b.
    unsigned long n;
    unsigned int b;
    unsigned long t, first, last, backupEntries, partStart, partEnd;
    unsigned long backupEntriesPiece, backupHeaderPiece;
    unsigned long long diskBytes;
};
// First row worked through: the array is 128 * 128 = 16384 bytes, 32 blocks of 512, so first
// usable is 2 + 32 = 34 and last is t - 1 - 32 - 1 = 2099166. Backup entries start at 2099167; the
// partition runs from 32768 / 512 = 64 to 64 + 2097152 - 1 = 2097215. With 4096-byte blocks the
// array takes 4 blocks, giving 6 and 264186.
const Geometry kGeometries[] = {
    {2097152, 512, 2099200, 34, 2099166, 2099167, 64, 2097215, 1074769920UL, 1074786304UL, 1074790400ULL},
    {262144, 4096, 264192, 6, 264186, 264187, 8, 262151, 1082106368UL, 1082122752UL, 1082130432ULL},
    {1000, 512, 2048, 34, 2014, 2015, 64, 1063, 1028096UL, 1044480UL, 1048576ULL},
};

TEST(GptLabel, GeometryTable) {
    for (const auto& g : kGeometries) {
        SCOPED_TRACE(std::to_string(g.n) + " blocks of " + std::to_string(g.b));
        EFI::YM_Header h(g.n, g.b);
        ASSERT_EQ(h.InitCheck(), 0u);
        EXPECT_EQ(h.BlockSize(), g.b);
        const ym_efi_table_header& p = h.PrimaryHeader();
        const ym_efi_table_header& k = h.BackupHeader();
        EXPECT_EQ(std::string(p.signature, 8), "EFI PART");
        EXPECT_EQ(p.Revision(), 0x00010000u);
        EXPECT_EQ(p.HeaderSize(), 92u);
        EXPECT_EQ(p.AbsoluteBlock(), 1u);
        // The primary header points at the backup in the last block, t - 1, and the backup points
        // back at block 1.
        EXPECT_EQ(p.AlternateBlock(), g.t - 1);
        EXPECT_EQ(p.EntriesBlock(), 2u);
        EXPECT_EQ(p.FirstUsableBlock(), g.first);
        EXPECT_EQ(p.LastUsableBlock(), g.last);
        EXPECT_EQ(p.EntryCount(), 128u);
        EXPECT_EQ(p.EntrySize(), 128u);
        EXPECT_EQ(k.AbsoluteBlock(), g.t - 1);
        EXPECT_EQ(k.AlternateBlock(), 1u);
        EXPECT_EQ(k.EntriesBlock(), g.backupEntries);
        EXPECT_EQ(k.FirstUsableBlock(), g.first);
        EXPECT_EQ(k.LastUsableBlock(), g.last);
        EXPECT_TRUE(k.disk_guid == p.disk_guid);
        EXPECT_EQ(h.EntryCount(), 128u);
        EXPECT_EQ(h._EntryArraySize(), 16384u);

        // Only slot 2 holds a partition; all 127 other slots carry the empty type GUID.
        for (unsigned int i = 0; i < 128; ++i) {
            SCOPED_TRACE(i);
            const efi_partition_entry* e = h.EntryAt(i);
            ASSERT_NE(e, nullptr);
            if (i != 2) {
                EXPECT_TRUE(e->partition_type == kEmptyGUID);
                continue;
            }
            EXPECT_STREQ(get_partition_type(e->partition_type), "Linux File System");
            EXPECT_EQ(e->StartBlock(), g.partStart);
            EXPECT_EQ(e->EndBlock(), g.partEnd);
            // The partition starts 32768 bytes in at any block size: 64 * 512 or 8 * 4096.
            EXPECT_EQ(e->StartBlock() * g.b, 32768u);
            EXPECT_EQ(e->Attributes(), 0u);
            char name[64];
            to_utf8(e->name, 36, name, sizeof name);
            EXPECT_STREQ(name, "Basic data partition");
        }
        // One past the last slot gives null instead of an entry.
        EXPECT_EQ(h.EntryAt(128), nullptr);

        Piece be, bh;
        Take(h, &EFI::YM_Header::_GetPrimaryBackUpEntries, be);
        Take(h, &EFI::YM_Header::_GetBackUpYM_Header, bh);
        ASSERT_TRUE(be.ok && bh.ok);
        // Both backup pieces are 4096 bytes whatever the block size. For the first row the entries
        // piece starts at 2099167 * 512 - 3584 = 1074769920, a multiple of 4096, so the piece ends
        // with the array's first 512 bytes.
        EXPECT_EQ(be.length, 4096u);
        EXPECT_EQ(bh.length, 4096u);
        EXPECT_EQ(be.offset, g.backupEntriesPiece);
        // For the first row, 1074786304 + 3584 + 512 = 1074790400, the disk size.
        EXPECT_EQ(bh.offset, g.backupHeaderPiece);
        // The backup header piece ends 512 bytes into the last block.
        EXPECT_EQ(bh.offset + 3584 + g.b, g.diskBytes);
        EXPECT_EQ(static_cast<unsigned long long>(g.t) * g.b, g.diskBytes);
    }
}

TEST(GptLabel, RefusesBlockSizesItCannotDivideBy) {
    struct Row {
        unsigned int b;
        bool ok;
    } rows[] = {{0, false},     {1, false},    {256, false},  {511, false},  {512, true},   {513, false},
                {1000, false},  {1024, true},  {2048, true},  {3072, false}, {4096, true},  {8192, true},
                {16384, false}, {32768, false}, {65536, false}, {UINT_MAX, false}};
    // Of these rows only 512, 1024, 2048, 4096 and 8192 pass. A refused header must give null
    // entries, have every getter fail with null data and zero length, return 4 from each writer
    // without writing a byte (the file stays empty), and refuse AddEFIPartition with 4.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.b);
        EFI::YM_Header h(2048, r.b);
        EXPECT_EQ(h.InitCheck() == 0, r.ok);
        EXPECT_EQ(EFI::YM_Header::SupportedBlockSize(r.b), r.ok);
        if (r.ok) continue;
        EXPECT_EQ(h.EntryAt(0), nullptr);
        Getter getters[] = {&EFI::YM_Header::_GetPMBRBuff, &EFI::YM_Header::_GetYM_Header,
                            &EFI::YM_Header::_GetPrimaryPartEntries, &EFI::YM_Header::_GetPrimaryBackUpEntries,
                            &EFI::YM_Header::_GetBackUpYM_Header};
        for (Getter g : getters) {
            Piece p;
            Take(h, g, p);
            EXPECT_FALSE(p.ok);
            EXPECT_EQ(p.data, nullptr);
            EXPECT_EQ(p.length, 0u);
        }
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(h.Write(f), 4u);
        EXPECT_EQ(h.WriteEntry(f, 2), 4u);
        EXPECT_EQ(h._WriteYM_Header(f), 4u);
        fseeko(f, 0, SEEK_END);
        EXPECT_EQ(ftello(f), 0);
        fclose(f);
        char type[] = "Linux File System";
        unsigned short name[] = {'x', 0};
        EXPECT_EQ(h.AddEFIPartition(2, type, 0, 10, 0, name), 4u);
    }
}

TEST(GptLabel, RefusesBlockCountsItCannotAddress) {
    struct Row {
        unsigned long n;
        unsigned int b;
        bool ok;
    } rows[] = {
        {0, 512, false},
        {1, 512, true},
        {1, 8192, true},
        {1UL << 40, 512, true},
        {ULONG_MAX, 512, false},
        {ULONG_MAX / 512, 512, false},
        {(ULONG_MAX - 524288) / 512 - 2048, 512, true},
        {(ULONG_MAX - 524288) / 512 - 2047, 512, false},
        {ULONG_MAX / 4096, 4096, false},
    };
    // One block, and 2^40 blocks of 512, are accepted. (ULONG_MAX - 524288) / 512 - 2048 is the
    // last count accepted, and one more is refused. When accepted, the partition covers exactly n
    // blocks inside the usable area.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.n) + " x " + std::to_string(r.b));
        EFI::YM_Header h(r.n, r.b);
        EXPECT_EQ(h.InitCheck() == 0, r.ok);
        if (!r.ok) continue;
        const efi_partition_entry* e = h.EntryAt(2);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->EndBlock() - e->StartBlock() + 1, r.n);
        EXPECT_LE(e->EndBlock(), h.PrimaryHeader().LastUsableBlock());
        EXPECT_GE(e->StartBlock(), h.PrimaryHeader().FirstUsableBlock());
    }
}

TEST(GptLabel, ConstructionLogLines) {
    LogCapture cap;
    EFI::YM_Header h(2097152, 512);
    ASSERT_EQ(h.InitCheck(), 0u);
    // Type GUIDs are logged in the lower-case GuidText form.
    const std::string type = "0fc63daf-8483-4772-8e79-3d69d8477de4";
    const char* expected[] = {
        "EFI::YM_Header: Initialize GPT Disk, block size 512\n",
        "Last Usable Block no is :2099199",
        "Unexpected start offset of partition no. [0]\n",
        "      start block: 64\n",
        "      end block: 2097215\n",
        "      size: 1024 MB\n",
        "EFI\\GPT YM_Header: EFI PART\n",
        "EFI\\GPT revision: 65536\n",
        "YM_Header size: 92\n",
        "YM_Header CRC: 0\n",
        "Primary header at block: 1\n",
        "Backup header at block: 2099199\n",
        "First usable block: 34\n",
        "Last usable block: 2099166\n",
        "Partition entries starts at block: 2\n",
        "Partition entries entry size:  128\n",
        "Partition entries entry count: 128\n",
        "Partition entries entries CRC: 0\n",
        "      Start block: 64\n",
        "      End block: 2097215\n",
        "      Size: 1024 MB\n",
        "      Attributes: 0\n",
        "      Name (Type): Basic data partition\n",
        "Primary header at block: 2099199\n",
        "Backup header at block: 1\n",
        "Partition entries starts at block: 2099167\n",
    };
    // The size line is 2097152 * 512 bytes = 1024 MB. Both header dumps appear, the primary one
    // (block 1) and the backup one (block 2099199, entries at 2099167), and both show CRC fields
    // of 0.
    for (const char* line : expected) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(cap.Contains(line));
    }
    EXPECT_TRUE(cap.Contains("[  2] partition type: " + type + "\n"));
    EXPECT_TRUE(cap.Contains("[  2] Partition type guid: " + type + "\n"));
    EXPECT_TRUE(cap.Contains("Disk GUID: " + GuidText(h.PrimaryHeader().disk_guid) + "\n"));
    EXPECT_TRUE(cap.Contains("      unique id: " + GuidText(h.EntryAt(2)->unique_guid) + "\n"));
    EXPECT_TRUE(cap.Contains("      Unique id: " + GuidText(h.EntryAt(2)->unique_guid) + "\n"));
    // Order: the partition is placed before the dumps; primary dump first.
    EXPECT_LT(cap.IndexOf("Unexpected start offset of partition no. [0]\n"),
              cap.IndexOf("Primary header at block: 1\n"));
    EXPECT_LT(cap.IndexOf("Primary header at block: 1\n"), cap.IndexOf("Primary header at block: 2099199\n"));
    // The type GUID line appears once, so the dumps list only the occupied slot.
    int partitions = 0;
    for (const auto& t : cap.texts())
        if (t.find("Partition type guid") != std::string::npos) ++partitions;
    EXPECT_EQ(partitions, 1);

    // _DumpPartitions on its own lists slot 2 only.
    LogCapture again;
    // Dumping on its own gives exactly seven lines for the one partition, from its type GUID line
    // to its name line.
    h._DumpPartitions();
    ASSERT_EQ(again.texts().size(), 7u);
    EXPECT_EQ(again.texts()[0], "[  2] Partition type guid: " + type + "\n");
    EXPECT_EQ(again.texts()[6], "      Name (Type): Basic data partition\n");
}

TEST(GptLabel, LogsStayQuietWhenTheLevelIsOff) {
    LogCapture cap(1);
    // With a capture built as LogCapture(1), constructing a header records no lines.
    EFI::YM_Header h(1000, 512);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(GptLabel, AddPartitionCases) {
    // Row::type is char*, so the type names are held in writable arrays.
    char linux[] = "Linux File System";
    char lvm[] = "Linux LVM";
    // This is "Linux File System" in lower case, which the exact name lookup misses.
    char unknown[] = "linux file system";
    // Forty 'n' units plus a terminator, longer than the 36-unit field.
    std::vector<unsigned short> longName(40, 'n');
    longName.push_back(0);
    const std::vector<unsigned short> shortName = U16("data");
    // Placements on the 1000-block, 512-byte label: start 100 and end 200 give blocks 134..233,
    // i.e. 34 + start and end - start = 100 blocks. Slots 0 and 1 start at block 64 (byte 32768),
    // so 0..100 gives 64..163. Slot 0 logs when it is moved; a start of 30 already lands on 64 and
    // logs nothing. An end of 2014 - 34 - 128 + 1 = 1853 is refused.
    struct Row {
        const char* what;
        int slot;
        char* type;
        unsigned long long start, end;
        const unsigned short* name;
        unsigned int result;
        unsigned long startBlock, endBlock;  // when placed
        const char* line;                    // a line that must appear
        const char* absent;                  // a line that must not
    } rows[] = {
        {"slot 1 starts at 32768/B without complaint", 1, lvm, 0, 100, shortName.data(), 0, 64, 163, nullptr,
         "Unexpected start offset of partition no. [0]\n"},
        {"slot 0 is moved to byte 32768", 0, lvm, 0, 100, shortName.data(), 0, 64, 163,
         "Unexpected start offset of partition no. [0]\n", nullptr},
        {"slot 0 already at 32768", 0, lvm, 30, 130, shortName.data(), 0, 64, 163, nullptr,
         "Unexpected start offset of partition no. [0]\n"},
        {"later slot starts in the usable area", 5, lvm, 100, 200, shortName.data(), 0, 134, 233, nullptr,
         nullptr},
        {"long name is cut to 36 units", 6, lvm, 100, 200, longName.data(), 0, 134, 233, nullptr, nullptr},
        {"null name", 7, lvm, 100, 200, nullptr, 0, 134, 233, nullptr, nullptr},
        {"unknown type", 3, unknown, 0, 100, shortName.data(), 4, 0, 0, "Not able to find the file system \n",
         nullptr},
        {"null type", 3, nullptr, 0, 100, shortName.data(), 4, 0, 0, "Not able to find the file system \n",
         nullptr},
        {"end beyond usable", 3, linux, 0, 2014, shortName.data(), 4, 0, 0, "Error wrong last block given\n",
         nullptr},
        {"end at the limit + 1", 3, linux, 0, 2014 - 34 - 128 + 1, shortName.data(), 4, 0, 0,
         "Error wrong last block given\n", nullptr},
        {"end huge", 3, linux, 0, ULLONG_MAX - 10, shortName.data(), 4, 0, 0, "Error wrong last block given\n",
         nullptr},
        {"empty partition", 3, linux, 50, 50, shortName.data(), 4, 0, 0, "Error wrong last block given\n", nullptr},
        {"start after end", 3, linux, 60, 50, shortName.data(), 4, 0, 0, "Error wrong last block given\n", nullptr},
        {"slot 128", 128, linux, 0, 100, shortName.data(), 4, 0, 0, nullptr, nullptr},
        {"slot -1", -1, linux, 0, 100, shortName.data(), 4, 0, 0, nullptr, nullptr},
        {"slot INT_MAX", INT_MAX, linux, 0, 100, shortName.data(), 4, 0, 0, nullptr, nullptr},
        {"slot INT_MIN", INT_MIN, linux, 0, 100, shortName.data(), 4, 0, 0, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EFI::YM_Header h(1000, 512);  // usable 34..2014
        ASSERT_EQ(h.InitCheck(), 0u);
        // Snapshot of the whole 16384-byte array (128 entries of 128 bytes); a refused request
        // must leave every byte as it was.
        Bytes before = ToBytes(h.EntryAt(0), 16384);
        LogCapture cap;
        // The attribute value has both its top and bottom bits set, so the readback checks both
        // ends of the 64-bit field.
        EXPECT_EQ(h.AddEFIPartition(r.slot, r.type, r.start, r.end, 0x8000000000000001UL, r.name), r.result);
        if (r.line) {
            EXPECT_TRUE(cap.Contains(r.line));
        }
        if (r.absent) {
            EXPECT_FALSE(cap.Contains(r.absent));
        }
        if (r.result != 0) {
            EXPECT_EQ(ToBytes(h.EntryAt(0), 16384), before);
            continue;
        }
        const efi_partition_entry* e = h.EntryAt(static_cast<unsigned int>(r.slot));
        EXPECT_EQ(e->StartBlock(), r.startBlock);
        EXPECT_EQ(e->EndBlock(), r.endBlock);
        EXPECT_EQ(e->Attributes(), 0x8000000000000001UL);
        // Every placed row uses lvm, so the type must read back as Linux LVM.
        EXPECT_STREQ(get_partition_type(e->partition_type), "Linux LVM");
        EXPECT_FALSE(e->unique_guid == kEmptyGUID);
        // The name length is counted up to 36 units or the first zero: 4 for "data", 36 for the
        // long name cut to the field, 0 for a null name.
        unsigned units = 0;
        while (units < 36 && e->name[units]) ++units;
        EXPECT_EQ(units, r.name == nullptr ? 0u : r.name == shortName.data() ? 4u : 36u);
        // Nothing else in the array moved.
        Bytes after = ToBytes(h.EntryAt(0), 16384);
        // Byte i of the array belongs to entry i / 128; every entry except the requested slot must
        // be unchanged.
        for (size_t i = 0; i < after.size(); ++i)
            if (i / 128 != static_cast<size_t>(r.slot)) {
                ASSERT_EQ(after[i], before[i]) << "byte " << i;
            }
    }
}

TEST(GptLabel, CrcValidation) {
    EFI::YM_Header h(1000, 512);
    ASSERT_EQ(h.InitCheck(), 0u);
    Piece p;
    // The piece is the primary header as it goes to disk, CRC field included.
    Take(h, &EFI::YM_Header::_GetYM_Header, p);
    ASSERT_TRUE(p.ok);
    // After validation the header's stored CRC still equals the piece's bytes 16..19, read
    // little-endian.
    EXPECT_TRUE(h._ValidateYM_HeaderCRC());
    EXPECT_TRUE(h._ValidateEntriesCRC());
    // The header CRC is put back after validation.
    EXPECT_EQ(h.PrimaryHeader().HeaderCRC(), ToBytes(p.data, 20)[16] | (ToBytes(p.data, 20)[17] << 8) |
                                                 (ToBytes(p.data, 20)[18] << 16) |
                                                 (static_cast<unsigned>(ToBytes(p.data, 20)[19]) << 24));

    // One changed byte of the entry array.
    reinterpret_cast<unsigned char*>(h.EntryAt(2))[40] ^= 1;
    // Byte 40 of entry 2 was flipped, so only the entry-array CRC fails; _UpdateCRC then makes
    // both checks pass again.
    EXPECT_FALSE(h._ValidateEntriesCRC());
    EXPECT_TRUE(h._ValidateYM_HeaderCRC());  // the header itself is unchanged
    h._UpdateCRC();
    EXPECT_TRUE(h._ValidateEntriesCRC());
    EXPECT_TRUE(h._ValidateYM_HeaderCRC());

    // One changed byte of the header.
    const_cast<ym_efi_table_header&>(h.PrimaryHeader()).SetLastUsableBlock(2013);
    // The last usable block was changed to 2013 through a const_cast; only the header CRC can
    // catch that change.
    EXPECT_FALSE(h._ValidateYM_HeaderCRC());
    h._UpdateCRC();
    EXPECT_TRUE(h._ValidateYM_HeaderCRC());
}

TEST(GptLabel, ProtectiveMbrBlocks) {
    // At both block sizes the protective MBR is one block long, with the record at 446 and 55 AA
    // at 510; in a 4096-byte block everything past 511 stays zero.
    for (unsigned int b : {512u, 4096u}) {
        SCOPED_TRACE(b);
        EFI::YM_Header h(262144, b);
        ASSERT_EQ(h.InitCheck(), 0u);
        Piece first, second;
        Take(h, &EFI::YM_Header::_GetPMBRBuff, first);
        Take(h, &EFI::YM_Header::_GetPMBRBuff, second);
        ASSERT_TRUE(first.ok && second.ok);
        EXPECT_EQ(first.length, b);
        EXPECT_EQ(first.offset, 0u);
        Bytes a = first.bytes(), c = second.bytes();
        // Byte values per the MBR layout: a GPT-protective record 1 (0xEE)
        // from LBA 1 covering the disk, and the boot signature.
        Bytes expected(b, 0);
        const unsigned char record[] = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF,
                                        0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(expected.data() + 446, record, sizeof record);
        expected[510] = 0x55;
        expected[511] = 0xAA;
        int differing = 0;
        for (unsigned int i = 0; i < b; ++i) {
            // Bytes 440..443 are the only ones allowed to vary, and at least one must differ
            // between the two calls; every other byte must equal the expected block.
            if (i >= 440 && i < 444) {
                differing += a[i] != c[i];
                continue;
            }
            ASSERT_EQ(a[i], expected[i]) << "byte " << i;
            ASSERT_EQ(c[i], expected[i]) << "byte " << i;
        }
        EXPECT_GT(differing, 0);
    }
}

TEST(GptLabel, PiecesCarryTheLabel) {
    for (const auto& g : kGeometries) {
        SCOPED_TRACE(std::to_string(g.n) + " blocks of " + std::to_string(g.b));
        EFI::YM_Header h(g.n, g.b);
        ASSERT_EQ(h.InitCheck(), 0u);
        Piece hdr, ents, bents, bhdr;
        Take(h, &EFI::YM_Header::_GetYM_Header, hdr);
        Take(h, &EFI::YM_Header::_GetPrimaryPartEntries, ents);
        Take(h, &EFI::YM_Header::_GetPrimaryBackUpEntries, bents);
        Take(h, &EFI::YM_Header::_GetBackUpYM_Header, bhdr);
        ASSERT_TRUE(hdr.ok && ents.ok && bents.ok && bhdr.ok);
        // The primary header piece is one block at byte b (block 1): the 92 header bytes, then
        // zeros. The entries piece is 1024 bytes at block 2, the first eight entries.
        EXPECT_EQ(hdr.length, g.b);
        EXPECT_EQ(hdr.offset, g.b);
        EXPECT_EQ(ents.length, 1024u);
        EXPECT_EQ(ents.offset, 2u * g.b);

        const Bytes array = ToBytes(h.EntryAt(0), 16384);
        Bytes hb = hdr.bytes();
        EXPECT_EQ(Bytes(hb.begin(), hb.begin() + 92), ToBytes(&h.PrimaryHeader(), 92));
        EXPECT_EQ(Bytes(hb.begin() + 92, hb.end()), Bytes(g.b - 92, 0));
        EXPECT_EQ(ents.bytes(), Bytes(array.begin(), array.begin() + 1024));
        Bytes be = bents.bytes();
        // Both backup pieces put their content at 3584 in a 4096-byte window: zeros, then the
        // array's first 512 bytes; or zeros, then the 92 header bytes and 420 more zeros.
        EXPECT_EQ(Bytes(be.begin(), be.begin() + 3584), Bytes(3584, 0));
        EXPECT_EQ(Bytes(be.begin() + 3584, be.end()), Bytes(array.begin(), array.begin() + 512));
        EXPECT_EQ(bents.offset + 3584, h.BackupHeader().EntriesBlock() * g.b);
        Bytes bh = bhdr.bytes();
        EXPECT_EQ(Bytes(bh.begin(), bh.begin() + 3584), Bytes(3584, 0));
        EXPECT_EQ(Bytes(bh.begin() + 3584, bh.begin() + 3676), ToBytes(&h.BackupHeader(), 92));
        EXPECT_EQ(Bytes(bh.begin() + 3676, bh.end()), Bytes(420, 0));

        // The header CRCs in the pieces are those of their 92 bytes with the
        // CRC field zeroed, and cover the whole entry array.
        for (const Bytes* header : {&hb, &bh}) {
            // Takes the 92 header bytes out of each piece: from 0 in the primary piece, from 3584
            // in the backup piece.
            Bytes copy(header == &hb ? hb.begin() : bh.begin() + 3584,
                       header == &hb ? hb.begin() + 92 : bh.begin() + 3676);
            unsigned int stored = copy[16] | copy[17] << 8 | copy[18] << 16 | static_cast<unsigned>(copy[19]) << 24;
            unsigned int entriesCrc =
                copy[88] | copy[89] << 8 | copy[90] << 16 | static_cast<unsigned>(copy[91]) << 24;
            // The stored header CRC covers the 92 bytes with bytes 16..19 zeroed, and both headers
            // store the CRC of the full 16384-byte array at 88..91.
            std::memset(copy.data() + 16, 0, 4);
            EXPECT_EQ(crc32(copy.data(), 92), stored);
            EXPECT_EQ(crc32(array.data(), array.size()), entriesCrc);
        }
    }
}

// ------------------------------------------------------------ image files

namespace {

// A stdio stream over memory whose Nth flushed write fails, to reach every
// failure branch of the image writers.
struct FailingFile {
    // Written bytes are keyed by offset, so a write near the end of a large disk stores only what
    // was written.
    std::map<long long, unsigned char> bytes;
    long long pos = 0;
    // writes counts the calls to Write, one per flush of the stdio buffer; failAt names the
    // failing call, counting from 1.
    int writes = 0;
    int failAt = 0;  // 0: never

    static ssize_t Write(void* c, const char* buf, size_t size) {
        auto* self = static_cast<FailingFile*>(c);
        // A cookie write that returns 0 makes stdio mark an error on the stream; the failing call
        // stores nothing.
        if (++self->writes == self->failAt) return 0;  // a cookie write reports failure as 0
        for (size_t i = 0; i < size; ++i) self->bytes[self->pos + static_cast<long long>(i)] = static_cast<unsigned char>(buf[i]);
        self->pos += static_cast<long long>(size);
        return static_cast<ssize_t>(size);
    }
    // Only SEEK_SET and SEEK_CUR are handled, since no length is tracked; SEEK_END returns -1.
    static int Seek(void* c, off64_t* offset, int whence) {
        auto* self = static_cast<FailingFile*>(c);
        if (whence == SEEK_SET)
            self->pos = *offset;
        else if (whence == SEEK_CUR)
            self->pos += *offset;
        else
            return -1;
        *offset = self->pos;
        return 0;
    }
    FILE* Open() {
        cookie_io_functions_t io = {nullptr, &FailingFile::Write, &FailingFile::Seek, nullptr};
        // A write-only stream with no read or close function; this FailingFile must outlive the
        // FILE, because stdio calls back into it until fclose.
        return fopencookie(this, "w", io);
    }
};

}  // namespace

TEST(GptImage, WriteFailureMessages) {
    // Failing the Nth flushed write reaches each branch in the order Write flushes: primary entry
    // array, three MBR parts, primary header, backup header, backup array, seven in all. Each
    // failure returns 4, and the printed text must match exactly, trailing blanks included.
    struct Row {
        int failAt;
        unsigned int result;
        const char* printed;
    } rows[] = {
        {0, 0, ""},
        {1, 4, ""},  // primary entry array: no message
        {2, 4, "failed to write disk mbr signature \n"},
        {3, 4, "failed to write disk mbr end char \n "},
        {4, 4, "failed to write disk mbr partitiontype & CHS info \n "},
        {5, 4, "failed to write disk EFI YM_Header\n "},
        {6, 4, ""},  // backup header
        {7, 4, ""},  // backup entry array
    };
    EFI::YM_Header h(1000, 512);
    ASSERT_EQ(h.InitCheck(), 0u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failAt);
        FailingFile ff;
        ff.failAt = r.failAt;
        FILE* f = ff.Open();
        ASSERT_NE(f, nullptr);
        // With a 64 KiB full buffer, a successful run reaches Write as exactly seven calls.
        setvbuf(f, nullptr, _IOFBF, 1 << 16);
        // Failure messages go to stdout, which is captured around the single Write call.
        testing::internal::CaptureStdout();
        unsigned int result = h.Write(f);
        std::string out = testing::internal::GetCapturedStdout();
        fclose(f);
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(out, r.printed);
        // After a full run: 55 AA at 510, the protective type 0xEE at 446 + 4, and "EFI PART" at
        // block 1 and at block 2047, the last of this 2048-block disk.
        if (r.failAt == 0) {
            EXPECT_EQ(ff.writes, 7);
            EXPECT_EQ(ff.bytes[510], 0x55);
            EXPECT_EQ(ff.bytes[511], 0xAA);
            EXPECT_EQ(ff.bytes[450], 0xEE);
            EXPECT_EQ(ff.bytes[512], 'E');
            EXPECT_EQ(ff.bytes[2047 * 512], 'E');
        }
    }
}

TEST(GptImage, WriteEntryPlacesOneEntryInBothArrays) {
    TempDir dir;
    EFI::YM_Header h(1000, 512);
    ASSERT_EQ(h.InitCheck(), 0u);
    std::string path = dir / "entry.img";
    FILE* f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 1048576), 0);
    // Slot 2 is written into both arrays: at 2 * 512 + 2 * 128 = 1280 in the primary, and at 2015
    // * 512 + 256 in the backup array, which starts at block 2015 here. Slots 128 and UINT_MAX are
    // refused with 4.
    EXPECT_EQ(h.WriteEntry(f, 2), 0u);
    EXPECT_EQ(h.WriteEntry(f, 128), 4u);
    EXPECT_EQ(h.WriteEntry(f, UINT_MAX), 4u);
    fclose(f);
    const Bytes entry = ToBytes(h.EntryAt(2), 128);
    EXPECT_EQ(ReadAt(path, 2 * 512 + 256, 128), entry);
    EXPECT_EQ(ReadAt(path, 2015 * 512 + 256, 128), entry);
    // Both headers are written too, at block 1 and block 2047.
    EXPECT_EQ(ReadAt(path, 512, 8), ToBytes("EFI PART", 8));
    EXPECT_EQ(ReadAt(path, 2047 * 512, 8), ToBytes("EFI PART", 8));
    // Other slots were not written.
    EXPECT_EQ(ReadAt(path, 2 * 512, 256), Bytes(256, 0));
}

TEST(GptImage, ReadBackAndHostileImages) {
    TempDir dir;
    EFI::YM_Header h(1000, 512);
    ASSERT_EQ(h.InitCheck(), 0u);
    const std::string good = MakeImage(dir, h, 1048576);

    // check returns 99 when the file does not open, keeping that case apart from the reader's own
    // 4.
    auto check = [](const std::string& path, unsigned int blockSize, std::string& why) {
        FILE* f = fopen(path.c_str(), "rb");
        EFI::ImageLabel label;
        unsigned int r = f ? EFI::read_image_label(f, blockSize, label, why) : 99;
        if (f) fclose(f);
        return std::make_pair(r, label);
    };
    std::string why;
    auto ok = check(good, 512, why);
    ASSERT_EQ(ok.first, 0u) << why;
    // The good image reads back with slot 2 alone, blocks 64..1063.
    ASSERT_EQ(ok.second.partitions.size(), 1u);
    EXPECT_EQ(ok.second.partitions[0].first, 2u);
    EXPECT_EQ(ok.second.partitions[0].second.StartBlock(), 64u);
    EXPECT_EQ(ok.second.partitions[0].second.EndBlock(), 1063u);

    // Each row damages one thing in a copy of the good image: 512 (block 1) plus a header field's
    // offset, or 1024 + 256 + 40 inside entry 2. With fixHeaderCrc a correct primary header CRC is
    // written afterwards, so the reader gets past the CRC check to the field it must refuse; why
    // must contain the row's text.
    struct Row {
        const char* what;
        unsigned long long offset;  // where to patch a copy of the good image
        Bytes patch;
        bool fixHeaderCrc;  // recompute the primary header CRC after patching
        const char* why;
    } rows[] = {
        {"primary signature", 512, {'X'}, false, "no GPT signature in the primary header"},
        {"primary header byte", 512 + 40, {0x99}, false, "primary header CRC does not match"},
        {"entry byte", 1024 + 256 + 40, {0x01}, false, "primary entry array CRC does not match"},
        {"backup header byte", 2047 * 512 + 40, {0x99}, false, "backup header CRC does not match"},
        {"huge entry count", 512 + 80, {0xFF, 0xFF, 0xFF, 0xFF}, true, "primary entry array of"},
        {"entry size below 128", 512 + 84, {0x10, 0, 0, 0}, true, "primary header has"},
        {"header size huge", 512 + 12, {0xFF, 0xFF, 0, 0}, true, "primary header size"},
        {"backup beyond the image", 512 + 32, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true,
         "backup header block"},
        {"entries beyond the image", 512 + 72, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true,
         "primary entry array at block"},
        {"last usable beyond the image", 512 + 48, {0, 0, 1, 0, 0, 0, 0, 0}, true, "primary usable area"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string copy = dir / "copy.img";
        WriteFileBytes(copy, ReadFileBytes(good));
        PatchFile(copy, r.offset, r.patch);
        if (r.fixHeaderCrc) {
            // Same rule as the writer: the CRC of the 92 header bytes with the field at 16..19
            // zeroed, stored as the host's 4 bytes.
            Bytes hdr = ReadAt(copy, 512, 92);
            std::memset(hdr.data() + 16, 0, 4);
            unsigned int c = crc32(hdr.data(), 92);
            PatchFile(copy, 512 + 16, ToBytes(&c, 4));
        }
        auto bad = check(copy, 512, why);
        EXPECT_EQ(bad.first, 4u);
        EXPECT_NE(why.find(r.why), std::string::npos) << why;
        // A refused image gives 4, a reason, and no partitions.
        EXPECT_TRUE(bad.second.partitions.empty());
    }

    std::string empty = dir / "empty.img";
    // An empty file, an image cut to its first 4096 bytes, block sizes 0 and 768, and a null
    // stream are all refused with 4.
    WriteFileBytes(empty, "");
    EXPECT_EQ(check(empty, 512, why).first, 4u);
    std::string truncated = dir / "short.img";
    WriteFileBytes(truncated, ReadFileBytes(good).substr(0, 4096));
    EXPECT_EQ(check(truncated, 512, why).first, 4u);
    EXPECT_EQ(check(good, 0, why).first, 4u);
    EXPECT_EQ(check(good, 768, why).first, 4u);
    EFI::ImageLabel label;
    EXPECT_EQ(EFI::read_image_label(nullptr, 512, label, why), 4u);
}

TEST(GptImage, ReadsAHandBuiltImage) {
    // A 36-block image built by a script with zlib's CRC-32 (the fuzz seed
    // image_tiny_valid, after its 12-byte fuzzer prefix): both headers share
    // one entry array, partition 3 (slot 2) is block 34, named "root".
    const std::string seed =
        ReadFileBytes(std::string(REVU_SOURCE_DIR) + "/tests/fuzz/corpus/gpt_fuzzer/image_tiny_valid");
    // The 12-byte prefix is what the GPT fuzzer's image mode reads before the image: the mode
    // byte, one block-size byte, an 8-byte probe offset and a 2-byte probe count, 1 + 1 + 8 + 2.
    ASSERT_EQ(seed.size(), 12u + 36 * 512);
    TempDir dir;
    const std::string path = dir / "tiny.img";
    WriteFileBytes(path, seed.substr(12));
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EFI::ImageLabel label;
    std::string why;
    EXPECT_EQ(EFI::read_image_label(f, 512, label, why), 0u) << why;
    fclose(f);
    ASSERT_EQ(label.partitions.size(), 1u);
    EXPECT_EQ(label.partitions[0].first, 2u);
    EXPECT_EQ(label.partitions[0].second.StartBlock(), 34u);
    EXPECT_EQ(label.partitions[0].second.EndBlock(), 34u);
    EXPECT_STREQ(get_partition_type(label.partitions[0].second.partition_type), "Linux File System");
    char name[64];
    to_utf8(label.partitions[0].second.name, 36, name, sizeof name);
    EXPECT_STREQ(name, "root");
    // A 36-block image ends at block 35, where its backup header is found.
    EXPECT_EQ(label.backup.AbsoluteBlock(), 35u);
}

// ------------------------------------------------- real partitioning tools

namespace {

// What util-linux reads from an image: sfdisk --dump for 512-byte sectors,
// fdisk -l with the sector size for the others (sfdisk has no such option).
struct ToolView {
    // One view filled from either tool; firstLba and lastLba stay -1 when fdisk was used, and
    // found tells whether partition 3's line was seen.
    std::string output;
    bool gpt = false;
    std::string diskId;
    long long firstLba = -1, lastLba = -1;  // sfdisk only
    bool found = false;                     // partition 3 (slot 2)
    unsigned long long start = 0, sectors = 0;
    std::string type, uuid, name;
};

// Returns what follows the first occurrence of key, up to the next comma or newline, or "" if key
// is absent; for "a=1, b=2" and key "b=" it gives "2".
std::string After(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = text.find_first_of(",\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

ToolView UtilLinuxView(const std::string& path, unsigned int sector) {
    ToolView v;
    if (sector == 512) {
        v.output = CommandOutput("sfdisk --dump '" + path + "' 2>&1");
        v.gpt = v.output.find("label: gpt\n") != std::string::npos;
        v.diskId = After(v.output, "label-id: ");
        std::string f = After(v.output, "first-lba: "), l = After(v.output, "last-lba: ");
        if (!f.empty()) v.firstLba = std::stoll(f);
        if (!l.empty()) v.lastLba = std::stoll(l);
        // sfdisk names each partition by the image path plus its number, so slot 2 is the line
        // starting "<path>3 :".
        size_t at = v.output.find(path + "3 :");
        if (at == std::string::npos) return v;
        std::string line = v.output.substr(at, v.output.find('\n', at) - at);
        v.found = true;
        v.start = std::strtoull(After(line, "start=").c_str(), nullptr, 10);
        v.sectors = std::strtoull(After(line, "size=").c_str(), nullptr, 10);
        v.type = After(line, "type=");
        v.uuid = After(line, "uuid=");
        v.name = After(line, "name=");
        return v;
    }
    // -b sets the sector size and -o picks the columns, so each partition line reads Device,
    // Start, End, Sectors, Type-UUID, UUID, Name in that order.
    v.output = CommandOutput("fdisk -b " + std::to_string(sector) +
                             " -l -o Device,Start,End,Sectors,Type-UUID,UUID,Name '" + path + "' 2>&1");
    v.gpt = v.output.find("Disklabel type: gpt\n") != std::string::npos;
    v.diskId = After(v.output, "Disk identifier: ");
    size_t at = v.output.find("\n" + path + "3 ");
    if (at == std::string::npos) return v;
    std::string line = v.output.substr(at + 1, v.output.find('\n', at + 1) - at - 1);
    char dev[512], type[64], uuid[64];
    unsigned long long end = 0;
    int nameAt = 0;
    // %n records where the name column begins and is not counted, so fewer than six conversions
    // means the line did not parse. The name, which may hold blanks, is the rest of the line,
    // quoted to match sfdisk's form.
    if (std::sscanf(line.c_str(), "%511s %llu %llu %llu %63s %63s %n", dev, &v.start, &end, &v.sectors, type, uuid,
                    &nameAt) < 6)
        return v;
    v.found = true;
    v.type = type;
    v.uuid = uuid;
    v.name = "\"" + line.substr(static_cast<size_t>(nameAt)) + "\"";
    return v;
}

std::string SparseCopy(const TempDir& dir, const std::string& img, const std::string& name) {
    std::string copy = dir / name;
    // cp --sparse=always keeps the copy sparse, so copying a 1 GiB image writes little more than
    // its label blocks.
    EXPECT_EQ(RunShell("cp --sparse=always '" + img + "' '" + copy + "'"), 0);
    return copy;
}

}  // namespace

TEST(GptTools, SgdiskAcceptsWrittenImages) {
    if (!HaveProgram("sgdisk")) GTEST_SKIP() << "sgdisk (package gdisk) is not installed";
    TempDir dir;
    for (const auto& g : kGeometries) {
        if (g.b != 512) continue;  // sgdisk takes image files as 512-byte sectors
        SCOPED_TRACE(g.n);
        EFI::YM_Header h(g.n, g.b);
        ASSERT_EQ(h.InitCheck(), 0u);
        std::string img = MakeImage(dir, h, g.diskBytes);
        int rc = -1;
        // A sound label makes sgdisk -v exit 0 and print "No problems found.".
        std::string out = CommandOutput("sgdisk -v '" + img + "' 2>&1", &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("No problems found."), std::string::npos) << out;

        // The partition's place, type and name as sgdisk reads them (slot 2
        // is partition 3).
        out = CommandOutput("sgdisk -i 3 '" + img + "' 2>&1");
        EXPECT_NE(out.find("Partition GUID code: 0FC63DAF-8483-4772-8E79-3D69D8477DE4"), std::string::npos) << out;
        // The trailing blank keeps 64 from matching a longer number such as 640.
        EXPECT_NE(out.find("First sector: 64 "), std::string::npos) << out;
        EXPECT_NE(out.find("Last sector: " + std::to_string(g.partEnd) + " "), std::string::npos) << out;
        EXPECT_NE(out.find("Partition name: 'Basic data partition'"), std::string::npos) << out;
        out = CommandOutput("sgdisk -p '" + img + "' 2>&1");
        // sgdisk prints the disk GUID in upper case, hence Upper.
        EXPECT_NE(out.find("Disk identifier (GUID): " + Upper(GuidText(h.PrimaryHeader().disk_guid))),
                  std::string::npos)
            << out;

        // The tool does check both headers: a byte changed in either is found.
        for (unsigned long long at : {512ULL + 40, (g.t - 1) * 512ULL + 40}) {
            SCOPED_TRACE(at);
            std::string copy = SparseCopy(dir, img, "bad.img");
            PatchFile(copy, at, {0x42});
            out = CommandOutput("sgdisk -v '" + copy + "' 2>&1");
            EXPECT_EQ(out.find("No problems found."), std::string::npos) << out;
        }
    }
}

TEST(GptTools, UtilLinuxSeesBothHeaders) {
    if (!HaveProgram("sfdisk") || !HaveProgram("fdisk")) GTEST_SKIP() << "fdisk/sfdisk (package fdisk) missing";
    TempDir dir;
    for (const auto& g : kGeometries) {
        SCOPED_TRACE(std::to_string(g.n) + " blocks of " + std::to_string(g.b));
        EFI::YM_Header h(g.n, g.b);
        ASSERT_EQ(h.InitCheck(), 0u);
        std::string img = MakeImage(dir, h, g.diskBytes);
        ToolView v = UtilLinuxView(img, g.b);
        EXPECT_TRUE(v.gpt) << v.output;
        EXPECT_EQ(v.diskId, Upper(GuidText(h.PrimaryHeader().disk_guid))) << v.output;
        // Only sfdisk reports the first and last usable LBA, so those checks run for 512-byte
        // sectors alone.
        if (g.b == 512) {
            EXPECT_EQ(v.firstLba, static_cast<long long>(g.first)) << v.output;
            EXPECT_EQ(v.lastLba, static_cast<long long>(g.last)) << v.output;
        }
        EXPECT_EQ(v.output.find("corrupt"), std::string::npos) << v.output;
        ASSERT_TRUE(v.found) << v.output;
        // The partition starts 32768 bytes in at either sector size and spans the n sectors
        // requested.
        EXPECT_EQ(v.start * g.b, 32768u) << v.output;
        EXPECT_EQ(v.sectors, g.n) << v.output;
        EXPECT_EQ(v.type, "0FC63DAF-8483-4772-8E79-3D69D8477DE4") << v.output;
        EXPECT_EQ(v.uuid, Upper(GuidText(h.EntryAt(2)->unique_guid))) << v.output;
        EXPECT_EQ(v.name, "\"Basic data partition\"") << v.output;

        // With the primary header destroyed the tools fall back to the backup
        // header and its entry array, and find the same partition there.
        std::string copy = SparseCopy(dir, img, "noprimary.img");
        // Ninety-two zero bytes at offset b wipe the primary header in block 1; the tools must
        // call the table corrupt yet still find partition 3 through the backup, with the same
        // unique GUID.
        PatchFile(copy, g.b, Bytes(92, 0));
        ToolView b = UtilLinuxView(copy, g.b);
        EXPECT_NE(b.output.find("corrupt"), std::string::npos) << b.output;
        ASSERT_TRUE(b.found) << b.output;
        EXPECT_EQ(b.start * g.b, 32768u) << b.output;
        EXPECT_EQ(b.sectors, g.n) << b.output;
        EXPECT_EQ(b.uuid, v.uuid) << b.output;
    }
}
