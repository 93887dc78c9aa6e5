#pragma once

// Sizes, depths and amounts of memory as the host's messages write them.

#include <string>

namespace sorvanel::host {

// "1920 x 1080".
std::string SizeText(long long width, long long height);

// "8-bit", "16-bit", "32-bit float".
std::string DepthText(int bits);

// "512.0 MiB", "1.5 GiB", "12.0 KiB" to a tenth, "300 bytes": the one unit
// of memory and file sizes in every message.
std::string BytesText(double bytes);

}  // namespace sorvanel::host
