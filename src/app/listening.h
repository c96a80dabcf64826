// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The listening options of the command line, as the listener takes them.
#include "app/options.h"
#include "listen/listener.h"

namespace kv {

listen_settings listen_settings_from(const options& opt);

} // namespace kv
