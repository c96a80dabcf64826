// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/listening.h"

namespace kv {

// Repacks the parsed options into listen_settings by position, so the order of the initialisers
// must follow that type's own order exactly.
listen_settings listen_settings_from(const options& opt) {
    return listen_settings{opt.listen,           opt.margin_db,          opt.lead_in_ns,  opt.wav_path,
                           opt.spectrogram_path, opt.require_sound,      opt.save_reference_dir,
                           opt.compare_dir,      opt.require_match,      opt.log_frequency};
}

} // namespace kv
