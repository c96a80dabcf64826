// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/spectrogram.h"

#include <kiss_fftr.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>

#include "listen/font.h"

namespace kv {

namespace {

// Layout, in pixels.
constexpr unsigned LEFT = 40;      // frequency labels
constexpr unsigned RIGHT = 16;
constexpr unsigned TOP = 20;       // title line
constexpr unsigned SPEC_H = 240;   // the spectrogram itself
constexpr unsigned AXIS_H = 18;    // time ticks and seconds
constexpr unsigned LANE_H = 128;   // step labels, written downwards
constexpr unsigned BOTTOM = 16;    // the legend
constexpr unsigned LABEL_CHARS = 21;
constexpr double SHOWN_DB = 70.0;  // colour range below the loudest point
constexpr double TOP_HZ = 12000.0;

struct rgb {
    std::uint8_t r, g, b;
};
constexpr rgb BACKGROUND{24, 24, 28};
constexpr rgb TEXT{230, 230, 230};
constexpr rgb DIM{120, 120, 130};
constexpr rgb HEARD{90, 230, 90};
constexpr rgb SILENT{170, 170, 170};
constexpr rgb MISSING{255, 90, 90};   // a pulse or burst that made no sound
constexpr rgb BOUNDARY{255, 255, 255};

// Dark to bright: black, violet, red, orange, pale yellow.
constexpr std::array<rgb, 5> PALETTE{{{0, 0, 0}, {60, 10, 110}, {190, 30, 70}, {250, 140, 10}, {255, 255, 190}}};

rgb colour_of(double v) { // v in [0, 1]
    v = std::clamp(v, 0.0, 1.0) * (PALETTE.size() - 1);
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(v), PALETTE.size() - 2);
    const double f = v - static_cast<double>(i);
    auto mix = [&](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(std::lround(a + (b - a) * f)); };
    return {mix(PALETTE[i].r, PALETTE[i + 1].r), mix(PALETTE[i].g, PALETTE[i + 1].g), mix(PALETTE[i].b, PALETTE[i + 1].b)};
}

struct canvas {
    unsigned w, h;
    std::vector<std::uint8_t> px; // RGB rows, top first

    canvas(unsigned width, unsigned height) : w(width), h(height), px(std::size_t{width} * height * 3) {
        for (std::size_t i = 0; i < px.size(); i += 3) {
            px[i] = BACKGROUND.r;
            px[i + 1] = BACKGROUND.g;
            px[i + 2] = BACKGROUND.b;
        }
    }
    void set(long x, long y, rgb c) {
        if (x < 0 || y < 0 || x >= static_cast<long>(w) || y >= static_cast<long>(h)) return;
        std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    // Left to right from (x, y), the glyphs' top left.
    void text(long x, long y, std::string_view s, rgb c) {
        for (char ch : s) {
            const glyph& g = glyph_of(ch);
            for (int gy = 0; gy < GLYPH_H; ++gy)
                for (int gx = 0; gx < GLYPH_W; ++gx)
                    if (g.rows[gy][gx] == '#') set(x + gx, y + gy, c);
            x += GLYPH_W + 1;
        }
    }
    // Top to bottom from (x, y), turned a quarter clockwise: the tops of
    // the glyphs face right, toward the later steps.
    void text_down(long x, long y, std::string_view s, rgb c) {
        for (char ch : s) {
            const glyph& g = glyph_of(ch);
            for (int gy = 0; gy < GLYPH_H; ++gy)
                for (int gx = 0; gx < GLYPH_W; ++gx)
                    if (g.rows[gy][gx] == '#') set(x + (GLYPH_H - 1 - gy), y + gx, c);
            y += GLYPH_W + 1;
        }
    }
};

std::size_t hop_of(std::size_t samples, unsigned rate) {
    const std::size_t min_hop = std::max(1u, rate / 100);
    return std::max(min_hop, (samples + SPECTROGRAM_MAX_COLUMNS - 1) / SPECTROGRAM_MAX_COLUMNS);
}

unsigned columns_of(std::size_t samples, unsigned rate) {
    const std::size_t hop = hop_of(samples, rate);
    return static_cast<unsigned>(std::max<std::size_t>(1, (samples + hop - 1) / hop));
}

struct fftr_free {
    void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};

// Magnitudes in dB relative to a full-scale sine, one column per hop, each
// row the loudest bin of its frequency band.
std::vector<float> stft_db(const audio_take& take, unsigned cols, std::size_t hop, double top_hz) {
    const int n = take.rate >= 32000 ? 1024 : 512;
    std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, fftr_free> cfg(kiss_fftr_alloc(n, 0, nullptr, nullptr));
    std::vector<float> window(n), in(n);
    for (int i = 0; i < n; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
    std::vector<kiss_fft_cpx> out(n / 2 + 1);
    std::vector<float> db(std::size_t{cols} * SPEC_H, -200.0f);
    const double bin_hz = static_cast<double>(take.rate) / n;
    const double ref = n / 4.0; // a full-scale sine under the Hann window
    for (unsigned c = 0; c < cols; ++c) {
        const long centre = static_cast<long>(c * hop + hop / 2);
        for (int i = 0; i < n; ++i) {
            const long k = centre - n / 2 + i;
            const float s = k >= 0 && k < static_cast<long>(take.samples.size()) ? take.samples[k] / 32768.0f : 0.0f;
            in[i] = s * window[i];
        }
        kiss_fftr(cfg.get(), in.data(), out.data());
        for (unsigned row = 0; row < SPEC_H; ++row) {
            // Row 0 is the top (top_hz); each row spans top_hz / SPEC_H.
            const double f_lo = top_hz * (SPEC_H - 1 - row) / SPEC_H, f_hi = top_hz * (SPEC_H - row) / SPEC_H;
            const int b_lo = static_cast<int>(std::floor(f_lo / bin_hz));
            const int b_hi = std::max(b_lo, static_cast<int>(std::ceil(f_hi / bin_hz)) - 1);
            double best = 0;
            for (int b = b_lo; b <= std::min(b_hi, n / 2); ++b)
                best = std::max(best, std::hypot(static_cast<double>(out[b].r), static_cast<double>(out[b].i)));
            db[std::size_t{row} * cols + c] = static_cast<float>(best > 0 ? 20.0 * std::log10(best / ref) : -200.0);
        }
    }
    return db;
}

std::string label_of(const step_mark& m) {
    std::string s = m.sound.empty() ? m.action : std::string(1, m.key) + " " + m.sound;
    if (s.size() > LABEL_CHARS) s.resize(LABEL_CHARS);
    return s;
}

} // namespace

image_size spectrogram_size(std::size_t samples, unsigned rate) {
    return {LEFT + columns_of(samples, rate) + RIGHT, TOP + SPEC_H + AXIS_H + LANE_H + BOTTOM};
}

bool write_spectrogram(const std::string& path, const audio_take& take, const listen_result& r,
                       const std::vector<step_mark>& marks, std::string& error) {
    if (take.rate == 0) {
        error = "kvbench: --spectrogram " + path + ": nothing was captured";
        return false;
    }
    const image_size size = spectrogram_size(take.samples.size(), take.rate);
    const std::size_t hop = hop_of(take.samples.size(), take.rate);
    const unsigned cols = columns_of(take.samples.size(), take.rate);
    const double top_hz = std::min(TOP_HZ, take.rate / 2.0);
    canvas img(size.width, size.height);

    const std::vector<float> db = stft_db(take, cols, hop, top_hz);
    const double loudest = std::max(-SHOWN_DB, static_cast<double>(*std::max_element(db.begin(), db.end())));
    const double low = loudest - SHOWN_DB;
    for (unsigned row = 0; row < SPEC_H; ++row)
        for (unsigned c = 0; c < cols; ++c)
            img.set(LEFT + c, TOP + row, colour_of((db[std::size_t{row} * cols + c] - low) / SHOWN_DB));

    char line[160];
    std::snprintf(line, sizeof line, "%s  %u HZ  FLOOR %.0f DBFS  COLOUR %.0f TO %.0f DB", take.source.c_str(),
                  take.rate, r.floor_dbfs, low, loudest);
    img.text(LEFT, 6, line, TEXT);

    // Frequency axis: a tick and label every 2 kHz (every 1 kHz below 4 kHz).
    const double f_step = top_hz > 4000 ? 2000 : 1000;
    for (double f = 0; f <= top_hz + 1; f += f_step) {
        const long y = TOP + SPEC_H - 1 - std::lround(f / top_hz * (SPEC_H - 1));
        for (long x = LEFT - 4; x < static_cast<long>(LEFT); ++x) img.set(x, y, DIM);
        std::snprintf(line, sizeof line, "%.0fK", f / 1000);
        img.text(LEFT - 6 - static_cast<long>(std::string_view(line).size()) * 6, y - 3, line, TEXT);
    }

    // Time axis: ticks at a round number of seconds at least 40 px apart.
    const double px_per_s = static_cast<double>(take.rate) / static_cast<double>(hop);
    const double seconds = static_cast<double>(take.samples.size()) / take.rate;
    double t_step = 1;
    for (double s : {1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 60.0, 120.0, 300.0, 600.0})
        if ((t_step = s) * px_per_s >= 40) break;
    const long axis_y = TOP + SPEC_H;
    for (unsigned c = 0; c < cols; ++c) img.set(LEFT + c, axis_y, DIM);
    for (double t = 0; t <= seconds; t += t_step) {
        const long x = LEFT + std::lround(t * px_per_s);
        for (long y = axis_y; y < axis_y + 4; ++y) img.set(x, y, DIM);
        std::snprintf(line, sizeof line, "%.0fS", t);
        img.text(x - 2, axis_y + 7, line, DIM);
    }

    // Each sending step: a dotted line through the picture from its first
    // write, and its name below the axis, coloured by what was heard.
    long next_free = 0;
    for (const step_heard& h : r.steps) {
        const step_mark& m = marks[h.mark];
        const long x = LEFT + static_cast<long>(h.first / hop);
        for (long y = TOP; y < axis_y; y += 2) img.set(x, y, BOUNDARY);
        const rgb c = h.heard ? HEARD : m.must_sound ? MISSING : SILENT;
        // Labels that would overlap move right, a line joining them to their step.
        const long lx = std::max(x - 3, next_free);
        for (long xx = x; xx <= lx + 3; ++xx) img.set(xx, axis_y + AXIS_H - 2, c);
        img.text_down(lx, axis_y + AXIS_H, label_of(m), c);
        next_free = lx + GLYPH_H + 2;
    }

    img.text(LEFT, static_cast<long>(size.height) - 11, "HEARD", HEARD);
    img.text(LEFT + 42, static_cast<long>(size.height) - 11, "SILENT", SILENT);
    img.text(LEFT + 90, static_cast<long>(size.height) - 11, "SILENT PULSE OR BURST", MISSING);

    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = size.width;
    out.height = size.height;
    out.format = PNG_FORMAT_RGB;
    if (png_image_write_to_file(&out, path.c_str(), 0, img.px.data(), 0, nullptr) == 0) {
        error = "kvbench: cannot write " + path + ": " + out.message;
        png_image_free(&out);
        return false;
    }
    return true;
}

} // namespace kv
