// Where the answers of one download go: the package's file, written in order
// and hashed on the way, and what the next request of the download asks for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "http/http_client.h"
#include "store/disk_space.h"
#include "store/file_digest.h"
#include "store/md5.h"
#include "store/ordered_writer.h"
#include "store/range_resume.h"

namespace ota {

// The first answer's body from the start of the file; each continuation's
// after what is there, when it continues it; an answer of the whole file
// again from the start. The file is opened (created, emptied) when the first
// answer begins, so a request that gets none writes nothing.
class PackageSink : public BodySink {
 public:
  // largest: the most bytes the file may hold (zero: no bound); reserve: the
  // free space it must leave.
  PackageSink(std::string path, WriteEngine engine, bool withBlake2b, std::uint64_t largest,
              DiskReserve reserve);

  // Called with the reason when an answer to a request for the rest brings
  // the whole file instead, before its body starts the file over.
  void onStartOver(std::function<void(std::string_view why)> report) {
    report_ = std::move(report);
  }

  // Takes up the part an earlier download left: the file must still hold
  // exactly size bytes, which are hashed again. False when it does not (the
  // download then starts afresh).
  bool takeUp(const ResumeAnchor& anchor, std::uint64_t size);
  // The answers from now on are to requests of the resumes.
  void expectContinuations() { resuming_ = true; }
  // The next request's headers: the rest from the end of the file when its
  // bytes have a validator, else the whole file (emptied first).
  Result<std::vector<HttpHeader>> nextHeaders();
  // Empties the file for a download from its first byte, like a new one.
  Status startOver();

  Status begin(const AnswerHead& head) override;
  Status write(std::string_view chunk) override;

  // Whether a transfer that failed may be asked for again: the file holds
  // part of a 200 answer that was not encoded, some body arrived in this
  // download, and the failure was not the file's own nor a refused
  // continuation. Waits for the writes under way: one that failed ends the
  // download.
  bool mayContinue();
  // Whether the held bytes' answer had a validator, so the rest can be asked for.
  bool hasValidator() const { return anchor_ && anchor_->hasValidator(); }
  // Where the next request asks from: the end of the file, or 0.
  std::uint64_t nextOffset() const { return wantsRange() ? size() : 0; }
  // Whether a write into the file failed (the writer may learn it only after
  // the transfer ended for a reason of its own).
  bool writeFailed() { return writer_ && !writer_->drain(); }
  std::uint64_t size() const { return static_cast<std::uint64_t>(written_); }
  std::uint64_t mostHeld() const { return static_cast<std::uint64_t>(mostHeld_); }
  // The status of the answer whose body is in the file.
  long status() const { return status_; }
  // Whether the file holds bytes of more than one answer: a range was appended.
  bool appended() const { return appended_; }
  // What the held bytes need to be continued by a later download: none when
  // they cannot be (no validator, nothing held, a failure of the file, or a
  // write the kernel may still put in place).
  std::optional<ResumeAnchor> keepable() const;

  Result<std::string> digest() { return md5_.text(); }
  std::optional<Result<std::string>> blake2b();

  // Writes what is left, flushes and closes the file, when it was opened: a
  // package reported good must survive a power cut right after.
  Status close() { return writer_ ? writer_->finish() : Status{}; }

 private:
  bool wantsRange() const { return hasValidator() && !wholeNext_ && written_ > 0; }
  // An answer to a request for the whole file (the first one, or again).
  Status start(const AnswerHead& head);
  // An answer to a request of the resumes: for the rest of the file, or for
  // the whole of it again (a server may still send a range). resumable: a
  // failure that drops the held bytes and asks for the whole file again.
  Status continueWith(const AnswerHead& head, bool& resumable);
  // A body is about to be written after the first `from` bytes of a file of
  // `total` bytes (when told): it must fit the bound and the reserve.
  Status expect(std::optional<std::uint64_t> total, std::uint64_t from);
  Status open();
  Status empty();

  std::string path_;
  WriteEngine engine_;
  std::uint64_t largest_;
  ReserveWatch reserve_;
  std::optional<OrderedWriter> writer_;
  off_t written_ = 0;
  off_t mostHeld_ = 0;
  Md5Stream md5_;
  std::optional<DigestStream> blake2b_;
  long status_ = 0;
  std::optional<ResumeAnchor> anchor_;
  std::function<void(std::string_view)> report_;
  bool resuming_ = false;
  bool askedRange_ = false;  // the request under way asked for the rest
  bool wholeNext_ = false;   // the held bytes were dropped: ask for the whole file
  bool appended_ = false;
  bool ownFailure_ = false;
};

}  // namespace ota
