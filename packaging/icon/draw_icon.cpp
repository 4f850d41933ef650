// The one drawing of the application icon, rendered at build time into every size we ship:
//   draw_icon <out.cpp> <icons-dir>
// writes the default window icon (32 x 32, straight-alpha RGBA) as a C++ source defining
// kelmi::context::default_window_icon(), and the desktop icon files into <icons-dir>.
//
// The picture is drawn in a unit square and scaled, so every size shows the same shapes.
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Rgb {
    double r, g, b;
};
constexpr Rgb rgb(int r, int g, int b) {
    return {r / 255.0, g / 255.0, b / 255.0};
}

constexpr Rgb kMint = rgb(241, 252, 249);      // the rounded square
constexpr Rgb kGreen = rgb(13, 173, 134);      // the page
constexpr Rgb kFold = rgb(118, 212, 188);      // the folded corner, a lighter green
constexpr Rgb kTextLine = rgb(214, 243, 234);  // lines of text on the page
constexpr Rgb kDarkGreen = rgb(13, 59, 46);    // the ring

void set(cairo_t* cr, Rgb c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    constexpr double kQuarter = 1.5707963267948966;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kQuarter, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kQuarter);
    cairo_arc(cr, x + r, y + h - r, r, kQuarter, 2 * kQuarter);
    cairo_arc(cr, x + r, y + r, r, 2 * kQuarter, 3 * kQuarter);
    cairo_close_path(cr);
}

// Draws the icon into the unit square of `cr`'s user space.
void draw(cairo_t* cr) {
    // The tile: a rounded square with a thin transparent margin, so the corners stay clear.
    rounded_rect(cr, 0.03125, 0.03125, 0.9375, 0.9375, 0.21);
    set(cr, kMint);
    cairo_fill(cr);

    // The page, its top-right corner folded down.
    const double left = 0.22, top = 0.15, right = 0.72, bottom = 0.82, fold = 0.16;
    cairo_move_to(cr, left, top);
    cairo_line_to(cr, right - fold, top);
    cairo_line_to(cr, right, top + fold);
    cairo_line_to(cr, right, bottom);
    cairo_line_to(cr, left, bottom);
    cairo_close_path(cr);
    set(cr, kGreen);
    cairo_fill(cr);

    cairo_move_to(cr, right - fold, top);
    cairo_line_to(cr, right - fold, top + fold);
    cairo_line_to(cr, right, top + fold);
    cairo_close_path(cr);
    set(cr, kFold);
    cairo_fill(cr);

    // Lines of text: the first stops short of the fold, the last short of the ring.
    struct Line {
        double y, end;
    };
    const Line lines[] = {{0.26, 0.50}, {0.40, 0.63}, {0.52, 0.63}, {0.64, 0.50}};
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 0.055);
    set(cr, kTextLine);
    for (const Line& line : lines) {
        cairo_move_to(cr, left + 0.08, line.y);
        cairo_line_to(cr, line.end, line.y);
    }
    cairo_stroke(cr);

    // The ring at the page's lower right, on a mint disc so it reads against the page's edge.
    const double cx = 0.71, cy = 0.78;
    cairo_arc(cr, cx, cy, 0.155, 0, 6.283185307179586);
    set(cr, kMint);
    cairo_fill(cr);
    cairo_arc(cr, cx, cy, 0.10, 0, 6.283185307179586);
    cairo_set_line_width(cr, 0.065);
    set(cr, kDarkGreen);
    cairo_stroke(cr);
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

Surface render(int size) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    cairo_scale(cr.get(), size, size);
    draw(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(surface.get());
    return surface;
}

// Cairo keeps premultiplied alpha in native-endian 32-bit words (A in the top byte): turn a
// surface into straight-alpha RGBA bytes, rows top to bottom.
std::vector<unsigned char> straight_rgba(cairo_surface_t* surface) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<unsigned char> out;
    out.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = row[x];
            const unsigned a = p >> 24;
            const unsigned pm[3] = {(p >> 16) & 0xffu, (p >> 8) & 0xffu, p & 0xffu};
            for (unsigned c : pm) {
                unsigned v = a == 0 ? 0 : (c * 255 + a / 2) / a;
                out.push_back(static_cast<unsigned char>(v > 255 ? 255 : v));
            }
            out.push_back(static_cast<unsigned char>(a));
        }
    }
    return out;
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::vector<unsigned char>*>(closure)->insert(
        static_cast<std::vector<unsigned char>*>(closure)->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

bool png_bytes(int size, std::vector<unsigned char>& out) {
    Surface surface = render(size);
    return surface &&
           cairo_surface_write_to_png_stream(surface.get(), append_bytes, &out) == CAIRO_STATUS_SUCCESS;
}

bool write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return static_cast<bool>(file);
}

void put16(std::vector<unsigned char>& out, unsigned v) {
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
}
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// A Windows icon whose entries are PNG images (read by every Windows since Vista and by the
// usual Linux image loaders).
bool write_ico(const std::string& path) {
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    const unsigned count = sizeof sizes / sizeof sizes[0];
    std::vector<std::vector<unsigned char>> images(count);
    for (unsigned i = 0; i < count; ++i) {
        if (!png_bytes(sizes[i], images[i])) return false;
    }
    std::vector<unsigned char> out;
    put16(out, 0);  // reserved
    put16(out, 1);  // type: icon
    put16(out, count);
    std::uint32_t offset = 6 + 16 * count;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned dim = sizes[i] >= 256 ? 0 : sizes[i];  // 0 stands for 256
        out.push_back(dim);
        out.push_back(dim);
        out.push_back(0);  // no palette
        out.push_back(0);  // reserved
        put16(out, 1);     // colour planes
        put16(out, 32);    // bits per pixel
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
    return write_file(path, out);
}

bool write_window_icon_source(const std::string& path) {
    Surface surface = render(32);
    if (!surface) return false;
    const std::vector<unsigned char> pixels = straight_rgba(surface.get());
    std::string src =
        "// Generated at build time by draw_icon from the one drawing of the icon. Do not edit.\n"
        "#include \"context/default_icon.h\"\n\n"
        "namespace kelmi::context {\n"
        "namespace {\n"
        "constexpr unsigned char kPixels[kDefaultIconBytes] = {\n";
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        src += i % 16 == 0 ? "    " : " ";
        src += std::to_string(pixels[i]);
        src += i % 16 == 15 ? ",\n" : ",";
    }
    src +=
        "};\n"
        "}  // namespace\n\n"
        "std::span<const unsigned char, kDefaultIconBytes> default_window_icon() {\n"
        "    return std::span<const unsigned char, kDefaultIconBytes>(kPixels, kDefaultIconBytes);\n"
        "}\n"
        "}  // namespace kelmi::context\n";
    return write_file(path, std::vector<unsigned char>(src.begin(), src.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <window-icon.cpp> <icons-dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[2];
    struct Png {
        const char* name;
        int size;
    };
    const Png pngs[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
    bool ok = write_window_icon_source(argv[1]);
    for (const Png& png : pngs) {
        std::vector<unsigned char> bytes;
        ok = ok && png_bytes(png.size, bytes) && write_file(dir + "/" + png.name, bytes);
    }
    ok = ok && write_ico(dir + "/icon.ico");
    cairo_debug_reset_static_data();
    if (!ok) {
        std::fprintf(stderr, "draw_icon: could not render or write the icons\n");
        return 1;
    }
    return 0;
}
