// Whether an update may make its package from a zstd patch the answer offers,
// against the executable the device runs, instead of downloading it whole.
#pragma once

namespace ota {

enum class PatchUpdates {
  // The answer's patch members are not read: every package is downloaded whole.
  kOff,
  // A patch the answer offers for the executable in place is tried first; any
  // failure of it falls back to the whole package in the same attempt.
  kOn,
};

}  // namespace ota
