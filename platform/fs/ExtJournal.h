// The blocks that replaying an ext3/ext4 journal can make used.
//
// A snapshot of a mounted file system carries "needs_recovery": the
// transactions committed to the journal but not yet written to their home
// locations hold the newest copies of some block bitmaps. Blocks allocated
// by those transactions look free on disk, yet the replay on the
// destination will use them (in ordered mode their data are already in
// place). So:
//   - the journal's own blocks (and its block-map blocks) are used: the
//     destination replays from them;
//   - every block-bitmap block logged in the journal, from the log tail to
//     the end of the log, is OR-ed into the used map.
//
// Why every logged copy and not only the one a replay would leave behind:
// a replay writes, for each bitmap block, the newest committed copy that no
// later revoke record cancels, or leaves the on-disk one. The union of the
// on-disk bitmap and all logged copies contains every one of those
// outcomes, whatever the replayer decides about revokes, a commit block
// with a bad checksum or an uncommitted last transaction. It can only add
// used blocks (ones freed again inside the journal window), never lose one.
//
// Any doubt is an error, and the caller sends the whole device: a journal
// on another device, fast commits, unknown journal features, a journal
// superblock or descriptor block that fails its checksum (csum v2/v3), a
// hole in the journal inode, a log that does not add up or is longer than
// the journal.
#pragma once

#include <ext2fs/ext2fs.h>

#include <functional>

#include "platform/CTuError.h"

// Calls markUsed(firstBlock, endBlock) for block ranges [first, end) that
// the journal itself occupies and that the journal's logged block bitmaps
// show as used. Only for a file system that needs recovery; a journal with
// nothing to replay marks only its own blocks. Errors carry EUCLEAN (the
// journal does not add up), EOPNOTSUPP (a journal we cannot follow) or EIO.
CTuError ExtJournalMarkLoggedBitmaps(ext2_filsys fs, const std::function<void(blk64_t, blk64_t)>& markUsed);
