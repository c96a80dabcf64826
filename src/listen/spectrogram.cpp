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
#include <string_view>
#include <type_traits>

#include "listen/font.h"

namespace kv {

namespace {

// Layout, in pixels. Each strip: the spectrum, the time axis, the step
// labels, and the reference lane when there is one.
constexpr unsigned LEFT = 56;      // frequency labels
constexpr unsigned RIGHT = 16;
constexpr unsigned TITLE_H = 20;
constexpr unsigned SPEC_H = 240;   // the spectrum itself
constexpr unsigned AXIS_H = 22;    // time ticks and their labels
constexpr unsigned LABEL_CHARS = 24;
constexpr unsigned LANE_H = 8 + LABEL_CHARS * (GLYPH_W + 1); // step labels, written downwards
constexpr unsigned REF_H = 120;    // takes drawn under their steps
constexpr unsigned STRIP_GAP = 14;
constexpr unsigned LEGEND_H = 30;
constexpr long LABEL_PITCH = GLYPH_H + 3; // labels at least this far apart
constexpr double SHOWN_DB = 70.0;  // colour range below the loudest point
constexpr double TOP_HZ = 12000.0;
constexpr double LOG_LOW_HZ = 50.0;

struct rgb {
    std::uint8_t r, g, b;
};
constexpr rgb BACKGROUND{24, 24, 28};
constexpr rgb TEXT{230, 230, 230};
constexpr rgb DIM{140, 140, 150};
constexpr rgb HEARD{90, 230, 90};
constexpr rgb SILENT{170, 170, 170};
constexpr rgb MISSING{255, 90, 90};   // a pulse or burst that made no sound
constexpr rgb UNMEASURED{110, 150, 230};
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

long text_width(std::string_view s) { return static_cast<long>(s.size()) * (GLYPH_W + 1); }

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

// The frequency axis: row 0 at the top, SPEC_H - 1 at the bottom.
struct frequency_axis {
    double top_hz;
    bool log;
    double low_hz() const { return log ? LOG_LOW_HZ : 0.0; }
    // The frequency at height y from the bottom edge, y in [0, SPEC_H].
    double hz_at(double y) const {
        const double f = y / SPEC_H;
        return log ? LOG_LOW_HZ * std::pow(top_hz / LOG_LOW_HZ, f) : top_hz * f;
    }
    // The row a frequency is drawn on.
    long row_of(double hz) const {
        const double f = log ? std::log(hz / LOG_LOW_HZ) / std::log(top_hz / LOG_LOW_HZ) : hz / top_hz;
        return static_cast<long>(SPEC_H) - 1 - std::lround(f * (SPEC_H - 1));
    }
};

struct fftr_free {
    void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};

// Magnitudes in dB relative to a full-scale sine, `cols` columns of `hop`
// samples from sample `from` of `x`. Each column is the loudest of the
// transforms every half window inside it, so a click between two columns'
// centres is not lost on a long run's scale; each row the loudest bin of its
// frequency band.
std::vector<float> stft_db(const std::vector<std::int16_t>& x, unsigned rate, std::size_t from, unsigned cols, std::size_t hop,
                           const frequency_axis& axis) {
    const int n = (rate >= 32000 ? 1024 : 512) * (axis.log ? 2 : 1);
    std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, fftr_free> cfg(kiss_fftr_alloc(n, 0, nullptr, nullptr));
    std::vector<float> window(n), in(n);
    for (int i = 0; i < n; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
    std::vector<kiss_fft_cpx> out(n / 2 + 1);
    std::vector<double> mag(n / 2 + 1);
    std::vector<float> db(std::size_t{cols} * SPEC_H, -200.0f);
    const double bin_hz = static_cast<double>(rate) / n;
    const double ref = n / 4.0; // a full-scale sine under the Hann window
    // Each row's bins, once.
    std::array<std::pair<int, int>, SPEC_H> bins{};
    for (unsigned row = 0; row < SPEC_H; ++row) {
        const double f_lo = axis.hz_at(SPEC_H - 1 - row), f_hi = axis.hz_at(SPEC_H - row);
        const int b_lo = std::min(n / 2, static_cast<int>(std::floor(f_lo / bin_hz + 0.5)));
        bins[row] = {b_lo, std::min(n / 2, std::max(b_lo, static_cast<int>(std::ceil(f_hi / bin_hz - 0.5))))};
    }
    const std::size_t step = std::min<std::size_t>(hop, static_cast<std::size_t>(n / 2));
    for (unsigned c = 0; c < cols; ++c) {
        std::fill(mag.begin(), mag.end(), 0.0);
        const std::size_t col_from = from + c * hop;
        for (std::size_t centre = col_from + step / 2; centre < col_from + std::max(hop, step); centre += step) {
            for (int i = 0; i < n; ++i) {
                const long k = static_cast<long>(centre) - n / 2 + i;
                const float s = k >= 0 && k < static_cast<long>(x.size()) ? x[static_cast<std::size_t>(k)] / 32768.0f : 0.0f;
                in[i] = s * window[i];
            }
            kiss_fftr(cfg.get(), in.data(), out.data());
            for (int b = 0; b <= n / 2; ++b)
                mag[b] = std::max(mag[b], std::hypot(static_cast<double>(out[b].r), static_cast<double>(out[b].i)));
        }
        for (unsigned row = 0; row < SPEC_H; ++row) {
            double best = 0;
            for (int b = bins[row].first; b <= bins[row].second; ++b) best = std::max(best, mag[b]);
            db[std::size_t{row} * cols + c] = static_cast<float>(best > 0 ? 20.0 * std::log10(best / ref) : -200.0);
        }
    }
    return db;
}

std::string label_of(const step_heard& h, const step_mark& m) {
    std::string s = std::to_string(h.mark + 1) + ": " + (m.sound.empty() ? m.action : std::string(1, m.key) + " " + m.sound);
    if (s.size() > LABEL_CHARS) s.resize(LABEL_CHARS);
    return s;
}

rgb colour_of(const step_heard& h, const step_mark& m) {
    if (!h.measured) return UNMEASURED;
    return h.heard ? HEARD : m.must_sound ? MISSING : SILENT;
}

// The seconds between ticks: a round number at least `min_px` apart.
double tick_seconds(double px_per_s, double min_px) {
    for (double s : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 60.0, 120.0, 300.0, 600.0, 1200.0, 1800.0, 3600.0})
        if (s * px_per_s >= min_px) return s;
    return 7200.0;
}

std::string seconds_text(double t, double step) {
    char b[32];
    if (step >= 60 && t >= 60)
        std::snprintf(b, sizeof b, "%d:%02d", static_cast<int>(t) / 60, static_cast<int>(t) % 60);
    else
        std::snprintf(b, sizeof b, step < 1 ? "%.1f s" : "%.0f s", t);
    return b;
}

std::string hz_text(double f) {
    char b[32];
    if (f >= 1000)
        std::snprintf(b, sizeof b, "%g kHz", f / 1000);
    else
        std::snprintf(b, sizeof b, "%g Hz", f);
    return b;
}

unsigned strip_height(bool reference_lane) { return SPEC_H + AXIS_H + LANE_H + (reference_lane ? REF_H : 0) + STRIP_GAP; }

} // namespace

spectrogram_layout spectrogram_layout_of(std::size_t samples, unsigned rate, const listen_result& r,
                                         const spectrogram_options& o) {
    spectrogram_layout l;
    if (rate == 0) return l;
    const double seconds = static_cast<double>(std::max<std::size_t>(samples, 1)) / rate;
    // The median gap between sending steps, for a scale that keeps labels apart.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < r.steps.size(); ++i)
        gaps.push_back(static_cast<double>(r.steps[i].first - r.steps[i - 1].first) / rate);
    // As fine as fills one strip, or keeps the median step a label apart.
    double px_per_s = static_cast<double>(SPECTROGRAM_STRIP_COLUMNS) / seconds;
    if (!gaps.empty()) {
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        const double median = gaps[gaps.size() / 2];
        if (median > 0) px_per_s = std::max(px_per_s, static_cast<double>(LABEL_PITCH) / median);
    }
    px_per_s = std::min(px_per_s, SPECTROGRAM_MAX_PX_PER_S);
    const double most = static_cast<double>(SPECTROGRAM_STRIP_COLUMNS) * SPECTROGRAM_MAX_STRIPS / seconds;
    px_per_s = std::min(px_per_s, most);
    l.hop = std::max<std::size_t>(std::max(1u, rate / 100), static_cast<std::size_t>(std::ceil(rate / px_per_s)));
    l.columns = static_cast<unsigned>(std::max<std::size_t>(1, (samples + l.hop - 1) / l.hop));
    l.strips = (l.columns + SPECTROGRAM_STRIP_COLUMNS - 1) / SPECTROGRAM_STRIP_COLUMNS;
    l.strip_columns = (l.columns + l.strips - 1) / l.strips;
    l.reference_lane = !o.under_steps.empty();
    l.size.width = std::max(SPECTROGRAM_MIN_WIDTH, LEFT + l.strip_columns + RIGHT);
    l.size.height = TITLE_H + l.strips * strip_height(l.reference_lane) + LEGEND_H;
    return l;
}

bool write_spectrogram(const std::string& path, const audio_take& take, const listen_result& r,
                       const std::vector<step_mark>& marks, std::string& error, const spectrogram_options& o) {
    if (take.rate == 0) {
        error = "kvbench: --spectrogram " + path + ": nothing was captured";
        return false;
    }
    const spectrogram_layout l = spectrogram_layout_of(take.samples.size(), take.rate, r, o);
    const frequency_axis axis{std::min(TOP_HZ, take.rate / 2.0), o.log_frequency};
    canvas img(l.size.width, l.size.height);

    const std::vector<float> db = stft_db(take.samples, take.rate, 0, l.columns, l.hop, axis);
    const double loudest = std::max(-SHOWN_DB, static_cast<double>(*std::max_element(db.begin(), db.end())));
    const double low = loudest - SHOWN_DB;
    const double px_per_s = static_cast<double>(take.rate) / static_cast<double>(l.hop);
    const double seconds = static_cast<double>(take.samples.size()) / take.rate;

    char line[256];
    std::snprintf(line, sizeof line, "  %u Hz, floor %.0f dBFS, margin %g dB%s", take.rate, r.floor_dbfs, r.margin_db,
                  l.strips > 1 ? ", in strips one under the other" : "");
    img.text(LEFT, 6, take.source + line, TEXT);

    // A step's column, and its strip and x within it.
    const auto strip_of = [&](std::size_t col) { return std::min<std::size_t>(col / l.strip_columns, l.strips - 1); };
    const auto strip_top = [&](std::size_t s) { return static_cast<long>(TITLE_H + s * strip_height(l.reference_lane)); };

    // Labels that fit, the silent pulses' first, then the rest in run order;
    // a step left without one is still marked by a tick.
    // A label moves right by up to LABEL_SHIFT labels to find room, joined to its step.
    constexpr long LABEL_SHIFT = 3;
    std::vector<long> label_x(r.steps.size(), -1); // within the strip, -1 for none
    std::vector<std::vector<long>> taken(l.strips); // label x positions per strip, sorted
    const auto try_label = [&](std::size_t i) {
        const std::size_t col = r.steps[i].first / l.hop;
        const std::size_t s = strip_of(col);
        const long x0 = static_cast<long>(col - s * l.strip_columns);
        std::vector<long>& t = taken[s];
        for (long x = x0; x <= x0 + LABEL_SHIFT * LABEL_PITCH && x < static_cast<long>(l.strip_columns); ++x) {
            const auto at = std::lower_bound(t.begin(), t.end(), x);
            if ((at != t.end() && *at - x < LABEL_PITCH) || (at != t.begin() && x - *(at - 1) < LABEL_PITCH)) continue;
            t.insert(at, x);
            label_x[i] = x;
            return;
        }
    };
    for (std::size_t i = 0; i < r.steps.size(); ++i)
        if (r.steps[i].measured && !r.steps[i].heard && marks[r.steps[i].mark].must_sound) try_label(i);
    for (std::size_t i = 0; i < r.steps.size(); ++i)
        if (label_x[i] < 0) try_label(i);

    const double f_step = axis.top_hz > 4000 ? 2000 : 1000;
    const double t_step = tick_seconds(px_per_s, 60);
    for (std::size_t s = 0; s < l.strips; ++s) {
        const long top = strip_top(s);
        const std::size_t c0 = s * l.strip_columns;
        const std::size_t c1 = std::min<std::size_t>(l.columns, c0 + l.strip_columns);
        for (unsigned row = 0; row < SPEC_H; ++row)
            for (std::size_t c = c0; c < c1; ++c)
                img.set(LEFT + static_cast<long>(c - c0), top + row,
                        colour_of((db[std::size_t{row} * l.columns + c] - low) / SHOWN_DB));

        // Frequency axis: ticks and labels with their unit.
        std::vector<double> ticks;
        if (axis.log) {
            for (double f : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0})
                if (f <= axis.top_hz) ticks.push_back(f);
        } else {
            for (double f = 0; f <= axis.top_hz + 1; f += f_step) ticks.push_back(f);
        }
        for (double f : ticks) {
            const long y = top + axis.row_of(std::max(f, axis.low_hz()));
            for (long x = LEFT - 4; x < static_cast<long>(LEFT); ++x) img.set(x, y, DIM);
            const std::string t = f == 0 ? "0" : hz_text(f);
            img.text(LEFT - 6 - text_width(t), std::clamp(y - 3, top, top + static_cast<long>(SPEC_H) - GLYPH_H), t, TEXT);
        }

        // Time axis: a line, ticks at round seconds, their labels under them
        // (each inside the strip).
        const long axis_y = top + SPEC_H;
        for (std::size_t c = c0; c < c1; ++c) img.set(LEFT + static_cast<long>(c - c0), axis_y, DIM);
        const double t0 = static_cast<double>(c0 * l.hop) / take.rate, t1 = static_cast<double>(c1 * l.hop) / take.rate;
        for (double t = std::ceil(t0 / t_step - 1e-9) * t_step; t <= std::min(t1, seconds) + 1e-9; t += t_step) {
            if (t == 0) t = 0; // not -0
            const long x = LEFT + std::lround((t - t0) * px_per_s);
            for (long y = axis_y; y < axis_y + 5; ++y) img.set(x, y, DIM);
            const std::string label = seconds_text(t, t_step);
            const long lx = std::clamp(x - text_width(label) / 2, static_cast<long>(LEFT),
                                       static_cast<long>(LEFT) + static_cast<long>(c1 - c0) - text_width(label));
            img.text(lx, axis_y + 8, label, DIM);
        }
    }

    // Each sending step: a dotted line through the spectrum where its label
    // is drawn, else a tick at the spectrum's foot; its label below the axis,
    // coloured by what was heard.
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
        const step_heard& h = r.steps[i];
        const step_mark& m = marks[h.mark];
        const std::size_t col = h.first / l.hop;
        const std::size_t s = strip_of(col);
        const long top = strip_top(s);
        const long x = LEFT + static_cast<long>(col - s * l.strip_columns);
        const rgb c = colour_of(h, m);
        const long axis_y = top + SPEC_H;
        if (label_x[i] < 0) {
            for (long y = axis_y - 6; y < axis_y; ++y) img.set(x, y, c);
            continue;
        }
        for (long y = top; y < axis_y; y += 2) img.set(x, y, BOUNDARY);
        const long lx = LEFT + label_x[i];
        const long lane = axis_y + AXIS_H;
        for (long xx = x; xx < lx; ++xx) img.set(xx, lane - 1, c); // to a label moved right
        img.text_down(lx - GLYPH_H / 2, lane + 2, label_of(h, m), c);
    }

    // Takes under their steps, on the same scales.
    if (l.reference_lane) {
        for (const spectrogram_extra& e : o.under_steps) {
            const auto it = std::find_if(r.steps.begin(), r.steps.end(), [&](const step_heard& h) { return h.mark == e.step; });
            if (it == r.steps.end() || e.take == nullptr || e.take->rate != take.rate || e.take->samples.empty()) continue;
            const std::size_t col = it->first / l.hop;
            const std::size_t s = strip_of(col);
            const long x0 = LEFT + static_cast<long>(col - s * l.strip_columns);
            const long lane = strip_top(s) + SPEC_H + AXIS_H + LANE_H;
            const unsigned cols = static_cast<unsigned>((e.take->samples.size() + l.hop - 1) / l.hop);
            const std::vector<float> ref = stft_db(e.take->samples, take.rate, 0, cols, l.hop, axis);
            const long right = LEFT + static_cast<long>(l.strip_columns);
            for (unsigned row = 0; row < SPEC_H; row += 2)
                for (unsigned c = 0; c < cols && x0 + static_cast<long>(c) < right; ++c)
                    img.set(x0 + static_cast<long>(c), lane + 10 + static_cast<long>(row / 2),
                            colour_of((ref[std::size_t{row} * cols + c] - low) / SHOWN_DB));
            img.text(x0, lane + 1, e.label, DIM);
        }
    }

    // The legend: what the label colours mean, and the colour bar's levels.
    const long ly = static_cast<long>(l.size.height) - LEGEND_H + 6;
    long lx = LEFT;
    for (const auto& [name, c] : {std::pair<const char*, rgb>{"heard", HEARD}, {"silent", SILENT},
                                  {"silent pulse or burst", MISSING}, {"not measured", UNMEASURED}}) {
        img.text(lx, ly, name, c);
        lx += text_width(name) + 14;
    }
    const long bar_w = 160;
    const long bx = std::max(lx + 10, static_cast<long>(l.size.width) - static_cast<long>(RIGHT) - bar_w - 60);
    std::snprintf(line, sizeof line, "%.0f", low);
    img.text(bx - text_width(line) - 4, ly, line, TEXT);
    for (long x = 0; x < bar_w; ++x)
        for (long y = 0; y < GLYPH_H; ++y) img.set(bx + x, ly + y, colour_of(static_cast<double>(x) / (bar_w - 1)));
    std::snprintf(line, sizeof line, "%.0f dBFS", loudest);
    img.text(bx + bar_w + 4, ly, line, TEXT);

    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = l.size.width;
    out.height = l.size.height;
    out.format = PNG_FORMAT_RGB;
    if (png_image_write_to_file(&out, path.c_str(), 0, img.px.data(), 0, nullptr) == 0) {
        error = "kvbench: cannot write " + path + ": " + out.message;
        png_image_free(&out);
        return false;
    }
    return true;
}

} // namespace kv
