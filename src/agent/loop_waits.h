// The polling loop's fixed waits, in seconds of the wait unit.
#pragma once

#include <cstdint>

namespace ota {

// At the start of every cycle, so consecutive queries are at least this far apart.
inline constexpr std::int64_t kCycleStartSeconds = 10;
// After an up-to-date answer, and after an update that asks for the long wait.
inline constexpr std::int64_t kLongWaitSeconds = 1800;

}  // namespace ota
