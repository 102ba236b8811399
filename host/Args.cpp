/*
 * Sorts each argument into help, positional, valued option or flag, using the two sets the caller
 * passes. Parsing stops at the first error, which Fail records for ok() and error(). GetU64 later
 * turns a stored value into a number through ParseU64.
 */
#include "host/Args.h"

#include "host/HostUtil.h"

namespace host {

Args::Args(const std::vector<std::string>& argv, const std::set<std::string>& valued,
           const std::set<std::string>& flags) {
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--help" || a == "-h") {
            help_ = true;
            continue;
        }
        // Arguments shorter than three characters, or without a leading "--", are positional, so
        // "-v" and a bare "--" become positionals.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            positional_.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        std::string value;
        bool inlineValue = false;
        // Splits at the first '=', so "--name=a=b" gives the value "a=b".
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        if (valued.count(name)) {
            if (!inlineValue) {
                if (i + 1 >= argv.size()) {
                    Fail("option --" + name + " needs a value");
                    return;
                }
                // The next argument is taken as the value even when it starts with "--".
                value = argv[++i];
            }
            // A repeated valued option is refused, while a repeated flag is accepted as one.
            if (values_.count(name)) {
                Fail("option --" + name + " given twice");
                return;
            }
            values_[name] = value;
        } else if (flags.count(name)) {
            if (inlineValue) {
                Fail("option --" + name + " takes no value");
                return;
            }
            flags_.insert(name);
        } else {
            Fail("unknown option --" + name);
            return;
        }
    }
}

std::string Args::Get(const std::string& name, const std::string& def) const {
    auto it = values_.find(name);
    return it == values_.end() ? def : it->second;
}

bool Args::GetU64(const std::string& name, unsigned long long* out) {
    auto it = values_.find(name);
    // An absent option leaves *out as it was and is not an error, so callers set the default
    // first.
    if (it == values_.end()) return true;
    if (!ParseU64(it->second, out)) {
        Fail("option --" + name + " needs a whole number, not [" + it->second + "]");
        return false;
    }
    return true;
}

}  // namespace host
