#include "diagnostics.h"

#include <glbinding/gl/gl.h>
#include <win32_gl.h>

#include <iostream>
#include <mutex>

namespace {

const char* ErrorName(gl::GLenum code) {
  switch (static_cast<unsigned int>(code)) {
    case 0x0500: return "INVALID_ENUM";
    case 0x0501: return "INVALID_VALUE";
    case 0x0502: return "INVALID_OPERATION";
    case 0x0503: return "STACK_OVERFLOW";
    case 0x0504: return "STACK_UNDERFLOW";
    case 0x0505: return "OUT_OF_MEMORY";
    case 0x0506: return "INVALID_FRAMEBUFFER_OPERATION";
    default: return "";
  }
}

// One stateless buffer serves every redirect, so no redirect's end can leave
// the stream holding a destroyed buffer while another is still in force.
struct RedirectState {
  std::mutex mutex;
  int depth = 0;
  std::streambuf* savedBuffer = nullptr;
  debugStreambuf debugBuffer;
};

RedirectState& Redirects() {
  // Destroyed at unload, when no render runs and cout holds its own buffer again.
  static RedirectState state;
  return state;
}

}  // namespace

void CheckGLErrors(const char* file, std::int32_t line) {
  for (gl::GLenum error = gl::glGetError(); error != gl::GL_NO_ERROR; error = gl::glGetError()) {
    std::cout << ErrorName(error) << " | " << file << " (" << line << ")" << std::endl;
  }
}

debugStreambuf::int_type debugStreambuf::overflow(int_type c) {
  if (c != traits_type::eof()) {
    const char text[2] = {static_cast<char>(c), '\0'};
    OutputDebugStringA(text);
  }
  return c;
}

CoutRedirect::CoutRedirect() {
  RedirectState& state = Redirects();
  std::lock_guard<std::mutex> lock(state.mutex);
  previousBuffer = std::cout.rdbuf();
  if (state.depth++ == 0) {
    state.savedBuffer = std::cout.rdbuf(&state.debugBuffer);
  }
}

CoutRedirect::~CoutRedirect() {
  RedirectState& state = Redirects();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (--state.depth == 0) {
    std::cout.rdbuf(state.savedBuffer);
    state.savedBuffer = nullptr;
  }
}
