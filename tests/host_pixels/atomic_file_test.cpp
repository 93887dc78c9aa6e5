// Temporary files beside their targets: names that fit, checked writes, and
// removal of the temporary files of writes in progress.

#include "atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace sorvanel::host {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::TempFolder {};

bool WholeUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST_F(AtomicFile, TemporaryNamesFitBesideAnyNameTheFileSystemTakes) {
  std::string accented;
  while (accented.size() + 2 <= 251) accented += "\xC3\xA9";  // é
  struct Case {
    std::string name, ext;  // the extension the temporary name keeps
  };
  const Case cases[] = {
      {"a.png", ".png"},
      {std::string(251, 'a') + ".png", ".png"},
      {accented + ".exr", ".exr"},
      {std::string(255, 'b'), ""},
      {"c." + std::string(253, 'x'), ""},  // no room for the extension
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + "-byte name");
    const std::string temp = TempPathBeside(Path(c.name));
    const std::string name = fs::path(temp).filename().string();
    EXPECT_EQ(fs::path(temp).parent_path(), dir_);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name[0], '.');
    EXPECT_TRUE(WholeUtf8(name)) << name;
    EXPECT_EQ(name.substr(name.size() - c.ext.size()), c.ext);
    EXPECT_NE(name.find(".tmp-" + std::to_string(::getpid()) + "-"), std::string::npos);
    EXPECT_NE(TempPathBeside(Path(c.name)), temp);  // each call a fresh name

    const std::string target = Path(c.name);
    EXPECT_EQ(WriteAtomically(target,
                              [](TempFile& file) {
                                file.Write("new", 3, 0);
                                return std::string();
                              }),
              "");
    EXPECT_EQ(Contents(target), "new");
    fs::remove(target);
  }
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(AtomicFile, WritesAreGatheredSeekedAndReadBackAsWritten) {
  // Writers write a few bytes at a time, go back to fill in a header, read
  // what they wrote, and hand over large blocks.
  std::mt19937 rng(5);
  std::vector<char> expected(3 << 20);
  for (char& c : expected) c = char(rng());
  const std::string target = Path("out.bin");
  ASSERT_EQ(WriteAtomically(target,
                            [&](TempFile& file) -> std::string {
                              std::uint64_t at = 16;
                              for (std::size_t n = 1; at < (1 << 20); n = n % 700 + 1) {
                                file.Write(expected.data() + at, n, at);
                                at += n;
                              }
                              file.Write(expected.data(), 16, 0);  // the header, last
                              char back[32];
                              EXPECT_EQ(file.Read(back, 32, 0), 32u);
                              EXPECT_EQ(std::string(back, 32), std::string(expected.data(), 32));
                              file.Write(expected.data() + at, expected.size() - at, at);
                              EXPECT_EQ(file.Size(), expected.size());
                              EXPECT_EQ(file.Failure(), "");
                              return "";
                            }),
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
    testing::FileSizeLimit limit(100000);
    e = WriteAtomically(target, [&](TempFile& file) -> std::string {
      for (int i = 0; i < 4; ++i) file.Write(block.data(), block.size(), std::uint64_t(i) << 20);
      EXPECT_EQ(file.Failure(), std::strerror(EFBIG));
      return "";  // as writers that do not check do
    });
  }
  EXPECT_EQ(e, "cannot write '" + target + "': " + std::strerror(EFBIG));
  EXPECT_EQ(Contents(target), "the good file");
  EXPECT_EQ(Files(), std::vector<std::string>{"out.bin"});

  // A writer by name that made no file.
  EXPECT_EQ(WriteAtomically(target, [](const std::string&) { return std::string(); }),
            "cannot write '" + target + "': the writer made no file");
  EXPECT_EQ(Contents(target), "the good file");
}

TEST_F(AtomicFile, AReplacedFileKeepsItsPermissions) {
  const mode_t modes[] = {0600, 0664, 0444};
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    const std::string target = Path("frame.bin");
    Save(target, "the old frame");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_EQ(WriteAtomically(target,
                              [](TempFile& file) -> std::string {
                                file.Write("the new frame", 13, 0);
                                return "";
                              }),
              "");
    EXPECT_EQ(Contents(target), "the new frame");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    fs::remove(target);
  }
}

void RemoveOnSignal(int) { RemovePendingTempFiles(); }

TEST_F(AtomicFile, ASignalHandlerCanRemoveTheTemporaryFilesOfWritesInProgress) {
  struct sigaction handler {
  }, saved{};
  handler.sa_handler = RemoveOnSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &saved), 0);

  const std::string done = Path("done.bin"), target = Path("out.bin");
  ASSERT_EQ(WriteAtomically(done,
                            [](TempFile& file) {
                              file.Write("done", 4, 0);
                              return std::string();
                            }),
            "");
  Save(target, "the good file");
  std::string seen;
  const std::string e = WriteAtomically(target, [&](TempFile& file) -> std::string {
    file.Write("half", 4, 0);
    // A write by name in progress at the same time.
    EXPECT_EQ(WriteAtomically(Path("other.bin"),
                              [&](const std::string& temp) -> std::string {
                                Save(temp, "other");
                                seen = fs::path(temp).filename().string();
                                EXPECT_EQ(Files().size(), 4u);  // both files and both temporaries
                                ::raise(SIGUSR1);
                                EXPECT_FALSE(fs::exists(temp));
                                return "interrupted";
                              }),
              "interrupted");
    EXPECT_FALSE(fs::exists(file.path()));
    return "interrupted";
  });
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(e, "interrupted");
  EXPECT_NE(seen, "");
  EXPECT_EQ(Files(), (std::vector<std::string>{"done.bin", "out.bin"}));
  EXPECT_EQ(Contents(done), "done");  // finished writes are not pending
  EXPECT_EQ(Contents(target), "the good file");
}

}  // namespace
}  // namespace sorvanel::host
