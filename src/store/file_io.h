// Whole-file reads and durable writes, with the operating system's reasons in
// the failure messages ("open /a/b: No such file or directory").
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "error.h"
#include "fd.h"

namespace ota {

// Fails when path holds a NUL byte: such a path would silently name another file.
Status checkPath(std::string_view path);

// The whole content, byte for byte. Error::code carries errno (ENOENT: missing).
Result<std::string> readWholeFile(const std::string& path);

// Writes content as the whole file (created with mode, less the umask, or
// truncated), flushed to disk before it returns.
Status writeWholeFile(const std::string& path, std::string_view content, mode_t mode);

// Copies the content of src into dst (created with mode, less the umask, or
// truncated) through a buffer of fixed size, so a file of any size costs the
// same memory; flushed to disk before it returns. A source that cannot be opened
// or whose first read fails leaves dst untouched.
Status copyWholeFile(const std::string& src, const std::string& dst, mode_t mode);

// The temporary name replaceWholeFile writes path under: "<path>.tmp".
std::string replacementPath(const std::string& path);

// Replaces the whole file by renaming "<path>.tmp" onto it, flushed and with
// its directory flushed, so a power cut leaves either the old content or the
// new one, never an empty or partial file. A new file gets mode 0644 (less the
// umask); a replaced one keeps its mode. The directory is not created.
Status replaceWholeFile(const std::string& path, std::string_view content);

// Removes the file at path and flushes its directory, so it stays removed
// after a power cut; a file that is already gone counts as removed.
Status removeFileDurably(const std::string& path);

// Flushes a directory, so a rename or creation inside it survives a power cut.
Status syncDirectory(const std::string& path);

// Creates path and its missing parents with mode (less the umask); an existing
// directory is success. Fails "mkdir <dir>: <reason>" at the first part that
// cannot be made, e.g. "Not a directory" when a parent is a regular file.
Status makeDirectories(const std::string& path, mode_t mode);

// The directory part of path ("." when it has none).
std::string parentDirectory(const std::string& path);

}  // namespace ota
