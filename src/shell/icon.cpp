#include "kelvane/shell/context.hpp"

namespace kelvane::shell {

namespace {

// A thick green ring, open to the right, on the page's surface colour; every pixel opaque. Drawn
// at compile time (4 x 4 samples per pixel for soft edges) so the program holds it raw.
constexpr IconPixels draw_icon()
{
    constexpr int bg[3] = { 0x0d, 0x0f, 0x12 };
    constexpr int fg[3] = { 0x36, 0xdb, 0x85 };
    constexpr double outer = 13.0, inner = 7.5, center = 16.0;
    IconPixels px {};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            int hits = 0;
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    double dx = x + (sx + 0.5) / 4.0 - center;
                    double dy = y + (sy + 0.5) / 4.0 - center;
                    double r2 = dx * dx + dy * dy;
                    bool in_ring = r2 <= outer * outer && r2 >= inner * inner;
                    // The opening: a wedge of about 75 degrees around the +x axis.
                    bool in_gap = dx > 0 && (dy < 0 ? -dy : dy) < dx * 0.78;
                    if (in_ring && !in_gap)
                        ++hits;
                }
            }
            int i = (y * kIconSize + x) * 4;
            for (int c = 0; c < 3; ++c)
                px[i + c] = static_cast<std::uint8_t>((bg[c] * (16 - hits) + fg[c] * hits + 8) / 16);
            px[i + 3] = 0xff;
        }
    }
    return px;
}

constexpr IconPixels kIcon = draw_icon();

} // namespace

const IconPixels& default_icon_rgba() { return kIcon; }

} // namespace kelvane::shell
