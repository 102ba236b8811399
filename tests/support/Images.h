// Small real volumes for tests: raw images with known bytes and ext4 images
// made by mkfs.ext4 and filled through debugfs (no root needed).
#pragma once

#include <string>
#include <vector>

// A file of size bytes whose every extent-size block holds distinct
// pseudo-random bytes (seeded, so reruns are reproducible).
void MakeRawImage(const std::string& path, long long size, unsigned seed);
// Overwrites len bytes at offset with pseudo-random bytes.
void ScribbleImage(const std::string& path, long long offset, long long len, unsigned seed);

// mkfs.ext4 on a new sparse file; extra options go to mkfs (e.g. "-b 1024").
bool MakeExt4Image(const std::string& path, long long sizeBytes, const std::string& mkfsOptions = "");
// Writes a file of size bytes (pseudo-random content) into the image at
// fsPath through debugfs; returns the content written.
std::string Ext4WriteFile(const std::string& image, const std::string& fsPath, long long size, unsigned seed,
                          const std::string& scratchDir);
bool Ext4Remove(const std::string& image, const std::string& fsPath);
// The content of a file in the image (debugfs cat); empty when missing.
std::string Ext4ReadFile(const std::string& image, const std::string& fsPath, const std::string& scratchDir);
// e2fsck -fn: true when the image is clean.
bool Ext4Check(const std::string& image, std::string* output = nullptr);

long long FileSizeOf(const std::string& path);
// Whether the two files hold the same bytes in [offset, offset + len)
// (missing bytes of a shorter file read as zero).
bool SameRange(const std::string& a, const std::string& b, long long offset, long long len);
// Extent numbers whose bytes differ between two files.
std::vector<long long> DifferingExtents(const std::string& a, const std::string& b, long long extentSize);
