// For tests: what the service manager may report of the managed unit, right
// after its restart (kRunning, one start) and at the end of the health window.
#pragma once

#include "system/unit_state.h"

namespace ota::testing {

inline const UnitState kRunning{.activeState = "active",
                                .subState = "running",
                                .result = "success",
                                .invocationId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9"};
// The executable exited in that same start.
inline const UnitState kFailed{.activeState = "failed",
                               .subState = "failed",
                               .result = "exit-code",
                               .invocationId = kRunning.invocationId};
// Started again meanwhile: running, but in another start.
inline const UnitState kRunningAgain{.activeState = "active",
                                     .subState = "running",
                                     .result = "success",
                                     .invocationId = "ffeeddccbbaa99887766554433221100"};
// Stopped: its stop job ran.
inline const UnitState kStopped{
    .activeState = "inactive", .subState = "dead", .result = "success", .invocationId = ""};
// Waiting for its next automatic restart after a crash.
inline const UnitState kAutoRestart{.activeState = "activating",
                                    .subState = "auto-restart",
                                    .result = "signal",
                                    .invocationId = "ffeeddccbbaa99887766554433221100"};

}  // namespace ota::testing
