#pragma once

// How large a frame the host takes, and whether the memory for one is there,
// asked before anything is allocated.

#include <cstdint>
#include <string>

#include "error.h"

namespace sorvanel::host {

// The largest width or height the effect takes: it stores sizes in 16 bits.
constexpr long long kMaxImageSide = 65535;

// Whether width x height can be rendered with at most `max_side` pixels each
// way (the caller may pass a smaller limit, such as the GPU's).
Result<> CheckImageSize(long long width, long long height, long long max_side = kMaxImageSide);

// Bytes of memory this process can still take: the kernel's available memory
// and free swap, within the room left under a control group's memory limit
// and the address-space limit. 0 when it cannot be told.
std::uint64_t AvailableMemory();

// Whether `bytes` fit in `available` bytes (0: AvailableMemory(), and no
// check when that cannot be told); refused with "WHAT needs 1.2 GiB of
// memory, but only 512.0 MiB is available" (text.h's BytesText).
Result<> CheckMemory(std::uint64_t bytes, const std::string& what, std::uint64_t available = 0);

}  // namespace sorvanel::host
