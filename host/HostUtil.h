// Small helpers of the host programs: files written so that a crash leaves
// the old or the new content, bounded reads of files we did not write,
// number parsing that refuses junk, and human-readable sizes.
//
// Every function here returns a CTuError (or a plain value that cannot
// fail); nothing throws. Writes and syncs go through the platform's
// syscall seam (TuSys), so tests can fail them or drop what was not synced.
#pragma once

#include <map>
#include <string>

#include "platform/CTuError.h"

namespace host {

// Reads a whole file of at most maxBytes bytes (a larger file is an error:
// EFBIG). A missing file is ENOENT.
CTuError ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out);

// Replaces path with content durably: temporary file beside it, fsync,
// rename, fsync of the folder. Readers see the old or the new file.
CTuError WriteFileDurable(const std::string& path, const std::string& content);

// Removes a file and makes the removal durable (fsync of the folder). A
// missing file is fine.
CTuError RemoveFileDurable(const std::string& path);

// fsync of a file (data and metadata) or of a folder.
CTuError FsyncPath(const std::string& path);

// mkdir -p (mode 0750 for what it creates).
CTuError MakeDirs(const std::string& dir);

// The folder part of a path ("." when there is none) and the last part.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
// An absolute path for a relative one (no symlink resolution).
std::string AbsolutePath(const std::string& path);

// This boot's id (/proc/sys/kernel/random/boot_id), "unknown" when it
// cannot be read.
std::string BootId();

// 32 random hex digits.
std::string RandomHexId();

// Strict decimal parsing: digits only (a leading '-' for the signed form),
// no blanks, within range.
bool ParseU64(const std::string& text, unsigned long long* out);
bool ParseI64(const std::string& text, long long* out);

// key=value text (the request-text syntax) to a map; false with a reason.
bool ParseKeyValueText(const std::string& text, std::map<std::string, std::string>* out, std::string* why);

// "1.5 MiB" style.
std::string HumanBytes(double bytes);
// "1m05s" style.
std::string HumanDuration(double seconds);

// Seconds on a monotonic clock.
double MonotonicSeconds();

// The folder this program was started from (/proc/self/exe), empty when
// unknown.
std::string ProgramDirectory();

// Lowercase hex of bytes.
std::string HexOf(const unsigned char* bytes, size_t n);

// Whether every byte of the buffer is zero.
bool AllZero(const void* data, size_t n);

// Writes all of the buffer at an offset (pwrite, retried on EINTR and
// short writes).
CTuError PwriteAll(int fd, const void* data, size_t length, long long offset, const std::string& what);
// Reads up to length bytes at an offset; *got is what was read (short only
// at the end of the file).
CTuError PreadFull(int fd, void* data, size_t length, long long offset, size_t* got, const std::string& what);

}  // namespace host
