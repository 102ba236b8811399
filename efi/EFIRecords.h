// The building blocks of a GUID Partition Table: the GUID record, the
// on-disk header and partition-entry records, CRC-32, the partition-type
// table, UTF-16 names to UTF-8, and positioned stdio reads and writes.
//
// Every record is packed and held in its on-disk (little-endian) form; the
// accessors read and write the fields in place in host byte order, so this
// code relies on a little-endian host (x86-64).
//
// Not for concurrent use: EFI::create_guid shares rand() with the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/RevuExport.h"

#pragma pack(push, 1)

struct REVU_EXPORT guid {
    unsigned int data1;
    unsigned short data2;
    unsigned short data3;
    unsigned char data4[8];  // the last two groups, bytes in text order

    bool operator==(const guid& o) const {
        uint64_t a, b;
        std::memcpy(&a, data4, 8);
        std::memcpy(&b, o.data4, 8);
        return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && a == b;
    }
    bool operator!=(const guid& o) const { return !(*this == o); }
};

#pragma pack(pop)

// Byte reversal of 2, 4 and 8 bytes.
REVU_EXPORT unsigned short __ymswap_int16(unsigned short v);
REVU_EXPORT unsigned int __ymswap_int32(unsigned int v);
REVU_EXPORT unsigned long __ymswap_int64(unsigned long v);

// A GUID constant as written in source tables: data4 is the number formed
// by the last two groups of the text form (BA4B-00A0C93EC93B gives
// 0xBA4B00A0C93EC93B).
struct REVU_EXPORT static_guid {
    unsigned int data1;
    unsigned short data2;
    unsigned short data3;
    unsigned long data4;

    operator guid() const {
        guid g;
        g.data1 = data1;
        g.data2 = data2;
        g.data3 = data3;
        unsigned long swapped = __ymswap_int64(data4);
        std::memcpy(g.data4, &swapped, 8);
        return g;
    }
    bool operator==(const guid& g) const {
        unsigned long theirs;
        std::memcpy(&theirs, g.data4, 8);
        return data1 == g.data1 && data2 == g.data2 && data3 == g.data3 && __ymswap_int64(data4) == theirs;
    }
};

// Sixteen zero bytes: the type of an empty partition slot.
extern REVU_EXPORT const guid kEmptyGUID;

#pragma pack(push, 1)

// The 92-byte GPT header; the rest of its block is zero.
struct REVU_EXPORT ym_efi_table_header {
    char signature[8];  // "EFI PART", no terminator
    unsigned int revision;
    unsigned int header_size;
    unsigned int header_crc;
    unsigned int reserved;
    unsigned long absolute_block;
    unsigned long alternate_block;
    unsigned long first_usable_block;
    unsigned long last_usable_block;
    guid disk_guid;
    unsigned long entries_block;
    unsigned int entry_count;
    unsigned int entry_size;
    unsigned int entries_crc;

    void SetRevision(unsigned int v) { revision = v; }
    unsigned int Revision() const { return revision; }
    void SetHeaderSize(unsigned int v) { header_size = v; }
    unsigned int HeaderSize() const { return header_size; }
    void SetHeaderCRC(unsigned int v) { header_crc = v; }
    unsigned int HeaderCRC() const { return header_crc; }
    void SetReservedToZero() { reserved = 0; }
    void SetAbsoluteBlock(unsigned long v) { absolute_block = v; }
    unsigned long AbsoluteBlock() const { return absolute_block; }
    void SetAlternateBlock(unsigned long v) { alternate_block = v; }
    unsigned long AlternateBlock() const { return alternate_block; }
    void SetFirstUsableBlock(unsigned long v) { first_usable_block = v; }
    unsigned long FirstUsableBlock() const { return first_usable_block; }
    void SetLastUsableBlock(unsigned long v) { last_usable_block = v; }
    unsigned long LastUsableBlock() const { return last_usable_block; }
    void SetEntriesBlock(unsigned long v) { entries_block = v; }
    unsigned long EntriesBlock() const { return entries_block; }
    void SetEntryCount(unsigned int v) { entry_count = v; }
    unsigned int EntryCount() const { return entry_count; }
    void SetEntrySize(unsigned int v) { entry_size = v; }
    unsigned int EntrySize() const { return entry_size; }
    void SetEntriesCRC(unsigned int v) { entries_crc = v; }
    unsigned int EntriesCRC() const { return entries_crc; }
};

// One 128-byte partition entry.
struct REVU_EXPORT efi_partition_entry {
    guid partition_type;
    guid unique_guid;
    unsigned long start_block;
    unsigned long end_block;  // inclusive
    unsigned long attributes;
    unsigned short name[36];  // UTF-16LE, zero-filled after the name

    void SetStartBlock(unsigned long v) { start_block = v; }
    unsigned long StartBlock() const { return start_block; }
    void SetEndBlock(unsigned long v) { end_block = v; }
    unsigned long EndBlock() const { return end_block; }
    // Reads the start block: call after SetStartBlock.
    void SetBlockCount(unsigned long n) { end_block = start_block + n - 1; }
    void SetAttributes(unsigned long v) { attributes = v; }
    unsigned long Attributes() const { return attributes; }
};

#pragma pack(pop)

static_assert(sizeof(guid) == 16, "guid is 16 bytes on disk");
static_assert(sizeof(ym_efi_table_header) == 92, "GPT header is 92 bytes on disk");
static_assert(sizeof(efi_partition_entry) == 128, "partition entry is 128 bytes on disk");
static_assert(sizeof(unsigned long) == 8, "64-bit fields are unsigned long");

// The reflected CRC-32 table of polynomial 0xEDB88320.
extern const unsigned int kTab[256];

// CRC-32 of IEEE 802.3, as GPT prescribes; 0 for no bytes.
REVU_EXPORT unsigned int crc32(const unsigned char* data, unsigned long length);

// Stores one byte while more than one byte of room is left, so there is
// always room for the terminator.
void put_utf8_byte(char*& pos, unsigned long& room, char byte);
// A UTF-16 name (at most maxUnits units, ended early by a zero unit) as a
// terminated UTF-8 string in dst; a sequence that does not fit is cut.
REVU_EXPORT void to_utf8(const unsigned short* src, unsigned long maxUnits, char* dst, unsigned long dstSize);

// One row of the partition-type table.
struct efi_partition_type {
    static_guid type;
    const char* name;
};
extern const efi_partition_type kTypeMap[16];

// The name of the first row with this type GUID, or null.
REVU_EXPORT const char* get_partition_type(const guid& type);
// The GUID of the row named exactly name (case matters); false and type
// untouched when there is none.
REVU_EXPORT bool get_guid_for_partition_type(const char* name, guid& type);

namespace EFI {
// Reads count bytes at an absolute offset; the number of bytes read. A
// seek that fails, or an offset the stream cannot address, reads nothing.
REVU_EXPORT unsigned long read_pos(FILE* stream, unsigned long long offset, void* buffer, unsigned long count);
// Writes count bytes at an absolute offset and flushes them, so a full
// device shows here and not at fclose; the number of bytes written (0 when
// the seek or the flush fails).
REVU_EXPORT unsigned long write_pos(FILE* stream, unsigned long long offset, void* buffer, unsigned long count);
// A pseudo-random GUID from time() and rand(); the first call seeds rand()
// from the clock. No version or variant bits.
REVU_EXPORT guid create_guid();
}  // namespace EFI

// The text form, 36 lower-case hex digits and dashes, into buf (>= 37).
void FormatGUID(const guid& g, char* buf, unsigned long bufSize);
