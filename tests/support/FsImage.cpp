/*
 * Helpers for tests on file-system images. Shell quoting and {KEY} expansion build the commands,
 * CaptureShell and RunShell run them, and MountGuard ties a mount to a scope. PartcloneUsed and
 * MtoolsUsed turn each tool's report into byte ranges of an image's used parts.
 */
#include "support/FsImage.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>

#include "support/TestHome.h"

// Each single quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string CaptureShell(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    // A command ended by a signal reports 128; a failed popen reports -1.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
    return out;
}

std::string Expand(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& kv : values) {
        const std::string key = "{" + kv.first + "}";
        // The search resumes after the inserted value, so a value holding its own {KEY} is not
        // expanded again. Keys go in map order, so a value holding a later key's {KEY} gets that
        // replaced too.
        for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + kv.second.size()))
            text.replace(pos, key.size(), kv.second);
    }
    return text;
}

MountGuard::MountGuard(const std::string& command, const std::string& device, const std::string& dir) : dir_(dir) {
    // Without root nothing is mounted and ok() stays false.
    if (geteuid() != 0) return;
    const std::string cmd = Expand(command, {{"DEV", ShellQuote(device)}, {"DIR", ShellQuote(dir)}});
    if (RunShell(cmd + " >/dev/null 2>&1") != 0) return;
    // A zero exit from the command is not enough: the directory must really be a mount point.
    mounted_ = RunShell("mountpoint -q " + ShellQuote(dir)) == 0;
}

bool MountGuard::Unmount() {
    if (!mounted_) return true;
    // A FUSE daemon may still hold the mount for a moment after the last
    // write; retry a bounded number of times.
    for (int i = 0; i < 50; ++i) {
        if (RunShell("umount " + ShellQuote(dir_) + " >/dev/null 2>&1") == 0) {
            mounted_ = false;
            return true;
        }
        ::usleep(100 * 1000);
    }
    return false;
}

MountGuard::~MountGuard() { Unmount(); }

std::string PatternBytes(size_t bytes, unsigned seed) {
    // The same seed always gives the same bytes.
    std::mt19937 gen(seed * 2654435761u + 17);
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(gen() & 0xFF);
    return out;
}

ByteRanges PartcloneUsed(const std::string& tool, const std::string& image, const std::string& scratch) {
    ByteRanges r;
    const std::string dom = scratch + "/partclone.dom";
    int rc = RunShell(tool + " -q -D -s " + ShellQuote(image) + " -O " + ShellQuote(dom) + " >/dev/null 2>&1");
    if (rc != 0) return r;
    std::istringstream in(ReadFileBytes(dom));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string pos, size, status;
        if (!(f >> pos >> size >> status)) continue;  // the "current_pos" line has two fields
        if (status != "+") continue;
        // Position and size are hexadecimal in the domain log. Only '+' lines, the used areas, are
        // kept.
        r.ranges.emplace_back(std::stoull(pos, nullptr, 16), std::stoull(size, nullptr, 16));
    }
    // ok means the tool ran, even when it reported no used ranges.
    r.ok = true;
    return r;
}

ByteRanges MtoolsUsed(const std::string& image) {
    ByteRanges r;
    const std::string env = "MTOOLS_SKIP_CHECK=1 ";
    int rc = 0;
    std::string info = CaptureShell("fsck.fat -n -v " + ShellQuote(image), &rc);
    unsigned long long dataStart = 0, clusterBytes = 0;
    std::istringstream in(info);
    std::string line;
    while (std::getline(in, line)) {
        // (sscanf counts a conversion even when the text after it differs,
        // so the whole line must match: %n is only reached then.)
        unsigned long long v = 0;
        int end = 0;
        if (std::sscanf(line.c_str(), " %llu bytes per cluster%n", &v, &end) == 1 && end > 0) clusterBytes = v;
        end = 0;
        if (std::sscanf(line.c_str(), "Data area starts at byte %llu%n", &v, &end) == 1 && end > 0) dataStart = v;
    }
    // Both values are needed to place clusters; without them ok stays false.
    if (dataStart == 0 || clusterBytes == 0) return r;
    // Everything before the data area, such as the boot sector and the FATs, counts as used.
    r.ranges.emplace_back(0, dataStart);
    // Every file and directory, then each one's cluster chain.
    std::string list = CaptureShell(env + "mdir -/ -b -i " + ShellQuote(image) + " ::/", &rc);
    if (rc != 0) return r;
    std::vector<std::string> paths = {"::/"};
    std::istringstream names(list);
    while (std::getline(names, line)) {
        while (!line.empty() && (line.back() == '/' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) paths.push_back(line);
    }
    for (const std::string& p : paths) {
        std::string chain = CaptureShell(env + "mshowfat -i " + ShellQuote(image) + " " + ShellQuote(p), &rc);
        // "::/a <2-50><60>": runs of cluster numbers in angle brackets.
        size_t lt = chain.find('<');
        while (lt != std::string::npos) {
            size_t gt = chain.find('>', lt);
            if (gt == std::string::npos) break;
            const std::string run = chain.substr(lt + 1, gt - lt - 1);
            unsigned long long a = 0, b = 0;
            int n = std::sscanf(run.c_str(), "%llu-%llu", &a, &b);
            if (n == 1) b = a;
            if (n >= 1 && a >= 2 && b >= a)
                r.ranges.emplace_back(dataStart + (a - 2) * clusterBytes, (b - a + 1) * clusterBytes);
            lt = chain.find('<', gt);
        }
    }
    r.ok = true;
    return r;
}
