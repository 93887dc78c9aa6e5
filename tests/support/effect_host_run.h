#pragma once

// effect-host run as a program in the test's folder: its exit code and what
// it printed, and a started run that a test can watch and send signals to.
// EFFECT_HOST_PATH names the program.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_folder.h"

namespace test_support {

struct Result {
  int code = -1;  // the exit code; -1 when a signal ended the program
  std::string out, err;
};

// The end of a child whose standard output and error went to files, which
// are read and removed.
inline Result Finished(int status, const fs::path& out, const fs::path& err) {
  Result r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Another user, for a child of a test that runs as root: a user and group of
// its own, a group shared with others, and its umask.
struct User {
  uid_t uid;
  gid_t gid;
  gid_t shared;
  mode_t umask;
};

// Makes the calling process `user`; only calls that are safe between fork
// and exec. False when refused.
inline bool BecomeUser(const User& user) {
  ::umask(user.umask);
  return ::setgroups(1, &user.shared) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

class EffectHostRun : public TestFolder {
 protected:
  // Runs `effect-host COMMAND_AND_ARGS` in the test's folder, after the
  // shell commands of `before` (a resource limit); standard output goes to
  // `stdoutTo` when one is named (a full device).
  Result RunCommand(const std::string& commandAndArgs, const std::string& before = "",
                    const std::string& stdoutTo = "") {
    const fs::path out = Path("stdout.txt"), err = Path("stderr.txt");
    const std::string command =
        "cd '" + dir_.string() + "' && " + before + "'" + EFFECT_HOST_PATH + "' " + commandAndArgs +
        " >'" + (stdoutTo.empty() ? out.string() : stdoutTo) + "' 2>'" + err.string() + "'";
    return Finished(std::system(command.c_str()), out, err);
  }

  // `effect-host ARGS...` started in the test's folder, standard output and
  // error to files (standard error to `errFd` when one is given: a
  // terminal); Wait collects them. A `fileSizeLimit` limits its files to
  // that many bytes, as a render farm's queue does; `user` runs it as
  // another user.
  struct Started {
    pid_t pid = -1;
    fs::path out, err;
  };
  Started StartCommand(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY,
                       int errFd = -1, const User* user = nullptr) {
    Started s{-1, Path("stdout.txt"), Path("stderr.txt")};
    std::vector<std::string> argv = {EFFECT_HOST_PATH};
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
      if (errFd < 0) errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 ||
          ::chdir(dir.c_str()) != 0 ||
          (fileSizeLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ||
          (user && !BecomeUser(*user)))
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

  std::string Bytes(const std::string& name) const { return ReadFile(Path(name)); }

  // Names in the test's folder that start with a dot: the writer's temporary files.
  std::vector<std::string> HiddenFiles() const {
    std::vector<std::string> names;
    for (const std::string& name : Files())
      if (name[0] == '.') names.push_back(name);
    return names;
  }

  // The hidden files a writer holds its lock on: a write in progress, not the
  // file the output check makes and removes before the render.
  std::vector<std::string> WritesInProgress() const {
    std::vector<std::string> names;
    for (const std::string& name : HiddenFiles()) {
      const int fd = ::open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) names.push_back(name);
      ::close(fd);
    }
    return names;
  }
};

}  // namespace test_support
