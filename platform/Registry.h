// The agent's registry: named, typed settings in sections.
//
// A section is one plain text file under <home>/registry; a section name
// with "/" maps to sub-folders ("~Orvalent/REVU" is the file
// registry/~Orvalent/REVU). Each line is "name=value"; blank lines and lines
// starting with '#' are comments, and a line that is neither is skipped
// (and logged). A value's type is the first letter of its name: i integer,
// s text, b flag (0/1/true/false/yes/no).
//
// Writes replace the file atomically (temporary file, fsync, rename, fsync
// of the folder) under an flock, so a crash leaves the old or the new file,
// never a torn one, and two processes never lose each other's values.
#pragma once

#include <string>

#include "platform/CTuError.h"

extern const char* const kRevuSection;  // "~Orvalent/REVU"

// Lookup. found is false when the section or value is absent. A value that
// does not parse as its type gives EINVAL naming the value; an unreadable
// section file gives its errno.
CTuError RegistryGet(const std::string& section, const std::string& name, std::string* value, bool* found);
CTuError RegistryGetInt64(const std::string& section, const std::string& name, long long* value, bool* found);
CTuError RegistryGetBool(const std::string& section, const std::string& name, bool* value, bool* found);

// Convenience forms: true when the value exists and is valid; the output
// is untouched otherwise.
bool RegistryGetInt(const std::string& section, const std::string& name, int* value);
bool RegistryGetStr(const std::string& section, const std::string& name, std::string& value);

// Stores a value (checked against its type letter).
CTuError RegistrySet(const std::string& section, const std::string& name, const std::string& value);
CTuError RegistrySetInt(const std::string& section, const std::string& name, long long value);
CTuError RegistrySetBool(const std::string& section, const std::string& name, bool value);
CTuError RegistryRemove(const std::string& section, const std::string& name);

// The file behind a section; empty for an unsafe section name.
std::string RegistrySectionPath(const std::string& section);
// Parses a flag the way the registry does; false for junk.
bool RegistryParseBool(const std::string& text, bool* value);
