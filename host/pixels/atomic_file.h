#pragma once

// Writing a file so that a failure never leaves a half-written or truncated
// file where a good one was: the content goes to a temporary file beside the
// target (same folder, same extension), which is renamed over the target
// only once it is complete.

#include <functional>
#include <string>

namespace sorvanel::host {

// A fresh name beside `path`: ".NAME.tmp-PID-N.EXT" in the same folder.
std::string TempPathBeside(const std::string& path);

// Calls write(temp_path); it returns an error line or "" on success. On
// success the temporary file is renamed to `path`; on any failure it is
// removed and `path` is untouched. Returns "" or the error line.
std::string WriteAtomically(const std::string& path,
                            const std::function<std::string(const std::string&)>& write);

// The first line of a library's message, trimmed; `fallback` when empty.
std::string OneLine(const std::string& text, const std::string& fallback = "unknown error");

}  // namespace sorvanel::host
