// The default window icon and the desktop icon files rendered from the one drawing.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/handle.h"
#include "context/default_icon.h"

namespace {

using kelmi::context::default_window_icon;
using kelmi::context::kDefaultIconSize;

// Channels are ints, so differences can go negative and products such as 255 * 255 fit.
struct Pixel {
    int r, g, b, a;
};

// No range check: x and y must be 0 to 31. Pixel (31, 31) starts at (31 * 32 + 31) * 4 = 4092, and
// its alpha is the last byte, 4095.
Pixel at(int x, int y) {
    const auto icon = default_window_icon();
    const std::size_t i = (static_cast<std::size_t>(y) * kDefaultIconSize + x) * 4;
    return {icon[i], icon[i + 1], icon[i + 2], icon[i + 3]};
}

// Compares each colour channel by itself and ignores alpha, so callers look at alpha first.
bool near(const Pixel& p, int r, int g, int b, int tolerance) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

// A file that cannot be opened gives an empty vector, which the size checks of the callers then
// turn into a failure.
std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. 00 00 02 00 gives 512.
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
unsigned le16(const unsigned char* p) {
    return p[0] | p[1] << 8;
}
// The low half comes first: 16 01 00 00 gives 0x116, or 278.
std::uint32_t le32(const unsigned char* p) {
    return le16(p) | std::uint32_t{le16(p + 2)} << 16;
}

// Width and height from a PNG's IHDR chunk, or 0 x 0 when the bytes are not an 8-bit RGBA PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const unsigned char* data, std::size_t size) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 33 bytes are the signature (8) and a whole IHDR chunk: length (4), type (4), data (13) and
    // checksum (4). Testing the size first keeps all later reads in range, also for an empty file.
    if (size < 33 || !std::equal(kSignature, kSignature + 8, data)) return {0, 0};
    if (std::string(reinterpret_cast<const char*>(data + 12), 4) != "IHDR") return {0, 0};
    if (data[24] != 8 || data[25] != 6) return {0, 0};  // bit depth 8, colour type RGBA
    // The IHDR data starts at byte 16 with width and height, both big-endian.
    return {be32(data + 16), be32(data + 20)};
}

const std::string kIconsDir = KELMI_DESKTOP_ICONS_DIR;

// The loops in these tests use literal coordinates up to 31 while at() uses kDefaultIconSize, so
// this size has to hold for them to cover the picture.
TEST(PackagingIcon, IsThirtyTwoSquareRgba) {
    EXPECT_EQ(kDefaultIconSize, 32);
    EXPECT_EQ(default_window_icon().size(), 4096u);
    // Static storage: every call hands out the same bytes.
    EXPECT_EQ(default_window_icon().data(), default_window_icon().data());
}

TEST(PackagingIcon, CornersAreClearAndTheirEdgesSoft) {
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
        EXPECT_EQ(at(x, y).a, 0) << x << "," << y;
    }
    // The rounded corners are anti-aliased: partly transparent pixels exist in each corner, and
    // with straight alpha they keep the tile's own colour instead of darkening towards black.
    const int corners[4][2] = {{0, 0}, {24, 0}, {0, 24}, {24, 24}};
    // Each entry is the upper left pixel of an 8 x 8 box, so 24 covers 24 to 31.
    for (const auto& corner : corners) {
        int soft = 0;
        for (int y = corner[1]; y < corner[1] + 8; ++y) {
            for (int x = corner[0]; x < corner[0] + 8; ++x) {
                const Pixel p = at(x, y);
                if (p.a == 0 || p.a == 255) continue;
                ++soft;
                // Fainter pixels count as soft but their colour is not checked. Premultiplied
                // values would fail here: 241 at alpha 128 would be stored as 121, far outside 233
                // to 249.
                if (p.a >= 64) {
                    EXPECT_TRUE(near(p, 241, 252, 249, 8)) << x << "," << y << " a=" << p.a;
                }
            }
        }
        EXPECT_GE(soft, 3) << "corner at " << corner[0] << "," << corner[1];
    }
}

TEST(PackagingIcon, CentreIsOpaque) {
    for (int y = 4; y < 28; ++y) {
        for (int x = 4; x < 28; ++x) EXPECT_EQ(at(x, y).a, 255) << x << "," << y;
    }
}

TEST(PackagingIcon, DominantColoursAreMintGreenAndDarkGreen) {
    // dark_x and dark_y sum the coordinates of the dark pixels, for their mean position below.
    int mint = 0, green = 0, dark = 0, dark_x = 0, dark_y = 0, opaque = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const Pixel p = at(x, y);
            // Edge pixels that are partly clear stay out of the colour counts and out of the total
            // they are measured against.
            if (p.a != 255) continue;
            ++opaque;
            // The three colour ranges do not overlap: green is at least 242 for mint, 163 to 183
            // for green and 43 to 75 for dark. No pixel counts twice in the sum below.
            if (near(p, 241, 252, 249, 10)) ++mint;
            if (near(p, 13, 173, 134, 10)) ++green;
            if (near(p, 13, 59, 46, 16)) {
                ++dark;
                dark_x += x;
                dark_y += y;
            }
        }
    }
    EXPECT_GE(mint, 300);
    EXPECT_GE(green, 120);
    EXPECT_GE(dark, 15);
    // Together they are most of the picture; the rest is the fold, the text lines and edges.
    EXPECT_GE(mint + green + dark, opaque * 6 / 10);
    // Guards the divisions below, because the EXPECT on the dark count reports a failure but lets
    // the test go on.
    ASSERT_GT(dark, 0);
    // The ring sits at the page's lower right.
    EXPECT_GT(dark_x / dark, 18);
    // The mean is cut to a whole number, so it must reach 19, against 15.5 for the middle of the
    // picture.
    EXPECT_GT(dark_y / dark, 18);
}

// The embedded pixels are the 32 x 32 file's pixels: same drawing, same rows, same channel order.
TEST(PackagingIcon, WindowIconMatchesThe32PixelFile) {
    const std::string path = kIconsDir + "/32x32.png";
    using SurfacePtr = kelmi::HandlePtr<cairo_surface_t,
                                        kelmi::RefFunctions<cairo_surface_reference, cairo_surface_destroy>>;
    const auto png = SurfacePtr::adopt(cairo_image_surface_create_from_png(path.c_str()));
    // Cairo returns a surface object even when loading fails, with the error in its status, so a
    // null check would not catch a missing file.
    ASSERT_EQ(cairo_surface_status(png.get()), CAIRO_STATUS_SUCCESS) << path;
    ASSERT_EQ(cairo_image_surface_get_width(png.get()), 32);
    ASSERT_EQ(cairo_image_surface_get_height(png.get()), 32);
    // Cairo asks for a flush before its pixel memory is read directly.
    cairo_surface_flush(png.get());
    const unsigned char* data = cairo_image_surface_get_data(png.get());
    // Rows are stepped by the stride in bytes, which Cairo chooses and which may exceed width * 4.
    const int stride = cairo_image_surface_get_stride(png.get());
    int mismatches = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Each pixel is one 32-bit word in native byte order with alpha on top, then red,
            // green and blue. Shifting the word gives the channels on any byte order.
            const std::uint32_t word = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
            const int a = word >> 24;
            const Pixel p = at(x, y);
            // Cairo keeps premultiplied values: premultiply ours to compare.
            const int ours[3] = {(p.r * p.a + 127) / 255, (p.g * p.a + 127) / 255, (p.b * p.a + 127) / 255};
            const int theirs[3] = {int(word >> 16 & 0xff), int(word >> 8 & 0xff), int(word & 0xff)};
            bool same = a == p.a;
            // Alpha must match exactly, but colours may differ by 1 for rounding: 241 at alpha 128
            // gives (30848 + 127) / 255 = 121, so 120 to 122 pass. At alpha 0 ours become 0
            // whatever the stored colour.
            for (int c = 0; c < 3; ++c) same = same && std::abs(ours[c] - theirs[c]) <= 1;
            if (!same) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(PackagingIcon, DesktopPngsHaveTheirSizes) {
    // The @2x file is named for 128 but holds twice that in pixels.
    const std::pair<const char*, std::uint32_t> files[] = {
        {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
    for (const auto& [name, size] : files) {
        const auto bytes = read_file(kIconsDir + "/" + name);
        // A missing or different kind of file reads as 0 x 0 and fails here under its name.
        EXPECT_EQ(png_size(bytes.data(), bytes.size()), std::make_pair(size, size)) << name;
    }
}

TEST(PackagingIcon, IcoListsSeveralSizesEachAValidPng) {
    const auto ico = read_file(kIconsDir + "/icon.ico");
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(le16(&ico[0]), 0u);  // reserved
    EXPECT_EQ(le16(&ico[2]), 1u);  // an icon, not a cursor
    const unsigned count = le16(&ico[4]);
    // A 16-byte entry per image follows the 6-byte header, so 4 images need at least 70 bytes.
    // This must hold before the loop reads entries.
    ASSERT_GE(ico.size(), 6 + 16u * count);
    std::set<std::uint32_t> sizes;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char* entry = &ico[6 + 16 * i];
        // One byte cannot hold 256, so the format writes it as 0.
        const std::uint32_t dim = entry[0] == 0 ? 256 : entry[0];
        EXPECT_EQ(entry[0], entry[1]) << "entry " << i << " is not square";
        const std::uint32_t length = le32(entry + 8), offset = le32(entry + 12);
        // Added in 64 bits: an offset of 0xfffffff0 with length 0x20 would wrap to 0x10 in 32 bits
        // and pass.
        ASSERT_LE(std::uint64_t{offset} + length, ico.size()) << "entry " << i;
        // The size in the entry must agree with the one inside the image it points to.
        EXPECT_EQ(png_size(&ico[offset], length), std::make_pair(dim, dim)) << "entry " << i;
        sizes.insert(dim);
    }
    // These four are required; further sizes in the file are allowed.
    for (std::uint32_t wanted : {16u, 32u, 48u, 256u}) EXPECT_TRUE(sizes.count(wanted)) << wanted;
}

}  // namespace
