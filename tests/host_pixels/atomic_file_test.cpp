// Temporary files beside their targets: names that fit, checked writes, and
// removal of the temporary files of writes in progress.

#include "atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "temp_folder.h"

namespace sorvanel::host {
namespace {

namespace fs = std::filesystem;

// Tests work in the folder the TempFolder fixture provides, through its Path, Save, Contents and
// Files helpers and dir_.
class AtomicFile : public testing::TempFolder {};

// Whether s is made of whole UTF-8 characters, judged by byte pattern alone: a byte below 0x80
// stands alone; 110xxxxx, 1110xxxx and 11110xxx begin two, three and four bytes; every following
// byte must be 10xxxxxx.
bool WholeUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    // n == 0 covers a stray continuation byte or any other lead pattern; the second test catches a
    // character cut off by the end, e.g. "\xC3" as the last byte.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST_F(AtomicFile, TemporaryNamesFitBesideAnyNameTheFileSystemTakes) {
  // 250 bytes of two-byte characters, a 254-byte name with ".exr": the stem has 255 - 22 - 4 = 229
  // bytes of room in the temporary name, an odd count, so a stem cut to exactly that would end in
  // half a character, which WholeUtf8 catches.
  std::string accented;
  while (accented.size() + 2 <= 251) accented += "\xC3\xA9";  // é
  struct Case {
    std::string name, ext;  // the extension the temporary name keeps
  };
  // The checks below read the temporary name as '.', a stem, ".tmp-", 16 hex digits and the
  // extension, so the fixed parts cost 22 bytes plus the extension; with ".png" at most 229 bytes
  // remain, and a 251-byte stem must be cut.
  const Case cases[] = {
      {"a.png", ".png"},
      {std::string(251, 'a') + ".png", ".png"},
      {accented + ".exr", ".exr"},
      {std::string(255, 'b'), ""},
      {"c." + std::string(253, 'x'), ""},  // no room for the extension
  };
  // For "c." and 253 x's the extension alone would be 254 bytes, leaving no room for the tag, so
  // the temporary name keeps none.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + "-byte name");
    const std::string temp = TempPathBeside(Path(c.name));
    const std::string name = fs::path(temp).filename().string();
    EXPECT_EQ(fs::path(temp).parent_path(), dir_);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name[0], '.');
    EXPECT_TRUE(WholeUtf8(name)) << name;
    EXPECT_EQ(name.substr(name.size() - c.ext.size()), c.ext);
    // Counting back from the end: the extension, then 16 hex digits and the 5 bytes of ".tmp-"; a
    // 255-byte name ending in ".png" has its tag at 255 - 4 - 21 = 230.
    const std::size_t tag = name.size() - c.ext.size() - 21;
    EXPECT_EQ(name.substr(tag, 5), ".tmp-") << name;
    EXPECT_EQ(name.substr(tag + 5, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(TempPathBeside(Path(c.name)), temp);  // each call a fresh name

    const std::string target = Path(c.name);
    // A checked writer writes through the TempFile it is handed; an empty reason means the
    // temporary took the target's place, which the contents confirm.
    EXPECT_EQ(WriteAtomically(target,
                              [](TempFile& file) {
                                file.Write("new", 3, 0);
                                return Result<>();
                              })
                  .reason(),
              "");
    EXPECT_EQ(Contents(target), "new");
    fs::remove(target);
  }
  // Each target was removed and no temporary stayed behind under any of the names.
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(AtomicFile, WritesAreGatheredSeekedAndReadBackAsWritten) {
  // Writers write a few bytes at a time, go back to fill in a header, read
  // what they wrote, and hand over large blocks.
  std::mt19937 rng(5);
  // 3 MiB of bytes from a fixed seed, so a failure repeats.
  std::vector<char> expected(3 << 20);
  for (char& c : expected) c = char(rng());
  const std::string target = Path("out.bin");
  ASSERT_EQ(WriteAtomically(target,
                            [&](TempFile& file) -> Result<> {
                              std::uint64_t at = 16;
                              // Chunks of 1, 2, ..., 700 bytes and then from 1 again (n % 700 +
                              // 1), each just past the last, from offset 16 up to the first offset
                              // at or past 1 MiB; the first 16 bytes stay unwritten until the
                              // header.
                              for (std::size_t n = 1; at < (1 << 20); n = n % 700 + 1) {
                                file.Write(expected.data() + at, n, at);
                                at += n;
                              }
                              file.Write(expected.data(), 16, 0);  // the header, last
                              char back[32];
                              // The 32 bytes from 0 span the header written last and the first
                              // small writes, so the read must see both.
                              EXPECT_EQ(file.Read(back, 32, 0), 32u);
                              EXPECT_EQ(std::string(back, 32), std::string(expected.data(), 32));
                              // The remaining bytes, a little over 2 MiB, in one call at the
                              // offset where the loop stopped.
                              file.Write(expected.data() + at, expected.size() - at, at);
                              EXPECT_EQ(file.Size(), expected.size());
                              EXPECT_EQ(file.FailedWriteReason(), "");
                              return Result<>();
                            })
                .reason(),
            "");
  EXPECT_EQ(Contents(target), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(Files(), std::vector<std::string>{"out.bin"});
}

TEST_F(AtomicFile, AFailedWriteTheWriterPassesOverStillFails) {
  const std::string target = Path("out.bin");
  Save(target, "the good file");
  const std::vector<char> block(1 << 20, 'z');
  std::string e;
  {
    // While the limit object lives, files may not grow past 100000 bytes, so the 1 MiB blocks fail
    // with EFBIG.
    testing::FileSizeLimit limit(100000);
    // The writer ignores the failures and returns success; WriteAtomically still reports the
    // failed write's reason and keeps the old file.
    e = WriteAtomically(target, [&](TempFile& file) -> Result<> {
          for (int i = 0; i < 4; ++i)
            file.Write(block.data(), block.size(), std::uint64_t(i) << 20);
          EXPECT_EQ(file.FailedWriteReason(), std::strerror(EFBIG));
          return Result<>();  // as writers that do not check do
        }).reason();
  }
  EXPECT_EQ(e, "cannot write '" + target + "': " + std::strerror(EFBIG));
  EXPECT_EQ(Contents(target), "the good file");
  // Only the target is left: the failed write's temporary is gone.
  EXPECT_EQ(Files(), std::vector<std::string>{"out.bin"});

  // A writer by name that made no file.
  EXPECT_EQ(WriteAtomically(target, [](const std::string&) { return Result<>(); }).reason(),
            "cannot write '" + target + "': the writer made no file");
  // A writer by name that creates nothing fails too, and the good file again stays as it was.
  EXPECT_EQ(Contents(target), "the good file");
}

TEST_F(AtomicFile, AReplacedFileKeepsItsPermissions) {
  // Owner-only, group-writable and read-only modes; each replacement must carry the old bits over,
  // even the 0444 of a file that could not be written in place.
  const mode_t modes[] = {0600, 0664, 0444};
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    const std::string target = Path("frame.bin");
    Save(target, "the old frame");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_EQ(WriteAtomically(target,
                              [](TempFile& file) -> Result<> {
                                file.Write("the new frame", 13, 0);
                                return Result<>();
                              })
                  .reason(),
              "");
    EXPECT_EQ(Contents(target), "the new frame");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Only the permission bits are compared, not the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, mode);
    fs::remove(target);
  }
}

// Installed as the SIGUSR1 handler, so RemovePendingTempFiles runs from inside a signal handler.
void RemoveOnSignal(int) { RemovePendingTempFiles(); }

TEST_F(AtomicFile, ASignalHandlerCanRemoveTheTemporaryFilesOfWritesInProgress) {
  // Zero-initialised, so sa_mask is empty and sa_flags 0; the previous action goes into saved and
  // is put back after the writes.
  struct sigaction handler {
  }, saved{};
  handler.sa_handler = RemoveOnSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &saved), 0);

  const std::string done = Path("done.bin"), target = Path("out.bin");
  // A write that finishes first: its file is no longer pending, so the handler must leave done.bin
  // alone.
  ASSERT_EQ(WriteAtomically(done,
                            [](TempFile& file) {
                              file.Write("done", 4, 0);
                              return Result<>();
                            })
                .reason(),
            "");
  Save(target, "the good file");
  std::string seen;
  // Two writes in progress at once, one nested in the other: a checked write to out.bin and,
  // inside it, a write by name to other.bin.
  const std::string e =
      WriteAtomically(target, [&](TempFile& file) -> Result<> {
        file.Write("half", 4, 0);
        // A write by name in progress at the same time.
        EXPECT_EQ(WriteAtomically(Path("other.bin"),
                                  [&](const std::string& temp) -> Result<> {
                                    Save(temp, "other");
                                    seen = fs::path(temp).filename().string();
                                    EXPECT_EQ(Files().size(),
                                              4u);  // both files and both temporaries
                                    ::raise(SIGUSR1);
                                    // In this single thread raise runs the handler before it
                                    // returns, so the by-name temporary is already gone.
                                    EXPECT_FALSE(fs::exists(temp));
                                    // Both writers refuse, so neither replaces its target, and
                                    // each WriteAtomically hands the writer's reason back
                                    // unchanged.
                                    return Refusal{"interrupted"};
                                  })
                      .reason(),
                  "interrupted");
        // The handler removed the outer write's temporary as well, though the TempFile still holds
        // it open.
        EXPECT_FALSE(fs::exists(file.path()));
        return Refusal{"interrupted"};
      }).reason();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(e, "interrupted");
  EXPECT_NE(seen, "");
  // Neither temporary is left, and other.bin was never made.
  EXPECT_EQ(Files(), (std::vector<std::string>{"done.bin", "out.bin"}));
  EXPECT_EQ(Contents(done), "done");  // finished writes are not pending
  EXPECT_EQ(Contents(target), "the good file");
}

// The random part of temporary names counted up from 1 again, as two tasks
// that share a process id once counted theirs.
std::atomic<std::uint64_t> g_next_name{1};
// Hands out 1, 2, 3, ... in turn; tests reset g_next_name to 1 to replay the same sequence of
// names.
std::uint64_t CountedNames() { return g_next_name.fetch_add(1); }

class CountedTempNames {
 public:
  // Restarts the count and makes temporary names draw their random part from CountedNames; the
  // destructor passes nullptr to restore the normal source, and since the object cannot be copied
  // it is restored once.
  CountedTempNames() {
    g_next_name = 1;
    SetTempNameSourceForTesting(&CountedNames);
  }
  ~CountedTempNames() { SetTempNameSourceForTesting(nullptr); }
  CountedTempNames(const CountedTempNames&) = delete;
  CountedTempNames& operator=(const CountedTempNames&) = delete;
};

// A forked child that runs `body` and exits with its result, and the pipe on
// which it tells the parent that it got where the test wants it.
struct Child {
  // Stays -1 only if Fork is not used; in the child Fork never returns.
  pid_t pid = -1;
  int ready = -1;  // the parent's end
};

// The child closes the pipe's read end, runs body with the write end and leaves through _exit with
// body's result, so no destructors or atexit handlers of its copy of the parent run; the parent
// closes the write end and keeps the read end.
Child Fork(const std::function<int(int ready)>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(body(fds[1]));
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// One byte on the pipe; Ready consumes it.
void Tell(int ready) { EXPECT_EQ(::write(ready, "!", 1), 1); }

// Whether the child said it is ready within ten seconds.
bool Ready(const Child& child) {
  // Waits up to 10000 ms; a timeout, a poll error, or a pipe closed with no byte in it (read gives
  // 0) all give false.
  pollfd p{child.ready, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 10000) == 1 && ::read(child.ready, &c, 1) == 1;
}

// The child's exit code; -1 when a signal ended it.
int Reap(const Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.ready);
  // A child ended by Kill's SIGKILL gives -1; the read end is closed either way, so each Child is
  // reaped once.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGKILL cannot be caught, so the child leaves whatever its write had made, as a crashed writer
// would.
void Kill(const Child& child) {
  ::kill(child.pid, SIGKILL);
  Reap(child);
}

// Temporary names begin with '.', so this picks the temporaries out of a listing.
std::vector<std::string> Hidden(const std::vector<std::string>& names) {
  std::vector<std::string> hidden;
  for (const std::string& name : names)
    if (name[0] == '.') hidden.push_back(name);
  return hidden;
}

TEST_F(AtomicFile, NamesMadeInForkedProcessesNeverMeet) {
  // Whatever makes the names must not be state that a fork copies.
  constexpr int kChildren = 4, kNames = 2000;
  // 4 children make 2000 names each beside the same target and write them to their own files; 8000
  // distinct names must come back, which a generator seeded before the fork and copied into each
  // child would not give.
  std::vector<Child> children;
  for (int c = 0; c < kChildren; ++c)
    children.push_back(Fork([&, c](int) {
      std::ofstream out(Path("names-" + std::to_string(c)));
      for (int i = 0; i < kNames; ++i) out << TempPathBeside(Path("f.exr")) << "\n";
      // A failed stream gives exit code 1, which the check on Reap reports.
      return out ? 0 : 1;
    }));
  std::set<std::string> names;
  for (int c = 0; c < kChildren; ++c) {
    // Each child is reaped before its file is read, so the file is complete.
    ASSERT_EQ(Reap(children[c]), 0);
    std::ifstream in(Path("names-" + std::to_string(c)));
    for (std::string name; std::getline(in, name);) names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size_t(kChildren * kNames));
}

TEST_F(AtomicFile, AFileThatHasTheNextTemporaryNameIsNeverOpened) {
  struct Case {
    const char* writer;
    std::function<Result<>(const std::string&)> write;
  };
  const Case cases[] = {
      {"checked writes",
       [](const std::string& target) {
         return WriteAtomically(target, [](TempFile& file) {
           file.Write("new", 3, 0);
           return Result<>();
         });
       }},
      {"by name",
       [](const std::string& target) {
         return WriteAtomically(target, [](const std::string& temp) {
           std::ofstream(temp, std::ios::binary | std::ios::trunc) << "new";
           return Result<>();
         });
       }},
      {"a trial",
       [](const std::string& target) {
         return WithTempFileBeside(target, [](const std::string& temp) {
           std::ofstream(temp, std::ios::binary | std::ios::trunc) << "trial";
           return Result<>();
         });
       }},
  };
  // The random part counts from 1 for the whole loop and is restored when counted goes out of
  // scope.
  const CountedTempNames counted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    const std::string target = Path("frame.exr");
    // Rewinding to 1 makes this TempPathBeside and the writer's first try produce the same name,
    // which another task's file then holds.
    g_next_name = 1;
    const std::string taken = TempPathBeside(target);
    Save(taken, "another task's frame");
    g_next_name = 1;
    // The writer must pass over the taken name and still succeed, leaving the taken file's
    // contents as they were.
    EXPECT_EQ(c.write(target).reason(), "");
    EXPECT_EQ(Contents(taken), "another task's frame");
    fs::remove(taken);
    fs::remove(target);
    // With the taken file and the target removed the folder is empty, so no case left a temporary.
    EXPECT_EQ(Files(), std::vector<std::string>{});
  }
}

TEST_F(AtomicFile, WritersThatPickTheSameNamesInTurnEachWriteTheirOwnFile) {
  // Two tasks of one shared folder, each once PID 1 in its container, try the
  // same temporary names in the same order at the same time.
  constexpr int kFrames = 30;
  // Two sizes, 200000 and 150000 bytes, so a frame mixing the two tasks' writes would equal
  // neither.
  const std::string bytes[] = {std::string(200000, 'a'), std::string(150000, 'b')};
  // Both children block on this pipe until the parent writes two bytes, one for each, so they
  // start together.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<Child> tasks;
  for (const std::string& mine : bytes)
    tasks.push_back(Fork([&](int) {
      // Each child counts from 1 on its own, so both try the same temporary names in the same
      // order.
      const CountedTempNames counted;
      char go;
      if (::read(start[0], &go, 1) != 1) return 2;
      int wrong = 0;
      for (int f = 0; f < kFrames; ++f) {
        const std::string e =
            WriteAtomically(Path("f." + std::to_string(f) + ".sgi"), [&](const std::string& temp) {
              std::ofstream(temp, std::ios::binary | std::ios::trunc) << mine;
              // The pause widens the time between writing and checking, in which the other task
              // may pick the same name.
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              // A temporary shared with the other task would read back the other's bytes or a mix
              // of both.
              if (Contents(temp) != mine)
                return Result<>(Refusal{"the file written does not read back"});
              return Result<>();
            }).reason();
        wrong += !e.empty();
      }
      // The exit code is the count of failed frames, 0 for a clean run.
      return wrong;
    }));
  ASSERT_EQ(::write(start[1], "!!", 2), 2);
  ::close(start[0]);
  ::close(start[1]);
  for (const Child& task : tasks) EXPECT_EQ(Reap(task), 0);
  for (int f = 0; f < kFrames; ++f) {
    const std::string frame = Contents(Path("f." + std::to_string(f) + ".sgi"));
    EXPECT_TRUE(frame == bytes[0] || frame == bytes[1]) << "frame " << f;
  }
  // No temporary of either task is left.
  EXPECT_EQ(Hidden(Files()), std::vector<std::string>{});
}

TEST_F(AtomicFile, AWriteHoldsTheLockOnItsTemporaryFileUntilItIsGone) {
  const std::string target = Path("frame.exr");
  // From this process too a clearing run cannot take the lock: the lock
  // belongs to the writer's open file, not to the process. Neither can one
  // that may only read the file (another user's): its read lock conflicts.
  const auto lockedByWriter = [&](const std::string& temp) {
    // A clearing run over the target finds the temporary locked and removes nothing.
    EXPECT_EQ(RemoveAbandonedTempFiles({target}), 0u);
    EXPECT_TRUE(fs::exists(temp));
    bool locked = true;
    // Tries a write lock through a read-write open and a read lock through a read-only open; the
    // zeroed flock covers the whole file, and F_OFD_SETLK does not wait, so each try must fail
    // with EAGAIN for the file to count as locked.
    for (const auto& [mode, type] : {std::pair{O_RDWR, F_WRLCK}, std::pair{O_RDONLY, F_RDLCK}}) {
      const int fd = ::open(temp.c_str(), mode | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = short(type);
      locked = locked && fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno == EAGAIN;
      if (fd >= 0) ::close(fd);
    }
    return locked;
  };
  EXPECT_EQ(WriteAtomically(target,
                            [&](TempFile& file) {
                              file.Write("new", 3, 0);
                              EXPECT_TRUE(lockedByWriter(file.path()));
                              return Result<>();
                            })
                .reason(),
            "");
  // A writer by name opens and closes the file itself: the lock stays.
  EXPECT_EQ(WriteAtomically(target,
                            [&](const std::string& temp) {
                              std::ofstream(temp, std::ios::binary | std::ios::trunc) << "new";
                              EXPECT_TRUE(lockedByWriter(temp));
                              return Result<>();
                            })
                .reason(),
            "");
  // Both temporaries are gone once their writes finished.
  EXPECT_EQ(Files(), std::vector<std::string>{"frame.exr"});
}

TEST_F(AtomicFile, WhatAKilledWriterLeftIsRemovedByTheNextRunOfItsNames) {
  // A short name, a 249-byte name whose temporary must be shortened, and a name with no extension.
  const std::string names[] = {"f.0001.exr", std::string(240, 'l') + ".0001.exr", "noext"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 12));
    // Each writer stops inside its write after writing to the temporary, reports ready, and waits
    // in pause until SIGKILL ends it, leaving the temporary behind.
    const Child writer = Fork([&](int ready) {
      static_cast<void>(WriteAtomically(Path(name), [&](TempFile& file) {
        file.Write("half", 4, 0);
        Tell(ready);
        ::pause();
        return Result<>();
      }));
      return 0;
    });
    ASSERT_TRUE(Ready(writer));
    Kill(writer);
  }
  // One temporary per killed writer.
  ASSERT_EQ(Hidden(Files()).size(), std::size(names));

  // A writer still at work, a dead writer's file of another name, and names
  // that merely look like temporary ones.
  const Child live = Fork([&](int ready) {
    static_cast<void>(WriteAtomically(Path("f.0002.exr"), [&](const std::string&) {
      Tell(ready);
      ::pause();
      return Result<>();
    }));
    return 0;
  });
  ASSERT_TRUE(Ready(live));
  // A temporary beside g.0001.exr, which is not among the outputs asked for below.
  Save(TempPathBeside(Path("g.0001.exr")), "another shot's");
  // Look-alikes: the first has 4 hex digits and the second uppercase ones, where temporary names
  // have 16 lowercase.
  Save(Path(".f.0001.tmp-0123.exr"), "not a temporary name");
  Save(Path(".f.0001.tmp-0123456789ABCDEF.exr"), "not a temporary name");
  // 7 hidden files: the 3 dead writers', the live writer's, the one beside g.0001.exr and the 2
  // look-alikes.
  const std::vector<std::string> before = Hidden(Files());

  std::vector<std::string> outputs;
  for (const std::string& name : names) outputs.push_back(Path(name));
  for (const char* name : {"f.0002.exr", "f.0003.exr", "g.0002.exr"}) outputs.push_back(Path(name));
  // Only the 3 dead writers' temporaries go: the live one is locked, g.0001.exr is not asked for
  // and the look-alikes do not match, leaving 7 - 3 = 4.
  EXPECT_EQ(RemoveAbandonedTempFiles(outputs), std::size(names));
  EXPECT_EQ(Hidden(Files()).size(), before.size() - std::size(names));
  // A second run finds nothing more to remove.
  EXPECT_EQ(RemoveAbandonedTempFiles(outputs), 0u);
  Kill(live);
  // The live writer is gone now: its file is left over as well.
  EXPECT_EQ(RemoveAbandonedTempFiles(outputs), 1u);
  // 4 - 1 = 3 remain: the temporary beside g.0001.exr and the two look-alikes.
  EXPECT_EQ(Hidden(Files()).size(), 3u);
}

TEST_F(AtomicFile, AFolderThatDidNotReachTheDiskFailsTheWrite) {
  struct Case {
    int error;
    std::string expected;
  };
  // Errors injected into the folder sync after the replacement: none, EIO, and EINVAL, which is
  // taken as a file system that cannot sync folders rather than a failure.
  const Case cases[] = {
      {0, ""},
      {EIO, "the file is in place, but its folder did not reach the disk (" +
                std::string(std::strerror(EIO)) + ")"},
      {EINVAL, ""},  // a file system without folder syncs
  };
  const std::string target = Path("frame.exr");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Save(target, "old");
    // Set for this write only and reset right after, so the next case and later tests sync
    // normally.
    FailFolderSyncsForTesting(c.error);
    const std::string e = WriteAtomically(target, [](TempFile& file) {
                            file.Write("new", 3, 0);
                            return Result<>();
                          }).reason();
    FailFolderSyncsForTesting(0);
    EXPECT_EQ(e, c.expected.empty() ? "" : "cannot write '" + target + "': " + c.expected);
    // Even when the sync fails, the new file is already in place.
    EXPECT_EQ(Contents(target), "new");
    EXPECT_EQ(Files(), std::vector<std::string>{"frame.exr"});
  }
}

}  // namespace
}  // namespace sorvanel::host
