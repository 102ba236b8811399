// The blocks that replaying an ext3/ext4 journal can make used.
//
// A snapshot of a mounted file system carries "needs_recovery": the
// transactions committed to the journal but not yet written to their home
// locations hold the newest copies of some block bitmaps. Blocks allocated
// by those transactions look free on disk, yet the replay on the
// destination will use them (in ordered mode their data are already in
// place). So every block-bitmap block logged in the journal, from the log
// start up to the end of the log, is OR-ed into the used map. Revoke
// records and an uncommitted last transaction are ignored on purpose: they
// can only add used blocks, never lose one.
//
// Any doubt (journal on another device, fast commits, unknown journal
// features, a journal that does not add up) is an error, and the caller
// sends the whole device.
#pragma once

#include <ext2fs/ext2fs.h>

#include <functional>

#include "platform/CTuError.h"

// Calls markUsed(firstBlock, endBlock) for block ranges [first, end) that
// the journal's logged block bitmaps show as used. A journal with nothing
// to replay marks nothing.
CTuError ExtJournalMarkLoggedBitmaps(ext2_filsys fs, const std::function<void(blk64_t, blk64_t)>& markUsed);
