// The 64-bit mask the controllers interpret: the link writes it, the run
// and the server build it.
#pragma once

#include <cstdint>

// Two 32-bit words, outputs 1-16 in the low one and 17-32 in the high one.
// In each word the low 16 bits are signal 2 and the high 16 bits signal 1.
using OutputMask = std::uint64_t;
