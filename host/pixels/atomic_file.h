#pragma once

// Writing a file so that a failure never leaves a half-written or truncated
// file where a good one was: the content goes to a temporary file beside the
// target (same folder, same extension), which is renamed over the target
// only once it is complete and on disk.
//
// A temporary file is created by its writer alone (O_EXCL, under a random
// name: tasks in containers share folders and process ids) and carries the
// writer's lock until it is renamed or removed. The lock is an open file
// description lock: a writer that opens and closes the file by name does not
// drop it, the kernel drops it however the writer dies, and NFS passes it on
// to the other machines. A file whose lock can be taken was left by a writer
// that is gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace sorvanel::host {

// A fresh name beside `path`: ".NAME.tmp-RANDOM.EXT" in the same folder,
// RANDOM 16 hex digits (64 bits from the kernel), NAME shortened on whole
// UTF-8 characters where the whole would not fit the folder's longest name.
std::string TempPathBeside(const std::string& path);

// Before any slow work: passes when WriteAtomically(path, ...) can create its
// temporary file and rename it to `path` as far as can be known beforehand:
// no folder, device or pipe is in the way, the folder exists and takes a new
// file (one is made and removed again), and the name fits the file system.
// Else refused with "cannot write 'PATH': REASON".
Result<> CheckCanWrite(const std::string& path);

// The temporary file of a WriteAtomically in progress. Writes are checked
// here rather than by the writer: the first failure (a full disk, a file
// size limit, an I/O error) is kept, nothing more is written after it, and
// the write then fails as a whole whatever the writer believed. Safe to use
// from several threads at once.
class TempFile {
 public:
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // Writes `size` bytes at `offset`; small sequential writes are gathered.
  void Write(const void* data, std::size_t size, std::uint64_t offset);
  // Reads what has been written; returns the number of bytes read.
  std::size_t Read(void* data, std::size_t size, std::uint64_t offset);
  // The end of the furthest write.
  std::uint64_t Size() const;
  // "" until a write failed, then the system's reason ("No space left on device").
  std::string FailedWriteReason() const;

 private:
  friend Result<> WriteAtomically(const std::string&, const std::function<Result<>(TempFile&)>&);
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  bool FlushLocked();
  void FailLocked(const std::string& reason);
  // Writes what is pending, syncs the file to disk and closes it.
  bool Finish();

  int fd_;
  std::string path_;
  mutable std::mutex mutex_;
  std::string failure_;
  std::vector<unsigned char> pending_;
  std::uint64_t pending_offset_ = 0;
  std::uint64_t size_ = 0;
};

// Creates the temporary file and calls write(file), which passes or is
// refused with an error line. When it passes, and only when every write
// reached the file and it is synced to disk, the temporary file is renamed to
// `path`. On any failure it is removed and `path` is untouched. Refused with
// the error line; a failed write gives "cannot write 'PATH': REASON" with the
// system's reason.
Result<> WriteAtomically(const std::string& path, const std::function<Result<>(TempFile&)>& write);

// The same for writers that must open the file by name themselves: calls
// write(temp_path) with the temporary file made (empty), which the writer
// must fill and report its own failed writes; the file is then synced to
// disk and renamed as above. A file left empty is a failure.
Result<> WriteAtomically(const std::string& path,
                         const std::function<Result<>(const std::string&)>& write);

// Calls use(temp_path) with a temporary file made beside `path` as above,
// and removes it afterwards whatever `use` did: for trial writes.
Result<> WithTempFileBeside(const std::string& path,
                            const std::function<Result<>(const std::string&)>& use);

// Removes the temporary files beside `paths` that writes of those very names
// left when their process died (a kill, the out-of-memory killer): with one
// listing of each folder, a file is removed only while this process holds a
// read lock on it, which needs no more than reading it: another user's file
// goes wherever the folder lets this process remove it. One a live writer
// holds (on any machine) stays, and so does anything this process may not
// read. Returns the number removed.
std::size_t RemoveAbandonedTempFiles(const std::vector<std::string>& paths);

// Removes the temporary files of every write in progress. For a SIGINT or
// SIGTERM handler that is about to end the process: async-signal-safe (it
// only calls unlink), and the interrupted writes must not go on afterwards.
void RemovePendingTempFiles() noexcept;

// For tests: the random part of temporary names from `source` (nullptr: the
// kernel's), and folder syncs after a rename failing with `error` (0: real).
void SetTempNameSourceForTesting(std::uint64_t (*source)());
void FailFolderSyncsForTesting(int error);

// The error line of a failed write: "cannot write 'PATH': REASON".
std::string WriteError(const std::string& path, const std::string& reason);

// The first line of a library's message, trimmed; `fallback` when empty.
std::string OneLine(const std::string& text, const std::string& fallback = "unknown error");

}  // namespace sorvanel::host
