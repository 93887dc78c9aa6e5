// What a reader or writer throws (std::bad_alloc under a queue's address-space
// limit, anything else) is the file's error line: the process goes on, the
// file already there stays, no temporary file is left and nothing is printed.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_io.h"
#include "image_io_testing.h"
#include "temp_folder.h"

namespace sorvanel::host {
namespace {

namespace fs = std::filesystem;

World Pattern(A_long width, A_long height) {
  World w(width, height, PF_PixelFormat_ARGB32);
  for (A_long y = 0; y < height; ++y)
    for (A_long x = 0; x < width; ++x)
      w.At<PF_Pixel>(x, y) = {255, A_u_char(x * 3), A_u_char(y * 5), A_u_char(x ^ y)};
  return w;
}

// What the libraries may throw, and the reason the line then gives.
const struct Thrown {
  const char* what;
  std::function<void()> raise;
  std::string reason;
} kThrown[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
    {"runtime_error",
     [] { throw std::runtime_error("  strip 7 has gone\nsecond line of the library's text"); },
     "strip 7 has gone"},
    {"not an exception", [] { throw 42; }, "the image library failed"},
};

class ImageIoThrow : public testing::TempFolder {
 protected:
  void TearDown() override {
    SetImageBandHookForTesting({});
    TempFolder::TearDown();
  }
  // Until cleared, every band of every read or write throws as `thrown` does.
  static void ThrowAtEveryBand(const Thrown& thrown) {
    SetImageBandHookForTesting([&thrown](const std::string&) { thrown.raise(); });
  }
};

// TIFF, OpenEXR and PNG are written through a proxy over the temporary file;
// SGI and HEIC by name. The TIFF and HEIF writers write again as they close.
TEST_F(ImageIoThrow, AWriterThatThrowsFailsTheWriteAndKeepsTheFileThere) {
  const World good = Pattern(64, 40), other = Pattern(80, 96);
  for (const char* ext : {"tif", "exr", "png", "sgi", "heic"})
    for (const Thrown& thrown : kThrown) {
      SCOPED_TRACE(std::string(ext) + ", " + thrown.what);
      const std::string path = Path(std::string("out.") + ext);
      ASSERT_EQ(WriteImage(path, good.def()).reason(), "");
      const std::string before = Contents(path);

      ThrowAtEveryBand(thrown);
      std::string e, printed;
      {
        testing::StderrCapture capture;
        e = WriteImage(path, other.def()).reason();
        printed = capture.Text();
      }
      SetImageBandHookForTesting({});
      EXPECT_EQ(e, "cannot write '" + path + "': " + thrown.reason);
      EXPECT_EQ(printed, "");
      EXPECT_TRUE(Contents(path) == before) << "the file there before was changed";
      EXPECT_EQ(Files(), std::vector<std::string>{fs::path(path).filename().string()});

      // The writer left nothing behind that a later write trips over.
      ASSERT_EQ(WriteImage(path, other.def()).reason(), "");
      World back;
      ASSERT_EQ(ReadImage(path, 8, &back).reason(), "");
      EXPECT_EQ(back.width(), 80);
      fs::remove(path);
    }
}

TEST_F(ImageIoThrow, AReaderThatThrowsFailsTheReadAndLeavesTheWorld) {
  const World good = Pattern(64, 40);
  for (const char* ext : {"tif", "png", "exr", "sgi"})
    for (const Thrown& thrown : kThrown) {
      SCOPED_TRACE(std::string(ext) + ", " + thrown.what);
      const std::string path = Path(std::string("in.") + ext);
      ASSERT_EQ(WriteImage(path, good.def()).reason(), "");
      World world(3, 2, PF_PixelFormat_ARGB32);
      world.At<PF_Pixel>(1, 1) = {1, 2, 3, 4};

      ThrowAtEveryBand(thrown);
      const std::string e = ReadImage(path, 0, &world).reason();
      SetImageBandHookForTesting({});
      EXPECT_EQ(e, "cannot read '" + path + "': " + thrown.reason);
      ASSERT_EQ(world.width(), 3);
      EXPECT_EQ(world.At<PF_Pixel>(1, 1).blue, 4);
    }
}

// The trial write before a render: to memory for TIFF, to a file beside the
// target for SGI, which is removed again.
TEST_F(ImageIoThrow, ATrialWriteThatThrowsRefusesTheOutput) {
  for (const char* ext : {"tif", "sgi"})
    for (const Thrown& thrown : kThrown) {
      SCOPED_TRACE(std::string(ext) + ", " + thrown.what);
      const std::string path = Path(std::string("out.") + ext);
      ThrowAtEveryBand(thrown);
      const std::string e = CheckImageWritable(path).reason();
      SetImageBandHookForTesting({});
      EXPECT_EQ(e, "cannot write '" + path + "': " + thrown.reason);
      EXPECT_EQ(Files(), std::vector<std::string>{});
      EXPECT_EQ(CheckImageWritable(path).reason(), "");
    }
}

// The real fault: the TIFF writer copies and compresses the whole image in
// one call, which a queue's address-space limit refuses with std::bad_alloc.
// gtest runs it in a fresh process of this test (its own folder): it
// writes once to start every thread the write uses, holds a 64 MiB world,
// then limits its address space to what it has mapped, the 64 MiB image the
// write hands the writer, and 24 MiB: not the writer's compressed copy.
// Exit code 1 with the line: the write failed and the file there stayed.
class ImageIoAddressSpace : public ImageIoThrow {
 protected:
  [[noreturn]] void WriteBigTiffUnderALimit() {
    const std::string path = Path("big.tif");
    const World big = Pattern(4096, 4096);
    if (WriteImage(path, Pattern(64, 64).def()).reason() != "") std::_Exit(3);
    const std::string before = Contents(path);
    std::size_t pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(64 + 24) << 20);
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    const std::string e = WriteImage(path, big.def()).reason();
    const bool kept = Contents(path) == before && Files().size() == 1;
    fs::remove_all(dir_);
    std::fprintf(stderr, "[%s]\n", e.c_str());
    std::_Exit(e.empty() ? 0 : kept ? 1 : 5);
  }
};

TEST_F(ImageIoAddressSpace, ABigTiffWriteFailsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer maps terabytes and ends the process where an allocation fails";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WriteBigTiffUnderALimit(), ::testing::ExitedWithCode(1),
              "\\[cannot write '.*big\\.tif': out of memory\\]");
}

}  // namespace
}  // namespace sorvanel::host
