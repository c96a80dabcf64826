// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The bench page's files, built into the program: nothing is read from disk.
#include <span>
#include <string_view>

namespace kv {

struct page_asset {
    std::string_view path; // as requested, e.g. "/app.js"; the page itself is "/"
    std::string_view type; // its Content-Type
    std::string_view body;
};

// Every file of the page (generated from src/serve/page at build time).
std::span<const page_asset> page_assets();

// The file for `path`, or nullptr.
const page_asset* find_asset(std::string_view path);

} // namespace kv
