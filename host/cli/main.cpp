#include <signal.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "cli.h"
#include "memory.h"
#include "process_threads.h"

namespace {

// The folder of the running executable, where the build puts the plug-in.
std::string ExecutableDir(const char* argv0) {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe = n > 0 ? std::string(path, size_t(n)) : std::string(argv0);
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  // A queue's file size limit fails the write (EFBIG) as a full disk does,
  // instead of ending the run before it reports anything.
  ::signal(SIGXFSZ, SIG_IGN);
  // A closed standard output (a pipe into `head`) fails the report's writes
  // instead of ending the run: the frames are its product, not the lines.
  ::signal(SIGPIPE, SIG_IGN);
  sorvanel::cli::KeepLargeBlocksOnTheHeap();
  sorvanel::cli::FitThreadsToTheSystem();
  std::vector<std::string> args(argv + 1, argv + argc);
  return sorvanel::cli::Run(args, ExecutableDir(argv[0]));
}
