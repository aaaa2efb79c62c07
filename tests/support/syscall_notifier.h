// For tests: hands the process's calls of chosen system calls to a handler,
// through a seccomp filter whose answers come from a thread of the process.
// A filter cannot be taken off again: install it in a child process only.
#pragma once

#include <linux/seccomp.h>

#include <functional>
#include <vector>

namespace ota::testing {

// What the handler decides for one call: 0 lets it run, an errno fails it.
// It runs on the notifier's thread, while the caller waits, and must not make
// any of the watched calls itself.
using SyscallHandler = std::function<int(const seccomp_notif& call)>;

// Watches the system calls numbered numbers from now on, for the life of the
// process; false when the filter cannot be installed.
bool notifySyscalls(const std::vector<int>& numbers, SyscallHandler handler);

}  // namespace ota::testing
