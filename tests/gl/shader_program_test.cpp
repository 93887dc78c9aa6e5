// Building programs from sources in memory and from files, in a render
// thread's kind of context (OpenGL 3.3 core, sharing the effect's).

#include "gl_test_support.h"
#include "test_folder.h"

#include <glbinding/gl/gl.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

using namespace AESDK_OpenGL;
using namespace gl;
using gl_test::StreamCapture;
namespace fs = std::filesystem;

namespace {

// Declares the attributes Position and UVs, which LoadProgramFromFiles is later expected to bind
// to locations 0 and 1.
const char* const kVertexSource =
    "#version 330\n"
    "in vec3 Position;\n"
    "in vec2 UVs;\n"
    "out vec2 uv;\n"
    "void main() { uv = UVs; gl_Position = vec4(Position, 1.0); }\n";
const char* const kFragmentSource =
    "#version 330\n"
    "in vec2 uv;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(uv, 0.0, 1.0); }\n";
// The statement inside main lacks its semicolon, so the fragment shader fails to compile while the
// vertex shader still compiles.
const char* const kBrokenFragmentSource =
    "#version 330\n"
    "out vec4 color;\n"
    "void main() { color = vec4(1.0) }\n";

class ShaderProgramTest : public test_support::TestFolder {
 protected:
  // The guard comes first, so the host context returns when it is reset in TearDown. The render
  // data then starts sharing with `common`, which leaves the render context current, so every test
  // runs in that 3.3 core context.
  void SetUp() override {
    guard = std::make_unique<HostContextGuard>();
    StreamCapture quiet(std::cout);
    StartUpContext(*common, nullptr);
    StartUpContext(*render, common.get());
    TestFolder::SetUp();
  }
  void TearDown() override {
    TestFolder::TearDown();
    // The host context is restored before the render and effect data are released.
    guard.reset();
    render.reset();
    common.reset();
  }
  std::string WriteFile(const std::string& name, const std::string& content) {
    test_support::WriteFile(Path(name), content);
    return Path(name).string();
  }
  static GLint AttachedShaders(GLuint program) {
    // Starts at -1 so that a query that writes nothing shows as -1 rather than as zero shaders.
    GLint count = -1;
    glGetProgramiv(program, GL_ATTACHED_SHADERS, &count);
    return count;
  }
  static bool Linked(GLuint program) {
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    return linked != 0;
  }

  std::shared_ptr<AESDK_OpenGL_EffectCommonData> common{new AESDK_OpenGL_EffectCommonData};
  std::shared_ptr<AESDK_OpenGL_EffectRenderData> render{new AESDK_OpenGL_EffectRenderData};
  std::unique_ptr<HostContextGuard> guard;
};

TEST_F(ShaderProgramTest, SourcesThatCompileGiveALinkedProgramAndNoOutput) {
  GLuint program = 0;
  StreamCapture out(std::cout);
  CompileProgramFromSources(program, kVertexSource, kFragmentSource);
  EXPECT_EQ(out.Text(), "");
  EXPECT_NE(program, 0u);
  EXPECT_TRUE(Linked(program));
  // No shaders are left attached to the linked program.
  EXPECT_EQ(AttachedShaders(program), 0);
}

TEST_F(ShaderProgramTest, FragmentSyntaxErrorWritesBothLogsAndStillGivesAProgram) {
  GLuint program = 0;
  StreamCapture out(std::cout);
  EXPECT_NO_THROW(CompileProgramFromSources(program, kVertexSource, kBrokenFragmentSource));
  const std::string text = out.Text();

  const std::string compileMessage = "ERROR::SHADER::FRAG::COMPILATION_FAILED\n";
  const std::string linkMessage = "ERROR::SHADER::PROGRAM_LINKING_FAILED\n";
  // The output must start with the fragment compile message, followed by the driver's log, then
  // the link message and the link log.
  ASSERT_EQ(text.rfind(compileMessage, 0), 0u) << text;
  const auto link = text.find(linkMessage);
  ASSERT_NE(link, std::string::npos) << text;
  // The compile log is the text between the end of the compile message and the start of the link
  // message.
  const std::string compileLog = text.substr(compileMessage.size(), link - compileMessage.size());
  const std::string linkLog = text.substr(link + linkMessage.size());
  EXPECT_GT(compileLog.size(), 1u);  // the driver's log, then the end of line
  EXPECT_EQ(compileLog.back(), '\n');
  EXPECT_GT(linkLog.size(), 1u);
  EXPECT_EQ(linkLog.back(), '\n');
  // Nothing about the vertex shader may be reported.
  EXPECT_EQ(text.find("VERTEX"), std::string::npos);

  EXPECT_NE(program, 0u);
  EXPECT_EQ(glIsProgram(program), GL_TRUE);
  // The program object exists but is not linked, and its shaders are detached here as well.
  EXPECT_FALSE(Linked(program));
  EXPECT_EQ(AttachedShaders(program), 0);
}

TEST_F(ShaderProgramTest, ReadShaderFileLinesEndsEveryLineAndAddsOneAtTheEnd) {
  // Each line gets its break, and one more break is added at the end. So an empty file gives "\n",
  // and a file that already ends in a break gives an empty last line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\n"},
      {"x", "x\n"},
      {"void main() {}", "void main() {}\n"},
      {"void main() {}\n", "void main() {}\n\n"},
      {"a\nb", "a\nb\n"},
  };
  int index = 0;
  for (const auto& [content, expected] : cases) {
    const std::string path = WriteFile("case" + std::to_string(index++), content);
    EXPECT_EQ(ReadShaderFileLines(path), expected) << '"' << content << '"';
  }

  // A missing file gives an empty string and one message on std::cerr that names the path.
  const std::string missing = (dir_ / "missing.vs").string();
  StreamCapture err(std::cerr);
  EXPECT_EQ(ReadShaderFileLines(missing), "");
  EXPECT_EQ(err.Text(), "Unable to load shader: " + missing + "\n");
}

TEST_F(ShaderProgramTest, NamedFilesWithEmptyVertexFileStillBuildTheProgram) {
  WriteFile("empty.vs", "");
  WriteFile("color.fs", kFragmentSource);
  GLuint program = 0;
  StreamCapture out(std::cout);
  // ".vs" and ".fs" are appended to the base names, as the message in the missing-file test shows.
  // An empty vertex file is reported as source not found, yet a program is still produced, with
  // both shaders left attached.
  LoadProgramFromNamedFiles(program, (dir_ / "empty").string(), (dir_ / "color").string());
  EXPECT_EQ(out.Text().rfind("ERROR::SHADER::VERTEX::SOURCE::NOT::FOUND\n\n", 0), 0u) << out.Text();
  EXPECT_EQ(out.Text().find("FRAGMENT"), std::string::npos);
  EXPECT_NE(program, 0u);
  EXPECT_EQ(AttachedShaders(program), 2);  // left attached
}

TEST_F(ShaderProgramTest, NamedFilesWithMissingFragmentFileReportItOnBothStreams) {
  WriteFile("plain.vs", kVertexSource);
  const std::string fragmentBase = (dir_ / "absent").string();
  GLuint program = 0;
  StreamCapture out(std::cout);
  StreamCapture err(std::cerr);
  // The file reader reports the missing path on std::cerr, and the loader reports the fragment
  // source as not found on std::cout.
  LoadProgramFromNamedFiles(program, (dir_ / "plain").string(), fragmentBase);
  EXPECT_EQ(err.Text(), "Unable to load shader: " + fragmentBase + ".fs\n");
  EXPECT_EQ(out.Text().rfind("ERROR::SHADER::FRAGMENT::SOURCE::NOT::FOUND\n\n", 0), 0u)
      << out.Text();
  EXPECT_EQ(out.Text().find("VERTEX"), std::string::npos);
  EXPECT_NE(program, 0u);
}

TEST_F(ShaderProgramTest, NamedFilesOfOneLineWithoutLineBreakAreNotMissing) {
  // Neither file ends with a line break. Both must still be read in full and must link without any
  // output.
  WriteFile("one.vs", "#version 330\nvoid main() { gl_Position = vec4(0.0); }");
  WriteFile("one.fs", "#version 330\nout vec4 c; void main() { c = vec4(1.0); }");
  GLuint program = 0;
  StreamCapture out(std::cout);
  LoadProgramFromNamedFiles(program, (dir_ / "one").string(), (dir_ / "one").string());
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(Linked(program));
}

TEST_F(ShaderProgramTest, LoadProgramFromFilesBindsTheAttributes) {
  const std::string vertex = WriteFile("v.glsl", kVertexSource);
  const std::string fragment = WriteFile("f.glsl", kFragmentSource);
  StreamCapture out(std::cout);
  const GLuint program = LoadProgramFromFiles(vertex, fragment);
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(Linked(program));
  // Position must be bound to location 0 and UVs to location 1.
  EXPECT_EQ(glGetAttribLocation(program, "Position"), 0);
  EXPECT_EQ(glGetAttribLocation(program, "UVs"), 1);
  EXPECT_EQ(AttachedShaders(program), 0);
}

TEST_F(ShaderProgramTest,
       LoadProgramFromFilesThrowsOnMissingVertexFileBeforeOpeningTheFragmentFile) {
  const std::string fragment = WriteFile("f.glsl", kFragmentSource);
  // Watches the fragment file for IN_OPEN. A non-blocking read with no queued event returns a
  // negative value, which shows the file was never opened.
  const int watcher = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(inotify_add_watch(watcher, fragment.c_str(), IN_OPEN), 0);

  try {
    LoadProgramFromFiles((dir_ / "missing.glsl").string(), fragment);
    ADD_FAILURE() << "no fault";
  } catch (const AESDK_OpenGL_Fault& fault) {
    // Code 6 is the shader fault; see the FaultText table.
    EXPECT_EQ(fault.code, 6);
  }
  char events[4096];
  EXPECT_LT(read(watcher, events, sizeof events), 0) << "the fragment file was opened";
  close(watcher);
}

TEST_F(ShaderProgramTest, LoadProgramFromFilesThrowsAfterTheCompileLog) {
  const std::string vertex = WriteFile("v.glsl", kVertexSource);
  const std::string fragment = WriteFile("f.glsl", kBrokenFragmentSource);
  StreamCapture out(std::cout);
  try {
    LoadProgramFromFiles(vertex, fragment);
    ADD_FAILURE() << "no fault";
  } catch (const AESDK_OpenGL_Fault& fault) {
    EXPECT_EQ(fault.code, 6);
  }
  EXPECT_EQ(out.Text().rfind("ERROR::SHADER::FRAG::COMPILATION_FAILED\n", 0), 0u) << out.Text();
  // The output must be longer than the message plus a bare line break, so the compile log had
  // content before the throw.
  EXPECT_GT(out.Text().size(), std::string("ERROR::SHADER::FRAG::COMPILATION_FAILED\n\n").size());
}

TEST_F(ShaderProgramTest, ReadWholeFileReadsEveryByteAndEndsWithNul) {
  const std::string content = std::string("line one\nline two\n") + std::string(3000, 'x');
  // Every byte, including the line breaks, must come back, followed by a NUL so the buffer can be
  // read as a C string.
  const auto buffer = ReadWholeFile(WriteFile("whole", content));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::string(buffer.get()), content);
  // An empty file still gives a buffer, whose first byte is NUL. A missing path and a directory
  // both give null.
  EXPECT_EQ(ReadWholeFile(WriteFile("empty", ""))[0], '\0');
  EXPECT_EQ(ReadWholeFile((dir_ / "missing").string()), nullptr);
  EXPECT_EQ(ReadWholeFile(dir_.string()), nullptr);
}

}  // namespace
