#pragma once

#include <cstdint>
#include <streambuf>

// Writes one line per pending OpenGL error of the current context, oldest
// first: "<name> | <file> (<line>)". The numbers the callers pass as `line`
// are fixed labels of each check, which logs are matched against; they are
// not line numbers of the calling file and stay put when the code moves.
void CheckGLErrors(const char* file, std::int32_t line);

// Passes every character written into it to OutputDebugStringA, one call per
// character; it holds no buffer, so each character reaches overflow.
class debugStreambuf : public std::basic_streambuf<char, std::char_traits<char>> {
 public:
  int_type overflow(int_type c) override;
};

// Sends the standard output stream to the debugger output channel for the
// lifetime of the object. Redirects may nest or overlap across threads: the
// first one to begin installs a process-wide debugStreambuf, the last one to
// end puts the buffer back that the stream held before the first began.
class CoutRedirect {
 public:
  CoutRedirect();
  ~CoutRedirect();
  CoutRedirect(const CoutRedirect&) = delete;
  CoutRedirect& operator=(const CoutRedirect&) = delete;

  // The stream's buffer when this redirect began (a debugStreambuf when
  // another redirect was already in force).
  std::streambuf* previousBuffer = nullptr;
};
