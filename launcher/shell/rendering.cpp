/*
 * Judges the GPU by the name OpenGL gives its renderer, matched against known software ones. That
 * name can be read only while a context is current, so probe_gpu first needs a context and a
 * surface in its format; if either fails, usable stays false.
 */
#include "launcher/shell/rendering.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QRegularExpression>

namespace velmar::shell {

bool is_software_renderer(const std::string& renderer) {
    static const QRegularExpression software(
        QStringLiteral("llvmpipe|softpipe|swrast|swiftshader|software rasterizer|basic render|software"),
        QRegularExpression::CaseInsensitiveOption);
    return software.match(QString::fromStdString(renderer)).hasMatch();
}

GpuProbe probe_gpu() {
    GpuProbe probe;
    QOpenGLContext context;
    if (!context.create()) {
        probe.renderer = "no OpenGL context";
        return probe;
    }
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) {
        probe.renderer = "no OpenGL surface";
        return probe;
    }
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    probe.renderer = name ? name : "unknown";
    context.doneCurrent();
    // A null name became "unknown", which the pattern does not match, so name itself is tested
    // too.
    probe.usable = name && !is_software_renderer(probe.renderer);
    return probe;
}

}  // namespace velmar::shell
