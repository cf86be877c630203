// Limits of the D symbol decoder (d_language_demangle in demangle.h).
#pragma once

#include <cstdint>

// Nested parse routines in progress; deeper names are refused.
inline constexpr int D_DEMANGLE_MAX_DEPTH = 1024;
// Bytes written (or moved) in all texts of one call, scratch texts included;
// a name whose back references expand beyond this is refused.
inline constexpr uint64_t D_DEMANGLE_MAX_WORK = 4u << 20;
