// Failed writes in every image format OpenImageIO writes here: under a file
// size limit (any user), and on a real full file system (a small tmpfs, when
// the test may mount one). Each must be an error line that leaves the file
// already there as it was, no temporary file, and nothing else printed.

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image_io.h"
#include "temp_folder.h"

namespace sorvanel::host {
namespace {

namespace fs = std::filesystem;

// One extension for each format OpenImageIO writes to a file here.
const char* const kExtensions[] = {"png", "bmp", "tga",  "gif",  "jpg", "exr", "tif",
                                   "hdr", "dpx", "webp", "ppm",  "sgi", "ico", "fits",
                                   "iff", "jp2", "heic", "avif", "rla"};

World Noise(A_long width, A_long height, unsigned seed) {
  World w(width, height, PF_PixelFormat_ARGB32);
  std::mt19937 rng(seed);
  for (A_long y = 0; y < height; ++y)
    for (A_long x = 0; x < width; ++x)
      w.At<PF_Pixel>(x, y) = {A_u_char(rng()), A_u_char(rng()), A_u_char(rng()), A_u_char(rng())};
  return w;
}

class WriteFailure : public testing::TempFolder, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    TempFolder::TearDown();
  }
  // Writers that take a proxy fail with the system's own reason.
  static bool ThroughProxy(const std::string& path) {
    auto out = OIIO::ImageOutput::create(path);
    return out && out->supports("ioproxy");
  }
  // Runs `write`, which must fail to replace the file at `path` (holding
  // `good`), and checks the failure: one line, the file as it was, the folder
  // holding exactly `files`, nothing printed. Returns the error line.
  std::string ExpectFailedWrite(const std::string& path, const std::string& good,
                                const std::function<std::string()>& write,
                                const std::vector<std::string>& files) {
    std::string e, printed;
    {
      testing::StderrCapture capture;
      e = write();
      printed = capture.Text();
    }
    EXPECT_EQ(e.rfind("cannot write '" + path + "': ", 0), 0u) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    EXPECT_TRUE(Contents(path) == good) << "the file there before was changed";
    EXPECT_EQ(Files(fs::path(path).parent_path()), files);
    EXPECT_EQ(printed, "");
    return e;
  }

  std::string mounted_;
};

TEST_P(WriteFailure, AFileSizeLimitIsAnErrorAndTheFileThereStays) {
  const std::string path = Path(std::string("out.") + GetParam());
  const World small = Noise(64, 64, 1), large = Noise(128, 128, 2);
  ASSERT_EQ(WriteImage(path, small.def()).reason(), "");
  const std::string good = Contents(path);

  const std::string e = ExpectFailedWrite(path, good,
                                          [&] {
                                            testing::FileSizeLimit limit(4096);
                                            return WriteImage(path, large.def()).reason();
                                          },
                                          {fs::path(path).filename().string()});
  if (ThroughProxy(path)) {
    EXPECT_EQ(e, "cannot write '" + path + "': " + std::strerror(EFBIG));
  }

  // With room again the same write goes through.
  ASSERT_EQ(WriteImage(path, large.def()).reason(), "");
  EXPECT_FALSE(Contents(path) == good);
}

TEST_P(WriteFailure, AFullFileSystemIsAnErrorAndTheFileThereStays) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root; the file size limit test covers the "
                    "same fault without it";
  const fs::path disk = dir_ / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "); the file size limit test covers the same fault";
  mounted_ = disk.string();

  const std::string path = (disk / (std::string("out.") + GetParam())).string();
  const World small = Noise(64, 64, 1), large = Noise(128, 128, 2);
  ASSERT_EQ(WriteImage(path, small.def()).reason(), "");
  const std::string good = Contents(path);

  // Fill the disk, then free 8 KB so the write gets under way before it fails.
  const std::string filler = (disk / "filler").string();
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<char> chunk(4096, 'x');
  off_t size = 0;
  for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) size += n;
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, size - 8192)), 0);
  ::close(fd);

  const std::string e =
      ExpectFailedWrite(path, good, [&] { return WriteImage(path, large.def()).reason(); },
                        {"filler", fs::path(path).filename().string()});
  if (ThroughProxy(path)) {
    EXPECT_EQ(e, "cannot write '" + path + "': " + std::strerror(ENOSPC));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, WriteFailure, ::testing::ValuesIn(kExtensions),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace sorvanel::host
