// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/qr.h"

#include <qrencode.h>

#include <memory>

namespace kv {

std::string qr_text(const std::string& text) {
    const std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L),
                                                          QRcode_free);
    if (code == nullptr) return {};
    constexpr int QUIET = 4;
    const int w = code->width;
    const int size = w + 2 * QUIET;
    // Dark: a module of the symbol with its low bit set; the quiet zone is light.
    auto dark = [&](int x, int y) {
        x -= QUIET;
        y -= QUIET;
        return x >= 0 && y >= 0 && x < w && y < w && (code->data[y * w + x] & 1) != 0;
    };
    std::string out;
    for (int y = 0; y < size; y += 2) {
        for (int x = 0; x < size; ++x) {
            const bool top = !dark(x, y);
            const bool bottom = y + 1 < size && !dark(x, y + 1);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += '\n';
    }
    return out;
}

} // namespace kv
