#pragma once
// Bringing the official launcher's client files and music tracks to the machine: manifest,
// download, signature check, extraction, and the move into the payload and music folders.
#include "kelvane/payload/payload_error.hpp"
#include <tl/expected.hpp>

namespace kelvane {
class App;
}

namespace kelvane::payload {

// Blocking: runs on the caller's task. True when this run placed files, false when the staged
// files are fresh or already the published version (then nothing was requested or written).
// Every caller holds the busy mark, so two stagings never run at once.
tl::expected<bool, PayloadError> stage_official_files(App& app);

// stage_official_files for the install and launch flows: sends musicStaged when files were placed,
// logs a failure as a warning and never fails.
void try_stage_official_payload(App& app);

// Sends musicStaged (payload null); the page answers it by setting the music up again.
void emit_music_staged(App& app);

} // namespace kelvane::payload
