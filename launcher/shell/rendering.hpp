#pragma once
// Whether the window can be drawn with a GPU: an OpenGL context that is not a software renderer.

#include <string>

namespace velmar::shell {

struct GpuProbe {
    bool usable = false;
    std::string renderer;  // the OpenGL renderer's name, or why there is none
};

// Needs the application object; makes a context for a moment and drops it.
GpuProbe probe_gpu();

// A renderer name that is a software rasterizer (llvmpipe, softpipe, swrast, SwiftShader, ...).
bool is_software_renderer(const std::string& renderer);

}  // namespace velmar::shell
