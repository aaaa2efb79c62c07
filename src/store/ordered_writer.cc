#include "store/ordered_writer.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace ota {

namespace {

// Buffers a ring copies through: a queue deep enough that the kernel's worker
// keeps copying while the caller hashes (eight ran faster than four or six),
// 1 MiB in all, allocated for the download only.
constexpr size_t kSlots = 8;
constexpr size_t kSlotBytes = 128 * 1024;
// The ring flushes what it wrote to the disk every so many bytes, one flush in
// flight at a time, so the final flush finds little left (a virtual disk
// spends most of a flush of everything at once at the end).
constexpr off_t kFlushStep = 16 << 20;
// The plain path starts writeback of what was written every so many bytes, so
// the disk writes while the network delivers.
constexpr off_t kWritebackStep = 8 << 20;
// The completion tag of a flush; a write's is its buffer's index.
constexpr std::uint64_t kFlushTag = kSlots;
// How often a request the kernel is short of something for is asked again
// before the ring counts as refused.
constexpr int kTransientTries = 100;

// Set once the kernel refused the ring itself: later downloads ask for none.
bool ringRefused = false;

// A failure of the ring, not of the file: a filter or a policy forbids
// io_uring_enter (EPERM), the kernel lacks it (ENOSYS) or refuses a request
// or flag it does not know (EINVAL, EOPNOTSUPP). write() can still do the job;
// if the file itself is at fault, write() says so.
bool refusesRing(int error) {
  return error == EPERM || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}
// Worth asking again: the kernel was short of memory or completion room for a
// moment, or a signal came.
bool isTransient(int error) { return error == EAGAIN || error == EBUSY || error == EINTR; }

}  // namespace

struct OrderedWriter::Ring {
  // A buffer and the write of its bytes at offset `at`, `done` of them written.
  struct Slot {
    off_t at = 0;
    size_t length = 0;
    size_t done = 0;
    bool busy = false;
    int retries = 0;  // of a write the kernel was short of something for
  };

  ~Ring() {
    if (ready) io_uring_queue_exit(&ring);
  }

  // A ring that can write and flush, or none when the kernel offers no such
  // ring (ENOSYS without one, EPERM where it is switched off or a filter
  // forbids it, ENOMEM).
  static std::unique_ptr<Ring> open() {
    if (ringRefused) return nullptr;
    auto made = std::unique_ptr<Ring>(new Ring);
    if (io_uring_queue_init(kSlots + 2, &made->ring, 0) != 0) return nullptr;
    made->ready = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&made->ring);
    const bool canWrite = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_WRITE) &&
                          io_uring_opcode_supported(probe, IORING_OP_FSYNC);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!canWrite) return nullptr;
    // Without the memory the plain path still works.
    made->buffers.reset(new (std::nothrow) char[kSlots * kSlotBytes]);
    if (!made->buffers) return nullptr;
    return made;
  }

  char* buffer(size_t slot) { return buffers.get() + slot * kSlotBytes; }

  // Hands one request to the kernel; its copy runs in the kernel's worker, not
  // inline in the submission. false with errno when the kernel refuses it.
  template <typename Prepare>
  bool submit(std::uint64_t tag, Prepare prepare) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
      // Every request is submitted at once and the queue holds them all; a
      // full one would be a fault of this code.
      errno = EBUSY;
      return false;
    }
    prepare(sqe);
    sqe->flags |= IOSQE_ASYNC;
    io_uring_sqe_set_data64(sqe, tag);
    // A request the kernel did not take stays in the queue for the next try.
    for (int tries = 1;; ++tries) {
      int submitted = io_uring_submit(&ring);
      if (submitted >= 0) break;
      if (!isTransient(-submitted) || tries == kTransientTries) {
        // A shortage that does not pass counts as a refusal: write() goes on.
        errno = isTransient(-submitted) ? EOPNOTSUPP : -submitted;
        return false;
      }
    }
    ++inFlight;
    return true;
  }

  // Waits for the next completion; the failure's errno otherwise.
  int waitCompletion(io_uring_cqe** cqe) {
    int waited = 0;
    for (int tries = 1;; ++tries) {
      waited = io_uring_wait_cqe(&ring, cqe);
      if (waited >= 0 || !isTransient(-waited)) return waited < 0 ? -waited : 0;
      if (tries == kTransientTries) return EOPNOTSUPP;
    }
  }

  bool submitWrite(int fd, size_t slot) {
    Slot& s = slots[slot];
    s.busy = submit(slot, [&](io_uring_sqe* sqe) {
      io_uring_prep_write(sqe, fd, buffer(slot) + s.done, static_cast<unsigned>(s.length - s.done),
                          static_cast<std::uint64_t>(s.at) + s.done);
    });
    return s.busy;
  }

  io_uring ring{};
  bool ready = false;
  std::unique_ptr<char[]> buffers;
  std::array<Slot, kSlots> slots{};
  size_t current = 0;  // the buffer being filled
  size_t fill = 0;     // bytes in it
  unsigned inFlight = 0;
  bool flushing = false;
  off_t flushedUpTo = 0;  // where the last flush was asked for

 private:
  Ring() = default;
};

OrderedWriter::OrderedWriter(Fd file, std::string path, WriteEngine engine, off_t from)
    : file_(std::move(file)), path_(std::move(path)), given_(from), writebackFrom_(from) {
  if (engine == WriteEngine::kRing) ring_ = Ring::open();
  if (ring_) ring_->flushedUpTo = from;
  // The plain path writes where the file's offset is.
  if (!ring_ && from > 0 && ::lseek(file_.get(), from, SEEK_SET) != from) {
    failure_ = osError("write", path_, errno);
  }
}

OrderedWriter::~OrderedWriter() {
  // The kernel may still be reading the buffers.
  (void)drain();
  // A write of unknown fate may still read them when it runs: they must not
  // be given to anything else. A ring is given up so at most once a process.
  (void)retired_.release();
}

bool OrderedWriter::settled() const {
  return retired_ == nullptr && (ring_ == nullptr || ring_->inFlight == 0);
}

Status OrderedWriter::fail(Error error) {
  if (!failure_) failure_ = std::move(error);
  return std::unexpected(*failure_);
}

Status OrderedWriter::append(std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  if (!ring_) {
    if (Status written = writeAll(file_.get(), bytes, path_); !written) {
      return fail(written.error());
    }
    given_ += static_cast<off_t>(bytes.size());
    if (given_ - writebackFrom_ >= kWritebackStep) {
      // Only starts the writes; a failure of theirs is reported by the flush in finish().
      (void)::sync_file_range(file_.get(), writebackFrom_, given_ - writebackFrom_,
                              SYNC_FILE_RANGE_WRITE);
      writebackFrom_ = given_;
    }
    return {};
  }
  Ring& r = *ring_;
  while (!bytes.empty()) {
    // A buffer is filled again only after its last write completed.
    while (r.fill == 0 && r.slots[r.current].busy) {
      if (Status reaped = reapOne(); !reaped) return reaped;
      if (!ring_) return append(bytes);
    }
    const size_t n = std::min(bytes.size(), kSlotBytes - r.fill);
    std::memcpy(r.buffer(r.current) + r.fill, bytes.data(), n);
    r.fill += n;
    given_ += static_cast<off_t>(n);
    bytes.remove_prefix(n);
    if (r.fill == kSlotBytes) {
      if (Status sent = submitFilled(); !sent) return sent;
      if (!ring_) return append(bytes);
    }
  }
  if (!r.flushing && given_ - r.flushedUpTo >= kFlushStep) {
    if (!r.submit(kFlushTag, [&](io_uring_sqe* sqe) {
          io_uring_prep_fsync(sqe, file_.get(), IORING_FSYNC_DATASYNC);
        })) {
      return notTaken("sync");
    }
    r.flushing = true;
    r.flushedUpTo = given_;
  }
  return {};
}

Status OrderedWriter::submitFilled() {
  Ring& r = *ring_;
  const size_t slot = r.current;
  r.slots[slot] = {.at = given_ - static_cast<off_t>(r.fill), .length = r.fill, .done = 0};
  r.fill = 0;
  r.current = (slot + 1) % kSlots;
  if (!r.submitWrite(file_.get(), slot)) return notTaken("write");
  return {};
}

Status OrderedWriter::notTaken(const char* what) {
  if (refusesRing(errno)) return fallBackToWrites();
  return fail(osError(what, path_, errno));
}

Status OrderedWriter::reapOne() {
  Ring& r = *ring_;
  io_uring_cqe* cqe = nullptr;
  if (const int waited = r.waitCompletion(&cqe); waited != 0) {
    if (refusesRing(waited) && !failure_) return fallBackToWrites();
    // Nothing more can be learnt of the requests in flight.
    r.inFlight = 0;
    r.flushing = false;
    for (Ring::Slot& s : r.slots) s.busy = false;
    return fail(osError("write", path_, waited));
  }
  const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
  const int result = cqe->res;
  io_uring_cqe_seen(&r.ring, cqe);
  --r.inFlight;
  if (tag == kFlushTag) {
    r.flushing = false;
    // An early flush that did not happen is left to the next one, or to the
    // flush at the end.
    if (isTransient(-result)) return {};
    if (refusesRing(-result) && !failure_) return fallBackToWrites();
    // The flush at the end would not report this failure again.
    if (result < 0) return fail(osError("sync", path_, -result));
    return {};
  }
  Ring::Slot& s = r.slots[tag];
  s.busy = false;
  if (result < 0 && !failure_ && isTransient(-result) && ++s.retries < kTransientTries) {
    // Asked again from where it stopped.
    if (r.submitWrite(file_.get(), tag)) return {};
    return notTaken("write");
  }
  if (result < 0 && !failure_ && (refusesRing(-result) || isTransient(-result))) {
    return fallBackToWrites();
  }
  if (result < 0) return fail(osError("write", path_, -result));
  // A regular file moves at least one byte of a write or fails it.
  if (result == 0) return fail(osError("write", path_, EIO));
  s.done += static_cast<size_t>(result);
  if (s.done < s.length && !failure_) {
    // A short write: the rest follows what it wrote.
    if (!r.submitWrite(file_.get(), tag)) return notTaken("write");
  }
  if (failure_) return std::unexpected(*failure_);
  return {};
}

Status OrderedWriter::fallBackToWrites() {
  ringRefused = true;
  Ring& r = *ring_;
  // What the kernel still has is waited for: a buffer is written again only
  // once its request ended, and then from where that request stopped.
  bool settled = true;
  while (r.inFlight > 0) {
    io_uring_cqe* cqe = nullptr;
    if (r.waitCompletion(&cqe) != 0) {
      settled = false;
      break;
    }
    const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
    const int result = cqe->res;
    io_uring_cqe_seen(&r.ring, cqe);
    --r.inFlight;
    if (tag != kFlushTag && result > 0) r.slots[tag].done += static_cast<size_t>(result);
  }
  // Every buffer not wholly written, then the one being filled, through
  // write(): the bytes each write of the ring was to put there.
  Status written;
  for (Ring::Slot& s : r.slots) {
    if (!written || s.done >= s.length) continue;
    const off_t at = s.at + static_cast<off_t>(s.done);
    if (::lseek(file_.get(), at, SEEK_SET) != at) {
      written = std::unexpected(osError("write", path_, errno));
      continue;
    }
    const size_t slot = static_cast<size_t>(&s - r.slots.data());
    written =
        writeAll(file_.get(), std::string_view(r.buffer(slot) + s.done, s.length - s.done), path_);
    s.done = s.length;
  }
  const off_t tail = given_ - static_cast<off_t>(r.fill);
  if (written && ::lseek(file_.get(), tail, SEEK_SET) != tail) {
    written = std::unexpected(osError("write", path_, errno));
  }
  if (written)
    written = writeAll(file_.get(), std::string_view(r.buffer(r.current), r.fill), path_);
  writebackFrom_ = r.flushedUpTo;
  // Requests the kernel may still be working on keep their buffers until the
  // writer goes away.
  if (settled) {
    ring_.reset();
  } else {
    retired_ = std::move(ring_);
  }
  if (!written) return fail(written.error());
  return {};
}

Status OrderedWriter::drain() {
  while (ring_ && ring_->inFlight > 0) (void)reapOne();
  if (failure_) return std::unexpected(*failure_);
  return {};
}

Status OrderedWriter::truncate() {
  if (ring_) ring_->fill = 0;
  if (Status drained = drain(); !drained) return drained;
  if (retired_) {
    return fail(Error{"truncate " + path_ +
                      ": writes the kernel still held when the ring was "
                      "given up may land after it"});
  }
  if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0) {
    return fail(osError("truncate", path_, errno));
  }
  given_ = 0;
  writebackFrom_ = 0;
  if (ring_) ring_->flushedUpTo = 0;
  return {};
}

Status OrderedWriter::finish() {
  if (!file_.valid()) return drain();
  if (ring_ && ring_->fill > 0 && !failure_) (void)submitFilled();
  if (Status settled = drain(); !settled) {
    file_.close();
    return settled;
  }
  if (::fsync(file_.get()) != 0) {
    const int syncErrno = errno;
    file_.close();
    return fail(osError("sync", path_, syncErrno));
  }
  if (file_.close() != 0) return fail(osError("close", path_, errno));
  return {};
}

}  // namespace ota
