/*
 * Works out how much memory the process may still use, and checks image sizes and memory needs
 * against it, refusing with a one-line reason. AvailableMemory starts from the kernel's available
 * memory plus free swap, or from free physical pages where /proc/meminfo gives no figure. It then
 * narrows that by the room left in the process's control group and by the address-space limit less
 * the process's current size. CheckMemory calls it only when the caller passes no figure.
 */
#include "image_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "text.h"

namespace sorvanel::host {

namespace {

// Reads the first number in the file; a missing file or a leading non-number gives nullopt.
std::optional<std::uint64_t> ReadNumber(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t n = 0;
  if (!(in >> n)) return std::nullopt;  // also "max": no limit
  return n;
}

// The number after `key` on its line of a "key value [unit]" file.
std::optional<std::uint64_t> StatField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line, name;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint64_t value = 0;
    if (fields >> name >> value && name == key) return value;
  }
  return std::nullopt;
}

// Room left under the memory limit of this process's control group (v2 or
// v1), counting reclaimable file cache as free, as the kernel does before it
// kills for the limit.
std::optional<std::uint64_t> ControlGroupRoom() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line, v2, v1;
  while (std::getline(cgroups, line)) {
    // Each line reads "id:controllers:path"; a v2 line is "0::path".
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), where = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) v2 = where;
    // Wrapping in commas matches whole names only: "cpu,memory" becomes ",cpu,memory,", which
    // contains ",memory,".
    if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = where;
  }
  struct Layout {
    std::string root, where, limit, usage, stat, inactive;
  };
  const Layout layouts[] = {
      {"/sys/fs/cgroup", v2, "memory.max", "memory.current", "memory.stat", "inactive_file"},
      {"/sys/fs/cgroup/memory", v1, "memory.limit_in_bytes", "memory.usage_in_bytes", "memory.stat",
       "total_inactive_file"}};
  for (const Layout& l : layouts) {
    // The group's own folder, or the mount's root where a namespace hides it.
    for (const std::string& dir : {l.root + l.where, l.root}) {
      const auto limit = ReadNumber(dir + "/" + l.limit);
      const auto usage = ReadNumber(dir + "/" + l.usage);
      if (!limit || !usage) continue;
      // A limit of 2^60 bytes or more counts as none and skips to the next layout.
      if (*limit >= (std::uint64_t(1) << 60)) break;  // no limit set
      const std::uint64_t cache = StatField(dir + "/" + l.stat, l.inactive).value_or(0);
      // Example: usage 900 MiB, inactive cache 300 MiB and limit 1 GiB give 600 MiB used and 424
      // MiB of room.
      const std::uint64_t used = *usage > cache ? *usage - cache : 0;
      return *limit > used ? *limit - used : 0;
    }
  }
  return std::nullopt;
}

}  // namespace

// Zero or negative sides are refused as empty; a side equal to max_side passes.
Result<> CheckImageSize(long long width, long long height, long long max_side) {
  if (width <= 0 || height <= 0)
    return Refusal{"image size " + std::to_string(width) + " x " + std::to_string(height) +
                   " is empty"};
  if (width > max_side || height > max_side)
    return Refusal{"image size " + std::to_string(width) + " x " + std::to_string(height) +
                   " is too large: at most " + std::to_string(max_side) + " pixels each way"};
  return {};
}

std::uint64_t AvailableMemory() {
  std::uint64_t available = 0;
  const auto mem = StatField("/proc/meminfo", "MemAvailable:");
  if (mem) {
    // /proc/meminfo gives kB, hence the factor of 1024.
    available = (*mem + StatField("/proc/meminfo", "SwapFree:").value_or(0)) * 1024;
  } else {
    const long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) available = std::uint64_t(pages) * std::uint64_t(page);
  }
  // Zero means unknown and is returned before any narrowing, so CheckMemory lets the request
  // through.
  if (available == 0) return 0;
  if (const auto room = ControlGroupRoom()) available = std::min(available, *room);
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    // The first field of statm is the process's total size in pages.
    const std::uint64_t used = pages * std::uint64_t(::sysconf(_SC_PAGESIZE));
    available = std::min<std::uint64_t>(available, as.rlim_cur > used ? as.rlim_cur - used : 0);
  }
  // Returns 1 instead of 0 so that a known, exhausted figure is not read as unknown.
  return std::max<std::uint64_t>(available, 1);  // known, and nothing left
}

Result<> CheckMemory(std::uint64_t bytes, const std::string& what, std::uint64_t available) {
  if (available == 0) available = AvailableMemory();
  if (available == 0 || bytes <= available) return {};
  return Refusal{what + " needs " + BytesText(double(bytes)) + " of memory, but only " +
                 BytesText(double(available)) + " is available"};
}

}  // namespace sorvanel::host
