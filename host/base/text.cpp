#include "text.h"

#include <OpenImageIO/strutil.h>

namespace sorvanel::host {

namespace fmt = OIIO::Strutil::fmt;

std::string SizeText(long long width, long long height) {
  return fmt::format("{} x {}", width, height);
}

std::string DepthText(int bits) {
  return bits == 32 ? "32-bit float" : fmt::format("{}-bit", bits);
}

std::string BytesText(double bytes) {
  constexpr double kMiB = 1024.0 * 1024, kGiB = kMiB * 1024;
  return bytes >= kGiB ? fmt::format("{:.1f} GiB", bytes / kGiB)
                       : fmt::format("{:.1f} MiB", bytes / kMiB);
}

}  // namespace sorvanel::host
