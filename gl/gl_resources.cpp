/*
 * Releasing an effect's render data does nothing: the body is empty.
 */
#include "gl_base.h"

namespace AESDK_OpenGL {

void ReleaseRenderResources(AESDK_OpenGL_EffectRenderData&)
{
}

}  // namespace AESDK_OpenGL
