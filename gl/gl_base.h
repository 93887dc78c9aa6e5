#pragma once

#include <win32_gl.h>

#include <glbinding/gl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct RenderSettings;

namespace AESDK_OpenGL {

// Program slots of a render data, by the fragment source each is linked from.
enum ProgramSlot : int {
  glowInputProgram = 0,
  blurHProgram = 1,
  blurWProgram = 2,
  postProcessProgram = 3,
  blurAngleHProgram = 4,
  blurAngleWProgram = 5,
};

// One hidden window with its device context and OpenGL rendering context.
struct AESDK_OpenGL_EffectCommonData {
  AESDK_OpenGL_EffectCommonData();
  virtual ~AESDK_OpenGL_EffectCommonData();
  AESDK_OpenGL_EffectCommonData(const AESDK_OpenGL_EffectCommonData&) = delete;
  AESDK_OpenGL_EffectCommonData& operator=(const AESDK_OpenGL_EffectCommonData&) = delete;

  bool started;
  HWND window;
  HDC deviceContext;
  HGLRC renderContext;
  std::string windowClassName;
};

// The common data of one render thread plus the GPU resources it renders with.
struct AESDK_OpenGL_EffectRenderData : AESDK_OpenGL_EffectCommonData {
  AESDK_OpenGL_EffectRenderData();
  ~AESDK_OpenGL_EffectRenderData() override;

  std::uint16_t outputWidth;
  std::uint16_t outputHeight;
  std::uint16_t sourceWidth;
  std::uint16_t sourceHeight;
  double cachedDownsample;
  std::int32_t cachedEnableAngle;
  std::uint16_t programCount;
  gl::GLuint programs[6];
  gl::GLuint quadVertexArray;
  gl::GLuint quadBuffer;
  std::uint16_t levelCount;
  std::uint16_t fixedTargetCount;
  gl::GLuint mainFramebuffer;
  gl::GLuint mainTexture;
  gl::GLuint fixedFramebuffers[2];
  gl::GLuint fixedTextures[2];
  std::vector<gl::GLuint> levelFramebuffers;
  std::vector<gl::GLuint> levelTextures;
};

// Deletes the render data's programs, targets and quad (ids that are 0 are
// skipped) in its own context, which the caller has made current.
void ReleaseRenderResources(AESDK_OpenGL_EffectRenderData& data);

// Render resources of one render thread, kept between renders. Targets and the
// quad are rebuilt only when a size, the level count, the downsample factor or
// the angle mode changed since the last call; each program is built once.
// Needs the render data's context current. Throws std::out_of_range when the
// level table is shorter than its level count.
void PrepareForRender(AESDK_OpenGL_EffectRenderData& data, std::uint16_t sourceWidth,
                      std::uint16_t sourceHeight, std::uint16_t outputWidth,
                      std::uint16_t outputHeight, RenderSettings settings);
// A framebuffer with one GL_RGBA32F texture; leaves the framebuffer bound.
void CreateRenderTarget(gl::GLuint& framebuffer, gl::GLuint& texture, std::int32_t width,
                        std::int32_t height, const RenderSettings& settings);
std::string FramebufferStatusText();

class AESDK_OpenGL_Fault {
 public:
  explicit AESDK_OpenGL_Fault(std::int32_t faultCode) : code(faultCode) {}
  std::int32_t code;
};

std::string FaultText(std::int32_t code);

// Gives the calling thread the context and device context back that were
// current when the guard was made.
struct HostContextGuard {
  HostContextGuard();
  ~HostContextGuard();
  HostContextGuard(const HostContextGuard&) = delete;
  HostContextGuard& operator=(const HostContextGuard&) = delete;

  HDC savedDeviceContext;
  HGLRC savedRenderContext;
};

void ShutDownCommonData(AESDK_OpenGL_EffectCommonData* data);

// Hidden window, device context and context for `data`; the context shares
// objects with `shareWith`'s context when that has one. Leaves the context
// current with glbinding set up for it. Throws AESDK_OpenGL_Fault(1), leaving
// what it made before the failing step recorded in `data`; a later start-up of
// the same `data` releases that first.
void StartUpContext(AESDK_OpenGL_EffectCommonData& data, AESDK_OpenGL_EffectCommonData* shareWith);
HWND CreateHiddenWindow(std::string& windowClassName);
HGLRC CreateContextForDC(HDC deviceContext, HGLRC shareWith);
void InitBindingAndPrintInfo();
void MakeRenderContextCurrent(AESDK_OpenGL_EffectCommonData& data);

// glbinding for the context current on this thread (nothing when none is).
void InitializeBindingForCurrentContext();
void UseBindingForCurrentContext();

// Shader programs.
void CompileProgramFromSources(gl::GLuint& program, const char* vertexSource,
                               const char* fragmentSource);
gl::GLuint LoadProgramFromFiles(std::string vertexPath, std::string fragmentPath);
void LoadProgramFromNamedFiles(gl::GLuint& program, const std::string& vertexBaseName,
                               const std::string& fragmentBaseName);
std::string ReadShaderFileLines(const std::string& path);
// The whole file, NUL-terminated; null when it cannot be read.
std::unique_ptr<char[]> ReadWholeFile(std::string path);

}  // namespace AESDK_OpenGL
