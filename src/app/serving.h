// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --serve: the token, the server, the address line (and its QR code on a
// terminal), then the served run until ESC or a stop.
#include <vector>

#include "app/options.h"
#include "exerciser/run_context.h"
#include "exerciser/step_log.h"
#include "exerciser/step_observer.h"
#include "serve/session.h"

namespace kv {

// Returns the exit status: the served run's, or 1 when the server cannot
// start (its one-line error written), before anything was sent.
// With --listen every sweep a page starts is listened to, its report line
// going to `log` too.
int serve_pages(run_context& state, const options& opt, page_console& console, std::vector<step_observer*> observers,
                step_log* log);

} // namespace kv
