// The record of an update under way: written just before the service is
// stopped and removed once the update has ended, so that an agent that did not
// live to finish one finds out at its next start what was cut short.
//
// Plain lines an operator can read with cat, each "<key>: <value>":
//
//   installed: 1.0
//   answered: 1.1
//   md5: 5d41402abc4b2a76b9719d911017c592
//   started: 1734660000123456789
//   staging: main_1734660000123456789.tmp
//   signature: untrusted comment: ...\x0aRUQ...\x0a
//
// started is the time the record was written, in nanoseconds since the Unix
// epoch. staging names the file in the backup directory under which the
// backup moves the executable before giving it its backup name, chosen before
// anything is touched so that a start after a cut-short backup finds it
// whatever the clock did meanwhile. Records written by earlier agents have no
// staging line; they still read. signature, written by an agent built with
// release keys, is the answer's minisign signature text, so that a start can
// check the file it would promote or record; records without it still read. In
// the texts a backslash is written "\\" and
// a control byte "\xHH", so each value stays on its line whatever bytes the
// server sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace ota {

struct UpdateRecord {
  std::string installed;  // the installed version the update started from
  std::string answered;   // the version the server answered
  std::string md5;        // the digest the server answered
  std::int64_t started = 0;
  // The backup's staging file name ("main_<started>.tmp"); empty in records
  // written by earlier agents, which named it by the clock at the backup.
  std::string staging = {};
  // The answer's signature text; empty when releases are not signed.
  std::string signature = {};
};

// text with every backslash written "\\" and every control byte "\xHH".
std::string escapeForLine(std::string_view text);

std::string formatUpdateRecord(const UpdateRecord& record);
// Fails with "malformed line <n>" when text is not what formatUpdateRecord
// writes, or what it wrote before the staging or the signature line.
Result<UpdateRecord> parseUpdateRecord(std::string_view text);

// Written like the version record: a temporary file, flushed and renamed.
Status writeUpdateRecord(const std::string& path, const UpdateRecord& record);
// std::nullopt when there is no record; a failure when one is there but cannot
// be read ("read <path>: <reason>").
Result<std::optional<UpdateRecord>> readUpdateRecord(const std::string& path);

}  // namespace ota
