// Splitting of a process argument string (registry options and names end
// up in it): any bytes, never a crash, and never more text out than in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/YmProcess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = data && size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    size_t total = 0;
    for (const auto& a : YmProcess::SplitArguments(text)) {
        total += a.size();
        if (a.find('"') != std::string::npos) std::abort();  // quotes never reach an argument
    }
    if (total > text.size()) std::abort();
    return 0;
}
