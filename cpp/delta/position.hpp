#pragma once

#include <cstdint>

namespace bindelta {

// Every offset, length and count inside the delta algorithms is 32-bit signed.
using Position = std::int32_t;

}  // namespace bindelta
