// revu label: writes the GPT label the library would put around a volume
// into an image file, for a look with gdisk, sfdisk or fdisk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "efi/YM_Header.h"
#include "host/Args.h"
#include "host/Common.h"
#include "host/HostUtil.h"

namespace host {

namespace {
const char* const kUsage =
    "usage: revu label (--size BYTES | --blocks N) [--block-size B] --out FILE\n"
    "  writes a GPT label for a volume of N blocks of B bytes (default 512) into FILE\n"
    "  (a sparse disk image; FILE is replaced)\n";
}

int CmdLabel(const std::vector<std::string>& argv) {
    Args a(argv, {"size", "blocks", "block-size", "out"}, {});
    if (a.help()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // blockSize keeps 512 when --block-size is absent; size and blocks stay 0 unless given.
    unsigned long long size = 0, blocks = 0, blockSize = 512;
    a.GetU64("size", &size);
    a.GetU64("blocks", &blocks);
    a.GetU64("block-size", &blockSize);
    if (!a.ok()) return UsageError(a.error(), kUsage);
    if (!a.positional().empty()) return UsageError("unexpected argument " + a.positional()[0], kUsage);
    if (a.Has("size") == a.Has("blocks")) return UsageError("give either --size or --blocks", kUsage);
    std::string out = a.Get("out");
    if (out.empty()) return UsageError("--out is required", kUsage);
    // The allowed sizes are the powers of two from 512 to 8192, as the message states.
    if (!EFI::YM_Header::SupportedBlockSize(static_cast<unsigned int>(blockSize)) || blockSize > 0xffffffffULL)
        return UsageError("--block-size must be a power of two from 512 to 8192", kUsage);
    if (a.Has("size")) {
        // A size that is not a whole number of blocks is refused rather than rounded. For example,
        // 1000000 bytes with 512-byte blocks leaves 64 over.
        if (size == 0 || size % blockSize != 0)
            return UsageError("--size must be a positive multiple of the block size", kUsage);
        blocks = size / blockSize;
    }
    // Only --blocks 0 reaches this, since the size route already refused 0.
    if (blocks == 0) return UsageError("the volume needs at least one block", kUsage);

    EFI::YM_Header label(static_cast<unsigned long>(blocks), static_cast<unsigned int>(blockSize));
    // A nonzero InitCheck means no label was built for this geometry; its value is shown as the
    // status.
    if (label.InitCheck() != 0)
        return Fail("no GPT label can be built for " + std::to_string(blocks) + " blocks of " +
                    std::to_string(blockSize) + " bytes (status " + std::to_string(label.InitCheck()) + ")");
    // Not fopen: its 0666 would leave the image writable by everyone under
    // a permissive umask.
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    // fdopen wraps the 0640 descriptor so Write can take a FILE*. From here on, fclose closes fd
    // as well.
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w+b");
    if (!f) {
        // errno is saved before close can change it.
        int e = errno;
        if (fd >= 0) ::close(fd);
        return Fail(FXErrorUtil::ErrorErrNo(FX_HERE, e, "Couldn't create %s", out.c_str()));
    }
    unsigned int rc = label.Write(f);
    // fclose flushes buffered writes, so its failure also counts as a failed write.
    bool closed = std::fclose(f) == 0;
    if (rc != 0 || !closed) return Fail("writing the GPT label into " + out + " failed");
    const ym_efi_table_header& h = label.PrimaryHeader();
    std::printf("GPT label for %llu blocks of %llu bytes written to %s\n", blocks, blockSize, out.c_str());
    // The alternate GPT header sits on the disk's last block, so the disk has AlternateBlock()+1
    // blocks.
    std::printf("  disk blocks     %lu (%s)\n", h.AlternateBlock() + 1,
                HumanBytes(static_cast<double>(h.AlternateBlock() + 1) * static_cast<double>(blockSize)).c_str());
    std::printf("  usable blocks   %lu-%lu\n", h.FirstUsableBlock(), h.LastUsableBlock());
    for (unsigned int i = 0; i < label.EntryCount(); ++i) {
        const efi_partition_entry* e = label.EntryAt(i);
        // Entries starting at block 0 are treated as empty slots and skipped; partitions are
        // numbered from 1.
        if (!e || e->StartBlock() == 0) continue;
        // The byte offset is the start block times the block size: block 2048 with 512-byte blocks
        // starts at byte 1048576.
        std::printf("  partition %-5u blocks %lu-%lu (data at byte %llu)\n", i + 1, e->StartBlock(), e->EndBlock(),
                    static_cast<unsigned long long>(e->StartBlock()) * blockSize);
    }
    return kExitOk;
}

}  // namespace host
