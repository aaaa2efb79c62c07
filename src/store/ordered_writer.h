// Writing a stream of bytes into a file in order, with the copy into the page
// cache taken off the caller's thread where the kernel allows it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "fd.h"

namespace ota {

// How the bytes reach the file.
enum class WriteEngine {
  // Through an io_uring: the kernel's own workers copy each piece into the page
  // cache while the caller goes on (hashing the next one), and the data is
  // flushed to the disk as it goes. Where the kernel offers no ring (none built
  // in, switched off, refused by a filter), plain write() calls, silently; the
  // same when the kernel refuses the ring once it is set up (io_uring_enter or
  // a request refused outright), from then on for every writer of the process.
  kRing,
  // write() on the caller's thread, writeback started as the file grows.
  kPlain,
};

// Appends bytes to a file from a given offset (its start, or the end of a part
// written before). With a ring the bytes are first
// copied into a few buffers of its own (the caller's may change as soon as
// append returns), and a buffer is used again only after its write completed;
// a write that moves fewer bytes than asked is continued. Every write is
// waited for before the file is truncated, flushed or closed, and before the
// writer goes away. A ring given up while the kernel still held writes of
// unknown fate (it refused even the wait for them) may still put their bytes
// in place: its buffers then stay as they are for the rest of the process, and
// the file cannot be truncated. The first failure ("write <path>: <reason>",
// "sync <path>: <reason>" for an early flush) sticks: every later call returns it.
class OrderedWriter {
 public:
  // from: where the first bytes go (the file's size, to append to it).
  OrderedWriter(Fd file, std::string path, WriteEngine engine, off_t from = 0);
  ~OrderedWriter();
  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;

  // Queues bytes after those given before. A failure of an earlier write may
  // show here rather than in the call that gave its bytes.
  Status append(std::string_view bytes);
  // Waits for the writes handed to the kernel so far (bytes that do not fill
  // a buffer wait for more); the first failure of any write so far.
  Status drain();
  // Empties the file: what was given and not yet written is dropped, writes
  // in flight are waited for; the next bytes go to its start. Fails (and the
  // failure sticks) while writes of a ring given up may still land: one would
  // put old bytes among the new ones.
  Status truncate();
  // Writes what is left, flushes the file to the disk and closes it: a file
  // reported good survives a power cut right after. After it the writer takes
  // nothing more.
  Status finish();

  // Whether the bytes go through a ring (false after a fallback to write()).
  bool usesRing() const { return ring_ != nullptr; }
  // Whether every write handed to the kernel has ended: none can land later.
  bool settled() const;

 private:
  struct Ring;

  Status fail(Error error);
  // Hands the buffer being filled to the kernel.
  Status submitFilled();
  // A request the ring did not take, errno saying why: write() goes on when
  // the ring itself refuses; otherwise the failure of what ("write", "sync").
  Status notTaken(const char* what);
  // Waits for one request to complete and accounts for it.
  Status reapOne();
  // Writes through write() what the ring was given and has not written, and
  // goes on without the ring.
  Status fallBackToWrites();

  Fd file_;
  std::string path_;
  std::unique_ptr<Ring> ring_;
  // A ring given up with requests of unknown fate: kept until the writer goes.
  std::unique_ptr<Ring> retired_;
  // Bytes given so far (all of them written, on the plain path).
  off_t given_ = 0;
  // The plain path's writeback started up to here.
  off_t writebackFrom_ = 0;
  std::optional<Error> failure_;
};

}  // namespace ota
