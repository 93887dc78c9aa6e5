// effect-host render as a render farm's task runs it: under the queue's file
// size limit, killed mid-write and run again, and beside another task that
// has the same process id writing the same folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  // A 1080p 16-bit PNG takes a while to encode; the kill falls in it.
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
    const Started run = Start({"--width", "1920", "--height", "1080", "-o", "big.png"});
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
    if (left.empty()) fs::remove(Path("big.png"));
  }
  ASSERT_EQ(left.size(), 1u) << "no run was killed while its file was written";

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
