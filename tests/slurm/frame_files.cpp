// The Slurm test's image work, where neither oiiotool nor Python's
// OpenImageIO can be counted on:
//   frame_files plates PATTERN FIRST LAST WIDTH HEIGHT
//     writes float plates (PATTERN holds one %d field) whose bright spots move
//     from frame to frame, so a chunk that renders the wrong frame shows;
//   frame_files same EXPECTED ACTUAL [EXPECTED ACTUAL ...]
//     exit 0 when every pair holds the same pixels bit for bit, 1 naming the
//     first pixel of each pair that differs, 2 when a file cannot be read.

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Image {
  OIIO::ImageSpec spec;
  std::vector<float> pixels;
};

bool Read(const std::string& path, Image& image) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) {
    std::fprintf(stderr, "frame_files: cannot read %s: %s\n", path.c_str(),
                 OIIO::geterror().c_str());
    return false;
  }
  image.spec = in->spec();
  image.pixels.resize(size_t(image.spec.width) * image.spec.height * image.spec.nchannels);
  if (!in->read_image(0, 0, 0, image.spec.nchannels, OIIO::TypeDesc::FLOAT, image.pixels.data())) {
    std::fprintf(stderr, "frame_files: cannot read %s: %s\n", path.c_str(), in->geterror().c_str());
    return false;
  }
  return true;
}

// 0 same, 1 different, 2 unreadable. Pairs that share the expected file read
// it once.
int Compare(const std::string& expectedPath, const std::string& actualPath) {
  static std::string lastExpected;
  static Image expected;
  if (expectedPath != lastExpected) {
    lastExpected.clear();
    if (!Read(expectedPath, expected)) return 2;
    lastExpected = expectedPath;
  }
  Image actual;
  if (!Read(actualPath, actual)) return 2;
  const OIIO::ImageSpec &e = expected.spec, &a = actual.spec;
  if (e.width != a.width || e.height != a.height || e.nchannels != a.nchannels) {
    std::printf("%s is %dx%d with %d channels, %s %dx%d with %d\n", actualPath.c_str(), a.width,
                a.height, a.nchannels, expectedPath.c_str(), e.width, e.height, e.nchannels);
    return 1;
  }
  for (size_t k = 0; k < expected.pixels.size(); ++k) {
    if (std::memcmp(&expected.pixels[k], &actual.pixels[k], sizeof(float)) != 0) {
      const size_t pixel = k / e.nchannels;
      std::printf("%s differs from %s at %zu,%zu channel %zu: %.9g, not %.9g\n", actualPath.c_str(),
                  expectedPath.c_str(), pixel % e.width, pixel / e.width, k % e.nchannels,
                  actual.pixels[k], expected.pixels[k]);
      return 1;
    }
  }
  return 0;
}

int WritePlates(const std::string& pattern, int first, int last, int width, int height) {
  for (int frame = first; frame <= last; ++frame) {
    char path[4096];
    std::snprintf(path, sizeof path, pattern.c_str(), frame);
    std::vector<float> rgba(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        float* p = &rgba[(size_t(y) * width + x) * 4];
        p[0] = 0.05f + 0.2f * float(x) / float(width);
        p[1] = 0.04f + 0.1f * float(y) / float(height);
        p[2] = 0.08f;
        p[3] = 1.0f;
      }
    }
    // Two light sources far above 1.0 that move with the frame number.
    const auto column = [width](long long x) { return int((x % width + width) % width); };
    const int spots[2][2] = {{column(3 + 7LL * frame), height / 3},
                             {column(-5LL * frame), (2 * height) / 3}};
    for (const auto& spot : spots) {
      float* p = &rgba[(size_t(spot[1]) * width + spot[0]) * 4];
      p[0] = 40.0f, p[1] = 25.0f + float(frame), p[2] = 10.0f;
    }
    auto out = OIIO::ImageOutput::create(path);
    const OIIO::ImageSpec spec(width, height, 4, OIIO::TypeDesc::FLOAT);
    if (!out || !out->open(path, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, rgba.data()) ||
        !out->close()) {
      std::fprintf(stderr, "frame_files: cannot write %s: %s\n", path,
                   out ? out->geterror().c_str() : OIIO::geterror().c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "plates" && argc == 7) {
    const int width = std::atoi(argv[5]), height = std::atoi(argv[6]);
    if (width < 1 || height < 1) return 2;
    return WritePlates(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), width, height);
  }
  if (mode == "same" && argc >= 4 && argc % 2 == 0) {
    int result = 0;
    for (int k = 2; k < argc; k += 2) {
      const int pair = Compare(argv[k], argv[k + 1]);
      if (pair == 2) return 2;
      result = std::max(result, pair);
    }
    return result;
  }
  std::fprintf(stderr,
               "usage: frame_files plates PATTERN FIRST LAST WIDTH HEIGHT | "
               "same EXPECTED ACTUAL...\n");
  return 2;
}
