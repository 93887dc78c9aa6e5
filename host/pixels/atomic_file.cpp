#include "atomic_file.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

namespace sorvanel::host {

namespace fs = std::filesystem;

std::string TempPathBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const fs::path p(path);
  std::string name(1, '.');
  name.append(p.stem().string())
      .append(".tmp-")
      .append(std::to_string(::getpid()))
      .append("-")
      .append(std::to_string(counter.fetch_add(1)))
      .append(p.extension().string());
  return (p.parent_path() / name).string();
}

std::string WriteAtomically(const std::string& path,
                            const std::function<std::string(const std::string&)>& write) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return "cannot write '" + path + "': it is a folder";
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec))
    return "cannot write '" + path + "': no such folder '" + parent.string() + "'";
  if (::access(parent.empty() ? "." : parent.c_str(), W_OK) != 0)
    return "cannot write '" + path + "': the folder is not writable";
  const std::string temp = TempPathBeside(path);
  std::string error = write(temp);
  if (error.empty()) {
    fs::rename(temp, path, ec);
    if (ec) error = "cannot write '" + path + "': " + ec.message();
  }
  if (!error.empty()) fs::remove(temp, ec);
  return error;
}

std::string OneLine(const std::string& text, const std::string& fallback) {
  std::string line = text.substr(0, text.find('\n'));
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return fallback;
  line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
  return line;
}

}  // namespace sorvanel::host
