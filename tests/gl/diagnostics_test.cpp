// OpenGL error lines and the redirect of standard output to the debugger.

#include "diagnostics.h"
#include "gl_test_support.h"

#include <glbinding/gl/gl.h>
#include <gmock/gmock.h>

#include <dlfcn.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace AESDK_OpenGL;
using gl_test::DebugCapture;
using gl_test::StreamCapture;

namespace {

// Codes handed out by glGetError ahead of the driver's own: Mesa keeps one
// pending error at a time, the error queue of OpenGL may hold several.
std::deque<unsigned int> queuedErrors;

using ProcAddress = void (*)();
using GetProcAddressFn = ProcAddress (*)(const unsigned char*);
using GetErrorFn = unsigned int (*)();

GetProcAddressFn RealGetProcAddress() {
  // RTLD_NEXT skips this executable's own glXGetProcAddress and finds the next definition in load
  // order; the static keeps the result of the first lookup.
  static auto real = reinterpret_cast<GetProcAddressFn>(dlsym(RTLD_NEXT, "glXGetProcAddress"));
  return real;
}

// Queued codes come out first, oldest first; once the queue is empty, each call goes to the
// driver's glGetError, which is looked up once through the real resolver.
unsigned int QueuedGetError() {
  if (!queuedErrors.empty()) {
    const unsigned int code = queuedErrors.front();
    queuedErrors.pop_front();
    return code;
  }
  static auto real = reinterpret_cast<GetErrorFn>(
      RealGetProcAddress()(reinterpret_cast<const unsigned char*>("glGetError")));
  return real();
}

}  // namespace

// glbinding resolves every OpenGL command through this.
extern "C" __attribute__((visibility("default"))) ProcAddress glXGetProcAddress(
    const unsigned char* name) {
  // Exported with default visibility so that glbinding finds this definition ahead of the
  // driver's. Only glGetError is diverted, and every other command resolves as the driver would
  // resolve it.
  if (std::strcmp(reinterpret_cast<const char*>(name), "glGetError") == 0) {
    return reinterpret_cast<ProcAddress>(&QueuedGetError);
  }
  return RealGetProcAddress()(name);
}

namespace {

class CheckGLErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard = std::make_unique<HostContextGuard>();
    // The capture is local to SetUp, so only the output of start-up is swallowed and none of it
    // reaches the captures that the tests open.
    StreamCapture quiet(std::cout);
    StartUpContext(*data, nullptr);
  }
  void TearDown() override {
    // Clearing the queue stops codes a test left unread from surfacing in the next test's
    // glGetError calls.
    queuedErrors.clear();
    guard.reset();
    data.reset();
  }
  std::shared_ptr<AESDK_OpenGL_EffectCommonData> data{new AESDK_OpenGL_EffectCommonData};
  std::unique_ptr<HostContextGuard> guard;
};

TEST_F(CheckGLErrorsTest, NoPendingErrorWritesNothing) {
  StreamCapture out(std::cout);
  CheckGLErrors("gl_base", 708);
  EXPECT_EQ(out.Text(), "");
}

TEST_F(CheckGLErrorsTest, DriverErrorIsNamedWithFileAndLine) {
  // An enum value the driver rejects, so this error comes from the driver's own state rather than
  // from queuedErrors.
  gl::glEnable(static_cast<gl::GLenum>(0xFFFF));
  StreamCapture out(std::cout);
  CheckGLErrors("gl_base", 568);
  EXPECT_EQ(out.Text(), "INVALID_ENUM | gl_base (568)\n");
}

TEST_F(CheckGLErrorsTest, EveryPendingErrorGetsALineInOrder) {
  // Eight codes, reported in order until glGetError reports none; the last has no name, so its
  // line begins with a space before the bar.
  queuedErrors = {0x0500, 0x0501, 0x0502, 0x0503, 0x0504, 0x0505, 0x0506, 0x0507};
  StreamCapture out(std::cout);
  CheckGLErrors("sorvanel", 1505);
  EXPECT_EQ(out.Text(),
            "INVALID_ENUM | sorvanel (1505)\n"
            "INVALID_VALUE | sorvanel (1505)\n"
            "INVALID_OPERATION | sorvanel (1505)\n"
            "STACK_OVERFLOW | sorvanel (1505)\n"
            "STACK_UNDERFLOW | sorvanel (1505)\n"
            "OUT_OF_MEMORY | sorvanel (1505)\n"
            "INVALID_FRAMEBUFFER_OPERATION | sorvanel (1505)\n"
            " | sorvanel (1505)\n");
}

TEST_F(CheckGLErrorsTest, ProgramBuildReportsItsErrorsUnderGlBase) {
  // Picked up by the first error check inside the program build; the regex allows text around
  // gl_base in the reported file name.
  queuedErrors = {0x0501};
  gl::GLuint program = 0;
  StreamCapture out(std::cout);
  CompileProgramFromSources(program, "#version 330\nvoid main() { gl_Position = vec4(0.0); }\n",
                            "#version 330\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n");
  EXPECT_THAT(out.Text(), ::testing::MatchesRegex("INVALID_VALUE \\| .*gl_base.* \\(708\\)\n"));
}

TEST(DebugStreambuf, OverflowSendsOneCharacterAndReturnsItsArgument) {
  DebugCapture debugger;
  debugStreambuf buffer;
  // -1 stands for end of file: nothing is sent, and it is returned unchanged. A zero character
  // reaches the debugger as an empty string, and 0xE9 arrives as a single byte.
  EXPECT_EQ(buffer.overflow(-1), -1);
  EXPECT_TRUE(debugger.Sent().empty());
  EXPECT_EQ(buffer.overflow(0), 0);
  EXPECT_EQ(buffer.overflow(0xE9), 0xE9);
  EXPECT_EQ(debugger.Sent(), (std::vector<std::string>{"", "\xE9"}));
}

TEST(CoutRedirectTest, SendsEachCharacterSeparatelyAndRestoresTheBuffer) {
  DebugCapture debugger;
  std::streambuf* const original = std::cout.rdbuf();
  {
    CoutRedirect redirect;
    EXPECT_EQ(redirect.previousBuffer, original);
    // std::endl writes the newline and flushes, and each of the three characters reaches the
    // debugger as its own message.
    std::cout << "ab" << std::endl;
  }
  EXPECT_EQ(std::cout.rdbuf(), original);
  EXPECT_EQ(debugger.Sent(), (std::vector<std::string>{"a", "b", "\n"}));
}

TEST(CoutRedirectTest, RestoresTheBufferWhenTheScopeThrows) {
  std::streambuf* const original = std::cout.rdbuf();
  // The redirect restores cout from its destructor, which also runs while the exception unwinds
  // the block.
  EXPECT_THROW(
      {
        CoutRedirect redirect;
        throw std::runtime_error("render failed");
      },
      std::runtime_error);
  EXPECT_EQ(std::cout.rdbuf(), original);
}

TEST(CoutRedirectTest, OverlappingRedirectsRestoreTheOriginalWhenTheLastEnds) {
  DebugCapture debugger;
  std::streambuf* const original = std::cout.rdbuf();
  std::optional<CoutRedirect> first;
  std::optional<CoutRedirect> second;
  first.emplace();
  second.emplace();
  first.reset();  // ends before the one that began after it
  // Output still reaches the debugger after the first redirect ends, because the second is still
  // active.
  std::cout << 'x' << std::flush;
  EXPECT_EQ(debugger.Sent(), std::vector<std::string>{"x"});
  second.reset();
  // Only when the second redirect ends does the buffer from before both come back.
  EXPECT_EQ(std::cout.rdbuf(), original);
}

}  // namespace
