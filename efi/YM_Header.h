// A complete GPT label, built in memory, for a disk whose one partition
// (slot 2, "Linux File System", named "Basic data partition") holds a
// volume of N blocks of B bytes and begins at byte 32768.
//
// Layout: protective MBR in block 0, primary header in block 1, 128 entries
// of 128 bytes from block 2, backup entries and backup header at the end of
// a disk of N + 2048 blocks rounded to the nearest MiB.
//
// The label leaves in pieces (the buffer getters: malloc'd, the caller
// frees them, each with its disk offset) or written into an image file.
// Block sizes are powers of two from 512 to 8192: anything else (and a
// volume too large to address) leaves the object with a non-zero status,
// and an object whose InitCheck() is not 0 refuses every getter and writer.
//
// Whoever receives the object owns it. Single-threaded; _PrintGUID and
// EFI::create_guid share process-wide state.
#pragma once

#include <cstdio>

#include "efi/EFIRecords.h"
#include "platform/RevuExport.h"

namespace EFI {

class REVU_EXPORT YM_Header {
public:
    YM_Header(unsigned long blockCount, unsigned int blockSize);
    ~YM_Header();
    YM_Header(const YM_Header&) = delete;
    YM_Header& operator=(const YM_Header&) = delete;

    // 0 complete, 1 during construction, 3 no entry array, 4 refused
    // geometry (block size or block count).
    unsigned int InitCheck() const { return status_; }
    unsigned int BlockSize() const { return blockSize_; }

    // Places a partition of typeName (a kTypeMap name) in slot, with the
    // UTF-16 name (zero-ended; the first 36 units are kept). 0 placed, 4 not.
    unsigned int AddEFIPartition(int slot, char* typeName, unsigned long long startBlock,
                                 unsigned long long endBlock, unsigned long attributes, const unsigned short* name);

    unsigned int EntryCount() const { return primary_.EntryCount(); }
    // Entry i of the array; null when i is out of range or there is no array.
    efi_partition_entry* EntryAt(unsigned int i) const;
    unsigned int _EntryArraySize() const { return primary_.EntryCount() * primary_.EntrySize(); }

    const ym_efi_table_header& PrimaryHeader() const { return primary_; }
    const ym_efi_table_header& BackupHeader() const { return backup_; }

    // Image files: 0 done, 4 not (messages on standard output).
    unsigned int Write(FILE* image);
    unsigned int WriteEntry(FILE* image, unsigned int slot);
    unsigned int _WriteYM_Header(FILE* image);
    unsigned int _Write(FILE* image, unsigned long long offset, const void* data, unsigned long length) const;

    void _UpdateCRC(ym_efi_table_header& header);
    void _UpdateCRC();
    bool _ValidateYM_HeaderCRC();
    bool _ValidateEntriesCRC() const;
    void _SetBackupYM_HeaderFromPrimary(unsigned long lastBlock);

    // Text form in one static buffer shared by all objects.
    const char* _PrintGUID(const guid& g);
    void _Dump(const ym_efi_table_header& header);
    void _DumpPartitions();

    // Pieces: a zeroed malloc'd buffer, its length and its byte offset on
    // the disk. false (buffer null) when it cannot be allocated or the
    // object is not complete.
    bool _GetPMBRBuff(void*& buffer, unsigned long& length, unsigned long& offset);
    bool _GetYM_Header(void*& buffer, unsigned long& length, unsigned long& offset);
    bool _GetPrimaryPartEntries(void*& buffer, unsigned long& length, unsigned long& offset);
    bool _GetPrimaryBackUpEntries(void*& buffer, unsigned long& length, unsigned long& offset);
    bool _GetBackUpYM_Header(void*& buffer, unsigned long& length, unsigned long& offset);

    // Block sizes the label can be built for.
    static bool SupportedBlockSize(unsigned int blockSize);

private:
    bool Usable() const { return status_ == 0 && entries_ != nullptr; }

    unsigned int blockSize_;
    unsigned int status_;
    ym_efi_table_header primary_;
    ym_efi_table_header backup_;
    unsigned char* entries_;
};

}  // namespace EFI
