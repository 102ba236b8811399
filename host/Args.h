// Command-line options of the host programs: "--name value", "--name=value"
// and flags, checked against the options a command knows.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace host {

class Args {
public:
    // valued: options that take a value; flags: options that do not.
    // Anything not starting with "--" is a positional argument.
    Args(const std::vector<std::string>& argv, const std::set<std::string>& valued,
         const std::set<std::string>& flags);

    bool ok() const { return error_.empty(); }
    // --help (or -h) was given.
    bool help() const { return help_; }
    const std::string& error() const { return error_; }

    bool Has(const std::string& name) const { return values_.count(name) > 0 || flags_.count(name) > 0; }
    std::string Get(const std::string& name, const std::string& def = std::string()) const;
    // Strict unsigned decimal; false (with error()) when present and bad.
    bool GetU64(const std::string& name, unsigned long long* out);
    const std::vector<std::string>& positional() const { return positional_; }

    // For messages about a bad value.
    void Fail(const std::string& why) {
        if (error_.empty()) error_ = why;
    }

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
    std::vector<std::string> positional_;
    std::string error_;
    bool help_ = false;
};

}  // namespace host
