// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A page's WebSocket (inside the server only): the token first, within the
// hello time; then heartbeats answered, commands to the command route, and
// every event the program publishes.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "serve/server_core.h"

namespace kv {

// Takes over `sock` from `who` after the upgrade request `req` (its Host
// and Origin already checked), accepted at `accepted`.
void start_page_socket(server_core& core, tcp::socket sock, beast::http::request<beast::http::string_body> req,
                       steady::time_point accepted, std::string who);

} // namespace kv
