// effect-host render as a render farm's task runs it: under the queue's file
// size limit, killed mid-write and run again (by another user too, in a
// shared folder), and beside another task that has the same process id
// writing the same folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "cli_test_support.h"
#include "image_io.h"

namespace {

using json = nlohmann::json;
using namespace cli_test;

class Farm : public Render {
 protected:
  // `effect-host render ARGS` in the test's folder with its files limited to
  // `bytes`.
  Result RunLimited(const std::vector<std::string>& args, rlim_t bytes) {
    return Wait(Start(args, bytes));
  }

  // Whether `user` may run effect-host and write in the test's folder.
  bool OpenTo(const User& user) const {
    const std::string folder = dir_.string();
    const pid_t pid = ::fork();
    if (pid == 0)
      ::_exit(BecomeUser(user) && ::access(EFFECT_HOST_PATH, X_OK) == 0 &&
                      ::access(SORVANEL_PLUGIN_PATH, R_OK) == 0 &&
                      ::access(folder.c_str(), W_OK | X_OK) == 0
                  ? 0
                  : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  // Renders `output` (run as `user` when one is given) and kills the run
  // with SIGKILL while it writes the file; the hidden files it left. A 1080p
  // 16-bit PNG takes a while to encode; the kill falls in it.
  std::vector<std::string> KilledWhileWriting(const std::string& output,
                                              const User* user = nullptr) {
    std::vector<std::string> left;
    for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
      const Started run =
          Start({"--width", "1920", "--height", "1080", "-o", output}, RLIM_INFINITY, user);
      std::vector<std::string> seen;
      auto seenSince = std::chrono::steady_clock::now();
      const auto deadline = seenSince + std::chrono::minutes(5);
      for (int status = 0; ::waitpid(run.pid, &status, WNOHANG) == 0;) {
        const std::vector<std::string> hidden = HiddenFiles();
        const auto now = std::chrono::steady_clock::now();
        if (hidden.empty() || hidden != seen) {
          seen = hidden;
          seenSince = now;
        }
        // The output check's file comes and goes at once; the write's stays.
        if ((!hidden.empty() && now - seenSince > std::chrono::milliseconds(5)) || now > deadline) {
          ::kill(run.pid, SIGKILL);
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      Wait(run);
      left = HiddenFiles();
      if (left.empty()) fs::remove(Path(output));
    }
    return left;
  }
};

TEST_F(Farm, AFileSizeLimitFailsTheWriteWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* old;     // the output there before
    std::string reason;  // in the line
  };
  const std::string tooLarge = std::strerror(EFBIG);
  const Case cases[] = {
      {{"--width", "512", "--height", "512", "-o", "out.exr"}, "out.exr", tooLarge},
      // Written by name, by a writer that does not report it: found when read back.
      {{"--width", "512", "--height", "512", "-o", "out.sgi"}, "out.sgi", "read back"},
      {{"--width", "512", "--height", "512", "-o", "seq.####.exr", "--frames", "1-2", "--json"},
       "seq.0001.exr",
       tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old);
    WriteFile(Path(c.old), "the old frame");
    const Result r = RunLimited(c.args, 16384);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(Bytes(c.old), "the old frame");
    EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
    if (c.args.back() == "--json") {
      ASSERT_FALSE(r.out.empty());
      const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
      const json summary = json::parse(last);
      EXPECT_EQ(summary["type"], "summary") << last;
      EXPECT_EQ(summary["exitCode"], 1) << last;
    }
    fs::remove(Path(c.old));
  }
}

// A write lock on `path` held by this process for as long as the result
// lives: a writer still at work, as far as any other process can tell.
struct Held {
  explicit Held(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  }
  ~Held() { ::close(fd); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  int fd;
};

TEST_F(Farm, WhatAKilledRunLeftIsClearedByTheNextRunOfItsOutputs) {
  ASSERT_EQ(KilledWhileWriting("big.png").size(), 1u)
      << "no run was killed while its file was written";

  // Beside it: a live writer's file of the same output, another output's
  // file that no one holds, and frames of a sequence whose every output
  // exists (with --skip-existing nothing renders, and what was left goes).
  const std::string live = sorvanel::host::TempPathBeside(Path("big.png").string());
  const Held writer(live);
  const std::string other = sorvanel::host::TempPathBeside(Path("other.png").string());
  WriteFile(other, "another shot's");
  for (int f = 1; f <= 3; ++f) {
    const std::string frame = Path("seq.000" + std::to_string(f) + ".png").string();
    WriteFile(frame, "a finished frame");
    WriteFile(sorvanel::host::TempPathBeside(frame), "a killed frame's");
  }
  const Result skipped = Run("--width 64 --height 36 -o seq.####.png --frames 1-3 --skip-existing");
  EXPECT_EQ(skipped.code, 0) << skipped.err;
  EXPECT_EQ(HiddenFiles().size(), 3u);

  const Result r = Run("--width 64 --height 36 -o big.png");
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> expected = {fs::path(live).filename().string(),
                                       fs::path(other).filename().string()};
  std::vector<std::string> hidden = HiddenFiles();
  std::sort(expected.begin(), expected.end());
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(hidden, expected);
}

// A file made at `path` by a child run as `user`, as a writer killed after
// it wrote some of it leaves it, or `held` as a live writer holds it: locked
// until the result goes.
struct MadeAs {
  MadeAs(const User& user, const std::string& path, bool held) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const char* name = path.c_str();
    pid = ::fork();
    if (pid == 0) {  // only calls that are safe after a fork
      ::close(ready[0]);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      const int fd = BecomeUser(user) ? ::open(name, O_RDWR | O_CREAT | O_EXCL, 0666) : -1;
      if (fd < 0 || ::write(fd, "half", 4) != 4 || (held && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ||
          ::write(ready[1], "!", 1) != 1)
        ::_exit(1);
      if (held) ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    made = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~MadeAs() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  MadeAs(const MadeAs&) = delete;
  MadeAs& operator=(const MadeAs&) = delete;
  pid_t pid = -1;
  bool made = false;
};

// Two users' tasks render into one shot folder, group-writable and setgid as
// farms set them up. A run removes what the other user's killed tasks left
// wherever the folder lets it, files it may not write too; never a live
// writer's, whoever it is.
TEST_F(Farm, AnotherUsersKilledTaskIsClearedFromASharedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as two other users needs root";
  constexpr gid_t kShot = 40000;
  const User a{40001, 40001, kShot, 002}, b{40002, 40002, kShot, 002};
  const User aReadOnly{a.uid, a.gid, kShot, 022}, aPrivate{a.uid, a.gid, kShot, 077};
  ASSERT_EQ(::chown(dir_.c_str(), 0, kShot), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 02775), 0);
  if (!OpenTo(a) || !OpenTo(b))
    GTEST_SKIP() << "the test's folder or " << EFFECT_HOST_PATH << " is closed to other users";

  // A's task killed while it wrote, under a umask that leaves B only reading
  // the file: B cannot take a write lock on it.
  const std::vector<std::string> killed = KilledWhileWriting("big.0001.png", &aReadOnly);
  ASSERT_EQ(killed.size(), 1u) << "no run was killed while its file was written";
  struct stat left {};
  ASSERT_EQ(::stat(Path(killed[0]).c_str(), &left), 0);
  EXPECT_EQ(left.st_mode & 0777, 0644u);
  EXPECT_EQ(left.st_gid, kShot);
  WriteFile(Path("big.0001.png"), "A's frame");
  ASSERT_EQ(::chown(Path("big.0001.png").c_str(), a.uid, kShot), 0);

  struct Case {
    const User& user;
    bool held;
    bool stays;
  };
  const Case cases[] = {
      {a, false, false},        // killed
      {aPrivate, false, true},  // killed, and B may not even read it
      {a, true, true},          // live
      {aReadOnly, true, true},  // live, and B may only read it
      {b, true, true},          // B's own live task
  };
  const auto skipAsB = [&] {
    const Result r = Wait(Start({"--width", "64", "--height", "36", "-o", "big.####.png",
                                 "--frames", "1", "--skip-existing"},
                                RLIM_INFINITY, &b));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Bytes("big.0001.png"), "A's frame");
    std::vector<std::string> hidden = HiddenFiles();
    std::sort(hidden.begin(), hidden.end());
    return hidden;
  };
  const auto nameOf = [](const std::string& path) { return fs::path(path).filename().string(); };
  std::string unreadable;
  {
    std::vector<std::unique_ptr<MadeAs>> writers;
    std::vector<std::string> stay;
    for (const Case& c : cases) {
      const std::string path = sorvanel::host::TempPathBeside(Path("big.0001.png").string());
      writers.push_back(std::make_unique<MadeAs>(c.user, path, c.held));
      ASSERT_TRUE(writers.back()->made) << path;
      if (c.stays) stay.push_back(nameOf(path));
      if (c.stays && !c.held) unreadable = nameOf(path);
    }
    // And a live write of this process, root's.
    const std::string rootPath = sorvanel::host::TempPathBeside(Path("big.0001.png").string());
    const Held root(rootPath);
    stay.push_back(nameOf(rootPath));
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(skipAsB(), stay);
  }
  // The live writers are gone now: their files are left over as well.
  EXPECT_EQ(skipAsB(), std::vector<std::string>{unreadable});
}

// Tasks in containers often all run as PID 1; two such tasks write frames
// of one pattern into one folder with different settings. Every frame on
// disk is one task's own render of it.
TEST_F(Farm, TwoTasksWithTheSameProcessIdEachWriteTheirOwnFrames) {
  if (::geteuid() != 0 || std::system("unshare --pid --fork true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare --pid needs root";
  const std::string looks[] = {"--set Radius=20", "--set Radius=150 --set Exposure=2"};
  const auto command = [&](int task, const std::string& folder) {
    return std::string("unshare --pid --fork '") + EFFECT_HOST_PATH +
           "' render --width 96 --height 54 -o " + folder + "/g.####.sgi --frames 1-40 " +
           looks[task] + " >" + folder + "-" + std::to_string(task) + ".txt 2>&1";
  };
  for (const char* folder : {"own-0", "own-1", "shared"}) fs::create_directories(Path(folder));
  const std::string script = "cd '" + dir_.string() + "' && " + command(0, "own-0") + " && " +
                             command(1, "own-1") + " && { " + command(0, "shared") + " & a=$!; " +
                             command(1, "shared") + " & b=$!; wait $a; ra=$?; wait $b; rb=$?; " +
                             "[ $ra -eq 0 ] && [ $rb -eq 0 ]; }";
  EXPECT_EQ(std::system(script.c_str()), 0)
      << ReadFile(Path("shared-0.txt")) << ReadFile(Path("shared-1.txt"));
  for (int f = 1; f <= 40; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "g.%04d.sgi", f);
    const std::string frame = Pixels(std::string("shared/") + name);
    EXPECT_TRUE(frame == Pixels(std::string("own-0/") + name) ||
                frame == Pixels(std::string("own-1/") + name))
        << name;
  }
  EXPECT_NE(Pixels("own-0/g.0001.sgi"), Pixels("own-1/g.0001.sgi"));
  for (const auto& entry : fs::directory_iterator(Path("shared")))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

}  // namespace
