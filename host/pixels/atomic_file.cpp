// Temporary files beside their targets, checked writes, the list of
// temporary files in progress that a signal handler may remove, and the
// removal of those that dead writers left.

#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace sorvanel::host {

namespace {

namespace fs = std::filesystem;

std::string FolderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::size_t NameMax(const std::string& folder) {
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? std::size_t(n) : 255;
}

// What can be known about the target without writing anything.
Result<> CheckTarget(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) return Refusal{WriteError(path, "it is a folder")};
  // Renaming over a device or a pipe would replace it with a plain file.
  if (fs::exists(status) && !fs::is_regular_file(status))
    return Refusal{WriteError(path, "it is not a regular file")};
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec))
    return Refusal{WriteError(path, "no such folder '" + parent.string() + "'")};
  if (::access(FolderOf(path).c_str(), W_OK | X_OK) != 0)
    return Refusal{WriteError(path, "the folder is not writable")};
  return {};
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

std::atomic<std::uint64_t (*)()> g_name_source{nullptr};
std::atomic<int> g_folder_sync_error{0};

constexpr char kTempTag[] = ".tmp-";
constexpr std::size_t kTagSize = sizeof kTempTag - 1;
constexpr std::size_t kRandomDigits = 16;

std::uint64_t RandomBits() {
  if (auto* source = g_name_source.load()) return source();
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) == ssize_t(sizeof bits)) return bits;
  // Without the kernel's randomness names are still created exclusively;
  // they are only more likely to be tried twice.
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec)) ^
         (std::uint64_t(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
}

// The temporary names beside a file called `name` are HEAD + RANDOM + TAIL.
struct TempName {
  std::string head, tail;
};

TempName TempNameOf(const fs::path& name, std::size_t name_max) {
  const std::size_t tag = kTagSize + kRandomDigits;
  std::string stem = name.stem().string(), ext = name.extension().string();
  if (1 + tag + ext.size() > name_max) ext.clear();
  const std::size_t room = name_max - std::min(name_max, 1 + tag + ext.size());
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);  // whole UTF-8 characters only
  }
  return {"." + stem + kTempTag, ext};
}

// What identifies the file a temporary name belongs to: HEAD/TAIL, or ""
// for a name of another shape. `tail` is the extension kept, or none.
std::string TempKey(const std::string& name, const std::string& tail) {
  if (name.size() < 1 + kTagSize + kRandomDigits + tail.size()) return "";
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return "";
  const std::size_t digits = name.size() - tail.size() - kRandomDigits;
  for (std::size_t i = digits; i < digits + kRandomDigits; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return "";
  if (name.compare(digits - kTagSize, kTagSize, kTempTag) != 0) return "";
  return name.substr(0, digits) + "/" + tail;
}

// A whole-file lock of `type` (F_WRLCK, F_RDLCK) on `fd`'s open file
// description; 0 or the errno.
int LockFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  return errno;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the writer's lock on the file just created as `temp`. False when a
// run clearing dead writers' files got to it first (it holds the lock, or has
// removed the name): the caller tries another name.
bool HoldTemp(int fd, const std::string& temp) {
  const int error = LockFile(fd, F_WRLCK);
  if (error == EAGAIN || error == EACCES) return false;
  // Any other error: a file system without such locks (NFS without lockd),
  // where no clearing run can take one either.
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(temp.c_str(), &named) == 0 && SameFile(held, named);
}

// Creates the temporary file, exclusively, and takes its lock unless it is
// removed at once; a name that exists is never opened.
Result<> CreateTemp(const std::string& path, std::string* temp, int* fd, bool lock = true) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = TempPathBeside(path);
    *fd = ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (*fd < 0 && errno == EEXIST) continue;
    if (*fd < 0) return Refusal{WriteError(path, std::strerror(errno))};
    if (!lock || HoldTemp(*fd, *temp)) return {};
    ::close(*fd);
  }
  *fd = -1;
  return Refusal{WriteError(path, "no free temporary name beside it")};
}

// Closes a descriptor as it goes out of scope: after the rename or the
// unlink, so the writer's lock is held until its file is gone.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// After the rename the new file is in place and the old one is gone
// whatever follows; the folder's entry may still be only in memory. A sync
// that fails is the write's failure: a run must not report a frame written
// that a power cut can take, and a re-run of its failed frames writes it
// again. Where nothing can be synced (a folder this process may write but
// not read, a file system without folder syncs) the rename is all there is.
Result<> SyncFolder(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  int error = g_folder_sync_error.load();
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0 || error == EINVAL) return {};
  return Refusal{WriteError(
      path, std::string("the file is in place, but its folder did not reach the disk (") +
                std::strerror(error) + ")")};
}

Result<> Rename(const std::string& temp, const std::string& path) {
  // A file replaced keeps its permissions, as a file written in place would:
  // a shot folder's group-writable frames stay writable for the next render.
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode))
    ::chmod(temp.c_str(), target.st_mode & 0777);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return Refusal{WriteError(path, std::strerror(errno))};
  return SyncFolder(path);
}

// Creates a temporary file beside `path` and runs `use` with its name and
// descriptor, the file locked and listed for the signal handler until `use`
// returns; a throw removes it on the way out.
template <typename Use>
Result<> WithHeldTemp(const std::string& path, const Use& use) {
  std::string temp;
  int fd = -1;
  if (Result<> made = CreateTemp(path, &temp, &fd); !made) return made;
  const Descriptor held(fd);
  PendingTemp pending(temp);
  try {
    return use(temp, fd);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace

std::string TempPathBeside(const std::string& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  const fs::path p(path);
  const TempName name = TempNameOf(p.filename(), NameMax(FolderOf(path)));
  std::string random(kRandomDigits, '0');
  std::uint64_t bits = RandomBits();
  for (char& c : random) c = kHex[bits & 15], bits >>= 4;
  return (p.parent_path() / (name.head + random + name.tail)).string();
}

Result<> CheckCanWrite(const std::string& path) {
  if (path.empty()) return Refusal{WriteError(path, "no file name")};
  if (Result<> target = CheckTarget(path); !target) return target;
  const std::string name = fs::path(path).filename().string();
  const std::size_t name_max = NameMax(FolderOf(path));
  if (name.size() > name_max)
    return Refusal{WriteError(path, "the file name is " + std::to_string(name.size()) +
                                        " bytes long, the file system takes at most " +
                                        std::to_string(name_max))};
  std::string temp;
  int fd = -1;
  if (Result<> made = CreateTemp(path, &temp, &fd, false); !made) return made;
  ::unlink(temp.c_str());
  ::close(fd);
  return {};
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

std::string TempFile::FailedWriteReason() const {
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

Result<> WriteAtomically(const std::string& path, const std::function<Result<>(TempFile&)>& write) {
  if (Result<> target = CheckTarget(path); !target) return target;
  return WithHeldTemp(path, [&](const std::string& temp, int fd) -> Result<> {
    // The file's own descriptor is closed before the rename, to see close's
    // errors; its copy keeps the lock on until the name is gone.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      const std::string error = WriteError(path, std::strerror(errno));
      ::unlink(temp.c_str());
      return Refusal{error};
    }
    TempFile file(own, temp);
    Result<> written;
    try {
      written = write(file);
    } catch (...) {
      file.Finish();
      throw;
    }
    // The file's own failure is the cause of anything the writer said after it.
    if (!file.Finish()) written = Refusal{WriteError(path, file.FailedWriteReason())};
    if (written) written = Rename(temp, path);
    if (!written) ::unlink(temp.c_str());
    return written;
  });
}

namespace {

// Checks the file a writer by name made, and syncs it to disk; `written`
// holds it open, and locked when the writer put a file of its own in place
// of the one made for it, until it is renamed.
Result<> SyncWrittenByName(const std::string& path, const std::string& temp, int fd,
                           Descriptor& written) {
  // Opened for writing, for a write lock: a clearing run's read lock does not
  // conflict with a read lock. A file the writer made read-only stays unlocked.
  written.Reset(::open(temp.c_str(), O_RDWR | O_CLOEXEC));
  if (written.get() < 0 && errno == EACCES)
    written.Reset(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  if (written.get() < 0)
    return Refusal{
        WriteError(path, errno == ENOENT ? "the writer made no file" : std::strerror(errno))};
  struct stat made {};
  struct stat own {};
  if (::fstat(written.get(), &made) != 0) return Refusal{WriteError(path, std::strerror(errno))};
  if (made.st_size == 0) return Refusal{WriteError(path, "the writer made no file")};
  if (::fsync(written.get()) != 0) return Refusal{WriteError(path, std::strerror(errno))};
  if (::fstat(fd, &own) == 0 && !SameFile(made, own)) LockFile(written.get(), F_WRLCK);
  return {};
}

}  // namespace

Result<> WriteAtomically(const std::string& path,
                         const std::function<Result<>(const std::string&)>& write) {
  if (Result<> target = CheckTarget(path); !target) return target;
  return WithHeldTemp(path, [&](const std::string& temp, int fd) {
    Descriptor written;
    Result<> wrote = write(temp);
    if (wrote) wrote = SyncWrittenByName(path, temp, fd, written);
    if (wrote) wrote = Rename(temp, path);
    if (!wrote) ::unlink(temp.c_str());
    return wrote;
  });
}

Result<> WithTempFileBeside(const std::string& path,
                            const std::function<Result<>(const std::string&)>& use) {
  return WithHeldTemp(path, [&](const std::string& temp, int) {
    Result<> used = use(temp);
    ::unlink(temp.c_str());
    return used;
  });
}

std::size_t RemoveAbandonedTempFiles(const std::vector<std::string>& paths) {
  // Folder -> the HEAD/TAIL of the temporary names of its files.
  std::map<std::string, std::unordered_set<std::string>> folders;
  std::map<std::string, std::size_t> name_max;
  for (const std::string& path : paths) {
    const fs::path name = fs::path(path).filename();
    if (name.empty()) continue;
    const std::string folder = FolderOf(path);
    auto max = name_max.find(folder);
    if (max == name_max.end()) max = name_max.emplace(folder, NameMax(folder)).first;
    const TempName temp = TempNameOf(name, max->second);
    folders[folder].insert(temp.head + "/" + temp.tail);
  }
  std::size_t removed = 0;
  for (const auto& [folder, keys] : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name[0] != '.') continue;
      const std::size_t dot = name.rfind('.');
      if (keys.count(TempKey(name, "")) || (dot > 0 && keys.count(TempKey(name, name.substr(dot)))))
        names.push_back(name);
    }
    const int at = ::dirfd(dir);
    for (const std::string& name : names) {
      // Read-only, with a read lock: another user's file that this process
      // may not write but the folder lets it remove. The read lock conflicts
      // with every writer's write lock as a write lock would.
      const int fd =
          ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat held {};
      struct stat named {};
      // Removed only while locked here and still under its name: a writer
      // that made the file but has not locked it yet then finds it gone, or
      // fails its lock and takes another name.
      if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && LockFile(fd, F_RDLCK) == 0 &&
          ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, named) &&
          ::unlinkat(at, name.c_str(), 0) == 0)
        ++removed;
      ::close(fd);
    }
    ::closedir(dir);
  }
  return removed;
}

void RemovePendingTempFiles() noexcept {
  for (PendingSlot& slot : g_pending)
    if (slot.state.load() == kHeld) ::unlink(slot.path);
}

void SetTempNameSourceForTesting(std::uint64_t (*source)()) { g_name_source.store(source); }

void FailFolderSyncsForTesting(int error) { g_folder_sync_error.store(error); }

std::string WriteError(const std::string& path, const std::string& reason) {
  return "cannot write '" + path + "': " + reason;
}

std::string OneLine(const std::string& text, const std::string& fallback) {
  std::string line = text.substr(0, text.find('\n'));
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return fallback;
  line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
  return line;
}

}  // namespace sorvanel::host
