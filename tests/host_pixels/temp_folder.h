#pragma once

// The file tests' folder, with paths and contents as strings, what the
// process prints on stderr, and a limit on the size of the files it writes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "output_capture.h"
#include "test_folder.h"

namespace sorvanel::host::testing {

class TempFolder : public test_support::TestFolder {
 protected:
  std::string Path(const std::string& name) const { return TestFolder::Path(name).string(); }
  static std::string Contents(const std::string& path) { return test_support::ReadFile(path); }
  static void Save(const std::string& path, const std::string& bytes) {
    test_support::WriteFile(path, bytes);
  }
};

using test_support::StderrCapture;

// While it lives, no file of this process grows beyond `bytes`: such writes
// fail with EFBIG, as SIGXFSZ is ignored.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0) << std::strerror(errno);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

}  // namespace sorvanel::host::testing
