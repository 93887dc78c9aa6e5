// Temporary files beside their targets, checked writes, and the list of
// temporary files in progress that a signal handler may remove.

#include "atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace sorvanel::host {

namespace {

namespace fs = std::filesystem;

std::string WriteError(const std::string& path, const std::string& reason) {
  return "cannot write '" + path + "': " + reason;
}

std::string FolderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::size_t NameMax(const std::string& folder) {
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? std::size_t(n) : 255;
}

// What can be known about the target without writing anything.
std::string CheckTarget(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) return WriteError(path, "it is a folder");
  // Renaming over a device or a pipe would replace it with a plain file.
  if (fs::exists(status) && !fs::is_regular_file(status))
    return WriteError(path, "it is not a regular file");
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec))
    return WriteError(path, "no such folder '" + parent.string() + "'");
  if (::access(FolderOf(path).c_str(), W_OK | X_OK) != 0)
    return WriteError(path, "the folder is not writable");
  return "";
}

// Temporary files being written, for RemovePendingTempFiles: fixed slots of
// plain characters, so a signal handler can read them without allocating.
constexpr int kPendingSlots = 32;
enum SlotState { kFree, kFilling, kHeld };
struct PendingSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
PendingSlot g_pending[kPendingSlots];

class PendingTemp {
 public:
  explicit PendingTemp(const std::string& path) {
    if (path.size() >= PATH_MAX) return;
    for (int i = 0; i < kPendingSlots; ++i) {
      int expected = kFree;
      if (g_pending[i].state.compare_exchange_strong(expected, kFilling)) {
        std::memcpy(g_pending[i].path, path.c_str(), path.size() + 1);
        g_pending[i].state.store(kHeld);
        slot_ = i;
        return;
      }
    }
  }
  ~PendingTemp() {
    if (slot_ >= 0) g_pending[slot_].state.store(kFree);
  }
  PendingTemp(const PendingTemp&) = delete;
  PendingTemp& operator=(const PendingTemp&) = delete;

 private:
  int slot_ = -1;
};

// Creates the temporary file; a name left by an earlier process with the
// same id is not taken over.
std::string CreateTemp(const std::string& path, std::string* temp, int* fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = TempPathBeside(path);
    *fd = ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (*fd >= 0) return "";
    if (errno != EEXIST) return WriteError(path, std::strerror(errno));
  }
  return WriteError(path, "no free temporary name beside it");
}

std::string Rename(const std::string& temp, const std::string& path) {
  // A file replaced keeps its permissions, as a file written in place would:
  // a shot folder's group-writable frames stay writable for the next render.
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode))
    ::chmod(temp.c_str(), target.st_mode & 0777);
  if (::rename(temp.c_str(), path.c_str()) != 0) return WriteError(path, std::strerror(errno));
  return "";
}

}  // namespace

std::string TempPathBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const fs::path p(path);
  const std::string tag =
      ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  std::string stem = p.stem().string(), ext = p.extension().string();
  const std::size_t name_max = NameMax(FolderOf(path));
  if (1 + tag.size() + ext.size() > name_max) ext.clear();
  const std::size_t room = name_max - std::min(name_max, 1 + tag.size() + ext.size());
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);  // whole UTF-8 characters only
  }
  return (p.parent_path() / ("." + stem + tag + ext)).string();
}

std::string CheckCanWrite(const std::string& path) {
  if (path.empty()) return WriteError(path, "no file name");
  if (std::string error = CheckTarget(path); !error.empty()) return error;
  const std::string name = fs::path(path).filename().string();
  const std::size_t name_max = NameMax(FolderOf(path));
  if (name.size() > name_max)
    return WriteError(path, "the file name is " + std::to_string(name.size()) +
                                " bytes long, the file system takes at most " +
                                std::to_string(name_max));
  std::string temp;
  int fd = -1;
  if (std::string error = CreateTemp(path, &temp, &fd); !error.empty()) return error;
  ::close(fd);
  ::unlink(temp.c_str());
  return "";
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TempFile::FailLocked(const std::string& reason) {
  if (failure_.empty()) failure_ = reason;
}

namespace {

bool WriteAll(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset,
              std::string* failure) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *failure = n < 0 ? std::strerror(errno) : "the file system took no more bytes";
      return false;
    }
    data += n, size -= std::size_t(n), offset += std::uint64_t(n);
  }
  return true;
}

// Sequential writes smaller than this are gathered before they reach the
// system: some writers hand over a few bytes at a time.
constexpr std::size_t kGather = 1 << 18;

}  // namespace

bool TempFile::FlushLocked() {
  if (pending_.empty()) return failure_.empty();
  std::string failure;
  if (failure_.empty() &&
      !WriteAll(fd_, pending_.data(), pending_.size(), pending_offset_, &failure))
    FailLocked(failure);
  pending_.clear();
  return failure_.empty();
}

void TempFile::Write(const void* data, std::size_t size, std::uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (size == 0 || !failure_.empty() || fd_ < 0) return;
  size_ = std::max(size_, offset + size);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool follows = !pending_.empty() && offset == pending_offset_ + pending_.size();
  if (follows && pending_.size() + size <= kGather) {
    pending_.insert(pending_.end(), bytes, bytes + size);
    return;
  }
  if (!FlushLocked()) return;
  if (size >= kGather) {
    std::string failure;
    if (!WriteAll(fd_, bytes, size, offset, &failure)) FailLocked(failure);
    return;
  }
  pending_.reserve(kGather);
  pending_.assign(bytes, bytes + size);
  pending_offset_ = offset;
}

std::size_t TempFile::Read(void* data, std::size_t size, std::uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return 0;
  FlushLocked();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd_, static_cast<char*>(data) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  return done;
}

std::uint64_t TempFile::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

std::string TempFile::Failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

bool TempFile::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return failure_.empty();
  FlushLocked();
  // Some file systems report a full disk or an I/O error only here.
  if (failure_.empty() && ::fsync(fd_) != 0) FailLocked(std::strerror(errno));
  if (::close(fd_) != 0) FailLocked(std::strerror(errno));
  fd_ = -1;
  return failure_.empty();
}

std::string WriteAtomically(const std::string& path,
                            const std::function<std::string(TempFile&)>& write) {
  if (std::string error = CheckTarget(path); !error.empty()) return error;
  std::string temp;
  int fd = -1;
  if (std::string error = CreateTemp(path, &temp, &fd); !error.empty()) return error;
  PendingTemp pending(temp);
  TempFile file(fd, temp);
  std::string error;
  try {
    error = write(file);
  } catch (...) {
    file.Finish();
    ::unlink(temp.c_str());
    throw;
  }
  // The file's own failure is the cause of anything the writer said after it.
  if (!file.Finish()) error = WriteError(path, file.Failure());
  if (error.empty()) error = Rename(temp, path);
  if (!error.empty()) ::unlink(temp.c_str());
  return error;
}

std::string WriteAtomically(const std::string& path,
                            const std::function<std::string(const std::string&)>& write) {
  if (std::string error = CheckTarget(path); !error.empty()) return error;
  const std::string temp = TempPathBeside(path);
  PendingTemp pending(temp);
  std::string error;
  try {
    error = write(temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (error.empty()) {
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = WriteError(path, errno == ENOENT ? "the writer made no file" : std::strerror(errno));
    } else {
      if (::fsync(fd) != 0) error = WriteError(path, std::strerror(errno));
      ::close(fd);
    }
  }
  if (error.empty()) error = Rename(temp, path);
  if (!error.empty()) ::unlink(temp.c_str());
  return error;
}

void RemovePendingTempFiles() noexcept {
  for (PendingSlot& slot : g_pending)
    if (slot.state.load() == kHeld) ::unlink(slot.path);
}

std::string OneLine(const std::string& text, const std::string& fallback) {
  std::string line = text.substr(0, text.find('\n'));
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return fallback;
  line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
  return line;
}

}  // namespace sorvanel::host
