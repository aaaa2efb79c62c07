#include "agent/inhibitor_check.h"

#include <cstddef>

#include "store/update_record.h"

namespace ota {

namespace {

// Of a who or a why, escaped: any length and any byte may come over the bus.
constexpr std::size_t kHolderTextBytes = 200;

std::string escapedAndCut(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    // A UTF-8 lead byte keeps its continuation bytes (at most three) with it.
    if (static_cast<unsigned char>(text[at]) >= 0xc0) {
      while (length < 4 && at + length < text.size() &&
             (static_cast<unsigned char>(text[at + length]) & 0xc0) == 0x80) {
        ++length;
      }
    }
    const std::string piece = escapeForLine(text.substr(at, length));
    if (out.size() + piece.size() > kHolderTextBytes) break;
    out += piece;
    at += length;
  }
  return out;
}

}  // namespace

std::string holderText(const InhibitorLock& lock) {
  return escapedAndCut(lock.who) + ": " + escapedAndCut(lock.why);
}

std::optional<InhibitorLock> InhibitorCheck::look() {
  Result<std::optional<InhibitorLock>> lock = locks_->firstBlockingLock();
  if (lock) return *lock;
  console_.write("无法读取阻止锁，继续: " + lock.error().message + "\n");
  return std::nullopt;
}

bool InhibitorCheck::holdsBack(std::string_view version, std::string_view md5) {
  if (locks_ == nullptr) return false;
  std::optional<InhibitorLock> lock = look();
  if (!lock) {
    heldBack_.reset();
    return false;
  }
  HeldBack now{.version = std::string(version), .md5 = std::string(md5), .holder = *lock};
  if (heldBack_ != now) console_.write("设备正忙，推迟更新: " + holderText(*lock) + "\n");
  heldBack_ = std::move(now);
  return true;
}

void InhibitorCheck::waitForReboot() {
  if (locks_ == nullptr) return;
  std::optional<InhibitorLock> lock = look();
  if (!lock) return;
  console_.write("设备正忙，推迟重启: " + holderText(*lock) + "\n");
  do {
    // A stop request ends the wait: the caller then skips the reboot.
    if (!clock_.waitSeconds(kLockLookSeconds)) return;
    lock = look();
  } while (lock);
}

}  // namespace ota
