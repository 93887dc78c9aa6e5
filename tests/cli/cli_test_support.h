#pragma once

// effect-host run as a program in a fresh folder per test: its exit code and
// what it printed, files in that folder, and a started run that a test can
// watch and send signals to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "image_io.h"

namespace cli_test {

namespace fs = std::filesystem;

struct Result {
  int code = -1;  // the exit code; -1 when a signal ended the program
  std::string out, err;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline int Lines(const std::string& text) {
  return int(std::count(text.begin(), text.end(), '\n'));
}

inline Result Finished(int status, const fs::path& out, const fs::path& err) {
  Result r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(SORVANEL_PLUGIN_PATH)) GTEST_SKIP() << "no " << SORVANEL_PLUGIN_PATH;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() /
           ("effect-host-render-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // Runs `effect-host render ARGS` in the test's folder.
  Result Run(const std::string& args) { return RunCommand("render " + args); }

  // Runs `effect-host COMMAND_AND_ARGS` in the test's folder, after the
  // shell commands of `before` (a resource limit); standard output goes to
  // `stdoutTo` when one is named (a full device).
  Result RunCommand(const std::string& commandAndArgs, const std::string& before = "",
                    const std::string& stdoutTo = "") {
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    const std::string command =
        "cd '" + dir_.string() + "' && " + before + "'" + EFFECT_HOST_PATH + "' " + commandAndArgs +
        " >'" + (stdoutTo.empty() ? out.string() : stdoutTo) + "' 2>'" + err.string() + "'";
    return Finished(std::system(command.c_str()), out, err);
  }

  // A single frame's --json object.
  nlohmann::json RunJson(const std::string& args) {
    const Result r = Run(args + " --json");
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    return r.code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
  }

  // `effect-host render ARGS...` started in the test's folder, standard
  // output and error to files; Wait collects them. A `fileSizeLimit` limits
  // its files to that many bytes, as a render farm's queue does.
  struct Started {
    pid_t pid = -1;
    fs::path out, err;
  };
  Started Start(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY) {
    Started s{-1, dir_ / "stdout.txt", dir_ / "stderr.txt"};
    std::vector<std::string> argv = {EFFECT_HOST_PATH, "render"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const std::string dir = dir_.string(), out = s.out.string(), err = s.err.string();
    s.pid = ::fork();
    if (s.pid == 0) {  // only calls that are safe between fork and exec
      // Signals ignored by whoever runs the tests would stay ignored in the child.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
      ::signal(SIGXFSZ, SIG_DFL);
      const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 ||
          ::chdir(dir.c_str()) != 0 ||
          (fileSizeLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &limit) != 0))
        ::_exit(127);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    return s;
  }
  Result Wait(const Started& s) {
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    return Finished(status, s.out, s.err);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }
  std::string Bytes(const std::string& name) const { return ReadFile(Path(name)); }

  // Names in the test's folder that start with a dot: the writer's temporary files.
  std::vector<std::string> HiddenFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name[0] == '.') names.push_back(name);
    }
    return names;
  }

  // The hidden files a writer holds its lock on: a write in progress, not the
  // file the output check makes and removes before the render.
  std::vector<std::string> WritesInProgress() const {
    std::vector<std::string> names;
    for (const std::string& name : HiddenFiles()) {
      const int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) names.push_back(name);
      ::close(fd);
    }
    return names;
  }

  // Reads a file the CLI wrote, at the depth it holds.
  sorvanel::host::World Read(const std::string& name, sorvanel::host::ImageFileInfo* info) {
    sorvanel::host::World w;
    const std::string error = sorvanel::host::ReadImage(Path(name).string(), 0, &w, info).reason();
    EXPECT_EQ(error, "") << name;
    return w;
  }

  // A file's pixels as they are stored, row after row: what two renders are
  // compared by, as headers carry the time of writing (and the SGI writer's
  // whatever was in its memory).
  std::string Pixels(const std::string& name) {
    sorvanel::host::ImageFileInfo info;
    const sorvanel::host::World w = Read(name, &info);
    std::string bytes;
    const size_t row = size_t(w.width()) * sorvanel::host::BytesPerPixel(w.format());
    for (A_long y = 0; y < w.height(); ++y)
      bytes.append(static_cast<const char*>(w.def().data) + size_t(y) * size_t(w.def().rowbytes),
                   row);
    return bytes;
  }

  fs::path dir_;
};

}  // namespace cli_test
