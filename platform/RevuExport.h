// Marks what librevu.so exports; everything else is hidden.
#pragma once
#define REVU_EXPORT __attribute__((visibility("default")))
