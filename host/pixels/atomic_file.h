#pragma once

// Writing a file so that a failure never leaves a half-written or truncated
// file where a good one was: the content goes to a temporary file beside the
// target (same folder, same extension), which is renamed over the target
// only once it is complete and on disk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sorvanel::host {

// A fresh name beside `path`: ".NAME.tmp-PID-N.EXT" in the same folder, NAME
// shortened where the whole would not fit the folder's longest file name.
std::string TempPathBeside(const std::string& path);

// Before any slow work: "" when WriteAtomically(path, ...) can create its
// temporary file and rename it to `path` as far as can be known beforehand:
// no folder, device or pipe is in the way, the folder exists and takes a new
// file (one is made and removed again), and the name fits the file system.
// Else the error line "cannot write 'PATH': REASON".
std::string CheckCanWrite(const std::string& path);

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
  std::string Failure() const;

 private:
  friend std::string WriteAtomically(const std::string&,
                                     const std::function<std::string(TempFile&)>&);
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

// Creates the temporary file and calls write(file); it returns an error line
// or "" on success. On success, and only when every write reached the file
// and it is synced to disk, the temporary file is renamed to `path`. On any
// failure it is removed and `path` is untouched. Returns "" or the error line;
// a failed write gives "cannot write 'PATH': REASON" with the system's reason.
std::string WriteAtomically(const std::string& path,
                            const std::function<std::string(TempFile&)>& write);

// The same for writers that must open the file by name themselves: calls
// write(temp_path), which must report its own failed writes; the file is
// then synced to disk and renamed as above.
std::string WriteAtomically(const std::string& path,
                            const std::function<std::string(const std::string&)>& write);

// Removes the temporary files of every write in progress. For a SIGINT or
// SIGTERM handler that is about to end the process: async-signal-safe (it
// only calls unlink), and the interrupted writes must not go on afterwards.
void RemovePendingTempFiles() noexcept;

// The first line of a library's message, trimmed; `fallback` when empty.
std::string OneLine(const std::string& text, const std::string& fallback = "unknown error");

}  // namespace sorvanel::host
