// Feeds arbitrary bytes, as a device image, to the exfat used-block parser
// (see FsFuzzImage.h for the input format and what is checked).
#include "FsFuzzImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fsfuzz::Run("exfat", data, size); }
