// Reading a GPT label back from an image file, e.g. to check an image that
// EFI::YM_Header::Write produced, or one from elsewhere.
//
// Every number read from the image is hostile: positions, sizes and counts
// are checked against the block size and the image's length before use, and
// the entry array is never larger than kMaxImageEntryArray bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "efi/EFIRecords.h"

namespace EFI {

// The largest entry array read from an image.
const unsigned long kMaxImageEntryArray = 4UL << 20;

struct ImageLabel {
    ym_efi_table_header primary;
    ym_efi_table_header backup;
    // The used entries (type not kEmptyGUID), with their slot numbers.
    std::vector<std::pair<unsigned int, efi_partition_entry>> partitions;
};

// Reads and checks the label of an image of blockSize-byte blocks: both
// headers (signature, size, CRC, where they sit), both entry arrays (CRC),
// the headers agreeing with each other, and every used entry lying in the
// usable area. 0 with label filled, or 4 with the reason in why.
unsigned int read_image_label(FILE* image, unsigned int blockSize, ImageLabel& label, std::string& why);

}  // namespace EFI
