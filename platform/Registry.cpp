/*
 * Keeps settings as plain files: each section is the file <home>/registry/<section>, holding
 * name=value lines whose first name letter ('i', 's' or 'b') gives the value's type. Every read
 * parses the file afresh. Every change takes an exclusive flock on a separate .lock file, re-reads
 * the section, edits it, and writes a temporary file that is renamed over the section. A rewrite
 * keeps one line per name, holding the last value read, in first-seen order, and drops comments
 * and junk lines.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/PlatformInfo.h"

const char* const kRevuSection = "~Orvalent/REVU";

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A name is 2 to 200 characters of letters, digits, '_', '-' and '.', starting with 'i', 's' or
// 'b'. "iREVU_BLOCK_SIZE" passes, while "x" and "REVU" fail.
bool ValidName(const std::string& name) {
    if (name.size() < 2 || name.size() > 200) return false;
    char t = name[0];
    if (t != 'i' && t != 's' && t != 'b') return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// Base 0, so "0x10" reads as 16 and "010" as 8. strtoll accepts leading whitespace, but trailing
// text or overflow fails.
bool ParseInt64(const std::string& text, long long* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || !end || *end != '\0') return false;
    *out = v;
    return true;
}

// Reads a section file. A missing file is an empty section.
CTuError ReadSection(const std::string& path, Entries* out) {
    out->clear();
    // Non-blocking, and only a regular file counts: a FIFO or a device in a
    // section's place must not hang or feed the agent.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // ENOTDIR covers a path component that is a file, which also means the section does not
        // exist.
        if (errno == ENOENT || errno == ENOTDIR) return CTuError();
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't open registry file %s", path.c_str());
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Registry file %s is not a regular file", path.c_str());
    }
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FX_HERE, e, "Couldn't read registry file %s", path.c_str());
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > (16u << 20)) {
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FX_HERE, EFBIG, "Registry file %s is too large", path.c_str());
        }
    }
    ::close(fd);
    size_t pos = 0;
    int lineNo = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) nl = data.size();
        std::string line = data.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineNo;
        while (!line.empty() && line.back() == '\r') line.pop_back();  // CRLF files, and stray CRs a rewrite would drop
        // Spaces and tabs may precede a name or '#', and spaces before '=' are trimmed. The value
        // keeps everything after '=', so "iX= 5" parses (strtoll skips the space) while "iX=5 "
        // does not.
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        size_t eq = line.find('=');
        std::string name = eq == std::string::npos ? std::string() : line.substr(first, eq - first);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (eq == std::string::npos || !ValidName(name) || line.find('\0') != std::string::npos) {
            EvDebug log;
            log.DebugLvl("Registry", 1, 0, "Skipping junk line %d of registry file %s", lineNo, path.c_str());
            continue;
        }
        std::string value = line.substr(eq + 1);
        // A repeated name overwrites the earlier value in place, so lookups see the last line
        // while the name keeps its first position.
        bool replaced = false;
        for (auto& e : *out)
            if (e.first == name) {
                e.second = value;  // the last line wins
                replaced = true;
            }
        if (!replaced) out->emplace_back(name, value);
    }
    return CTuError();
}

// The temporary file is made next to the section file, so the rename stays within one file system
// and replaces the file in one step. On any failure the temporary file is unlinked and the old
// section is left as it was.
CTuError WriteSectionAtomically(const std::string& path, const Entries& entries) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string tmp = path + ".tmpXXXXXX";
    std::vector<char> tmpl(tmp.begin(), tmp.end());
    tmpl.push_back('\0');
    // mkostemp creates the file with mode 0600, which the following fchmod widens to 0640.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't create temporary registry file in %s", dir.c_str());
    ::fchmod(fd, 0640);
    std::string data;
    for (const auto& e : entries) data += e.first + "=" + e.second + "\n";
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write makes no progress, so it is reported as ENOSPC rather than retried.
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(tmpl.data());
            return FXErrorUtil::ErrorErrNo(FX_HERE, e, "Couldn't write registry file %s", path.c_str());
        }
        off += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so the section name never points at unwritten content.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmpl.data());
        return FXErrorUtil::ErrorErrNo(FX_HERE, e, "Couldn't sync registry file %s", path.c_str());
    }
    ::close(fd);
    if (::rename(tmpl.data(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.data());
        return FXErrorUtil::ErrorErrNo(FX_HERE, e, "Couldn't replace registry file %s", path.c_str());
    }
    // Syncing the folder makes the rename itself durable; a failure here is not reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return CTuError();
}

// Holds an exclusive flock on the section's lock file for a read-modify-write.
class SectionLock {
public:
    // The lock sits on a separate file because the rename replaces the section file, and a lock on
    // the replaced file would not exclude later writers. flock is retried on EINTR, and the lock
    // lasts until the destructor closes the descriptor.
    explicit SectionLock(const std::string& path) {
        std::string lockPath = path + ".lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~SectionLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Rejects bad section and value names before touching any file, then reads the section under the
// lock so a concurrent change is not lost. A null value removes the name, and removing an absent
// name returns success without a rewrite. A new name is appended at the end.
CTuError Modify(const std::string& section, const std::string& name, const std::string* value) {
    std::string path = RegistrySectionPath(section);
    if (path.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid registry section name [%s]", section.c_str());
    if (!ValidName(name))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid registry value name [%s]", name.c_str());
    std::string dir = path.substr(0, path.rfind('/'));
    if (!PlatformMakeDirs(dir))
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno ? errno : EIO, "Couldn't create registry folder %s", dir.c_str());
    SectionLock lock(path);
    if (!lock.ok())
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't lock registry file %s", path.c_str());
    Entries entries;
    CTuError err = ReadSection(path, &entries);
    if (err.IsError()) return err;
    bool done = false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first != name) continue;
        if (value)
            it->second = *value;
        else
            entries.erase(it);
        done = true;
        break;
    }
    if (!done) {
        if (!value) return CTuError();
        entries.emplace_back(name, *value);
    }
    return WriteSectionAtomically(path, entries);
}

}  // namespace

// Rejects empty or over-1024-character text and any empty, "." or ".." component, which keeps the
// path under <home>/registry. kRevuSection passes, while "a//b", "/a", "a/" and "a/../b" give "",
// the callers' error signal.
std::string RegistrySectionPath(const std::string& section) {
    if (section.empty() || section.size() > 1024) return std::string();
    size_t pos = 0;
    // Using <= makes the text after the last '/' a component, which is how a trailing '/' is
    // caught.
    while (pos <= section.size()) {
        size_t next = section.find('/', pos);
        if (next == std::string::npos) next = section.size();
        std::string part = section.substr(pos, next - pos);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return std::string();
        pos = next + 1;
    }
    return PlatformHomeDirectory() + "/registry/" + section;
}

// Only these exact spellings parse, so "True" and "Yes" fail, leaving *value untouched.
bool RegistryParseBool(const std::string& text, bool* value) {
    if (text == "1" || text == "true" || text == "TRUE" || text == "yes") {
        *value = true;
        return true;
    }
    if (text == "0" || text == "false" || text == "FALSE" || text == "no") {
        *value = false;
        return true;
    }
    return false;
}

// *found is cleared first. A missing section file or name is a success with found false and value
// untouched.
CTuError RegistryGet(const std::string& section, const std::string& name, std::string* value, bool* found) {
    *found = false;
    std::string path = RegistrySectionPath(section);
    if (path.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid registry section name [%s]", section.c_str());
    Entries entries;
    CTuError err = ReadSection(path, &entries);
    if (err.IsError()) return err;
    for (const auto& e : entries)
        if (e.first == name) {
            *value = e.second;
            *found = true;
        }
    return CTuError();
}

// Stored text that is not an integer sets found to false and returns an error, with value
// untouched.
CTuError RegistryGetInt64(const std::string& section, const std::string& name, long long* value, bool* found) {
    std::string text;
    CTuError err = RegistryGet(section, name, &text, found);
    if (err.IsError() || !*found) return err;
    long long v = 0;
    if (!ParseInt64(text, &v)) {
        *found = false;
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Registry value %s of section %s is not an integer: [%s]",
                                       name.c_str(), section.c_str(), text.c_str());
    }
    *value = v;
    return CTuError();
}

CTuError RegistryGetBool(const std::string& section, const std::string& name, bool* value, bool* found) {
    std::string text;
    CTuError err = RegistryGet(section, name, &text, found);
    if (err.IsError() || !*found) return err;
    bool v = false;
    if (!RegistryParseBool(text, &v)) {
        *found = false;
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Registry value %s of section %s is not a flag: [%s]",
                                       name.c_str(), section.c_str(), text.c_str());
    }
    *value = v;
    return CTuError();
}

// Any error, an absent name or a value outside the 32-bit int range gives false with value
// untouched.
bool RegistryGetInt(const std::string& section, const std::string& name, int* value) {
    long long v = 0;
    bool found = false;
    CTuError err = RegistryGetInt64(section, name, &v, &found);
    if (err.IsError() || !found || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

bool RegistryGetStr(const std::string& section, const std::string& name, std::string& value) {
    std::string v;
    bool found = false;
    CTuError err = RegistryGet(section, name, &v, &found);
    if (err.IsError() || !found) return false;
    value = v;
    return true;
}

// Each entry is one line, so CR, LF and NUL are refused. 'i' and 'b' names must hold an integer or
// a flag, 's' text is stored as given, and the name itself is checked in Modify.
CTuError RegistrySet(const std::string& section, const std::string& name, const std::string& value) {
    if (value.find_first_of("\n\r") != std::string::npos || value.find('\0') != std::string::npos)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Registry value %s holds a line break", name.c_str());
    if (!name.empty() && name[0] == 'i') {
        long long v;
        if (!ParseInt64(value, &v))
            return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Registry value %s must be an integer: [%s]", name.c_str(),
                                           value.c_str());
    } else if (!name.empty() && name[0] == 'b') {
        bool v;
        if (!RegistryParseBool(value, &v))
            return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Registry value %s must be a flag: [%s]", name.c_str(),
                                           value.c_str());
    }
    return Modify(section, name, &value);
}

CTuError RegistrySetInt(const std::string& section, const std::string& name, long long value) {
    return RegistrySet(section, name, std::to_string(value));
}

CTuError RegistrySetBool(const std::string& section, const std::string& name, bool value) {
    // Flags are stored as "1" and "0", which RegistryParseBool reads back.
    return RegistrySet(section, name, value ? "1" : "0");
}

CTuError RegistryRemove(const std::string& section, const std::string& name) { return Modify(section, name, nullptr); }
