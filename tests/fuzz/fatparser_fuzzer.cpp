// Feeds arbitrary bytes, as a device image, to the fat used-block parser
// (see FsFuzzImage.h for the input format and what is checked).
#include "FsFuzzImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fsfuzz::Run("fat", data, size); }
