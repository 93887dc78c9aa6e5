/*
 * Turns sizes, bit depths and byte counts into the short phrases host messages use, formatted
 * through OpenImageIO's Strutil.
 */
#include "text.h"

#include <OpenImageIO/strutil.h>

namespace sorvanel::host {

namespace fmt = OIIO::Strutil::fmt;

std::string SizeText(long long width, long long height) {
  return fmt::format("{} x {}", width, height);
}

std::string DepthText(int bits) {
  // Only 32 is called float; any other count, e.g. 8, gives "8-bit".
  return bits == 32 ? "32-bit float" : fmt::format("{}-bit", bits);
}

std::string BytesText(double bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // The largest unit is tested first, so 1572864 bytes is "1.5 MiB", not "1536.0 KiB".
  if (bytes >= kGiB) return fmt::format("{:.1f} GiB", bytes / kGiB);
  if (bytes >= kMiB) return fmt::format("{:.1f} MiB", bytes / kMiB);
  if (bytes >= kKiB) return fmt::format("{:.1f} KiB", bytes / kKiB);
  return fmt::format("{:.0f} bytes", bytes);
}

}  // namespace sorvanel::host
