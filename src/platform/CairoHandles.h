// Owners of the cairo handles that the printer back end, the canvas and the icon renderer make.
// Header only: include it from a .cpp of a library that links cairo. (The image library's
// TCairoSurface in devices/FreeBitmap.h is that module's own public type.)
#pragma once

#include <memory>

#include <cairo.h>

namespace lark {

struct TCairoHandleDeleter
{
    void operator()(cairo_t* cr) const noexcept { cairo_destroy(cr); }
};
// A drawing context: cairo_create → cairo_destroy.
using TCairoHandle = std::unique_ptr<cairo_t, TCairoHandleDeleter>;

struct TCairoSurfaceHandleDeleter
{
    void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};
// A surface: cairo_*_surface_create* → cairo_surface_destroy.
using TCairoSurfaceHandle = std::unique_ptr<cairo_surface_t, TCairoSurfaceHandleDeleter>;

} // namespace lark
