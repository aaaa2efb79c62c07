/*
 * Installs a seccomp filter that suspends chosen system calls, and starts a detached thread that
 * receives each one, asks the handler and sends the verdict back. The thread starts after the
 * filter is in place and so inherits it, which is why a watched call made by the handler would
 * wait for itself.
 */
#include "support/syscall_notifier.h"

#include <linux/filter.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>
#include <utility>

namespace ota::testing {

bool notifySyscalls(const std::vector<int>& numbers, SyscallHandler handler) {
  // Load the call's number; each match jumps to the last instruction.
  const auto count = static_cast<unsigned char>(numbers.size());
  std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (unsigned char i = 0; i < count; ++i) {
    // Jump distances count from the next instruction. With two numbers the first match skips 2
    // (the other test and ALLOW) and the second skips 1, both landing on USER_NOTIF. The distance
    // is one byte, so at most 255 numbers fit.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(numbers[i]),
                              static_cast<unsigned char>(count - i), 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  sock_fprog program{.len = static_cast<unsigned short>(filter.size()), .filter = filter.data()};
  // Without this the kernel refuses a filter from an unprivileged process.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const int listener = static_cast<int>(
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return false;
  // Ends with the process.
  std::thread([listener, handler = std::move(handler)] {
    while (true) {
      // The kernel rejects a receive buffer that is not zeroed, so it is made anew for each call.
      seccomp_notif call{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
        // Interrupted, or the caller went away before its call was taken.
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      seccomp_notif_resp answer{};
      answer.id = call.id;
      if (const int error = handler(call); error != 0) {
        answer.error = -error;
      } else {
        // CONTINUE is accepted only with error and val both zero, as answer{} left them.
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
  }).detach();
  return true;
}

}  // namespace ota::testing
