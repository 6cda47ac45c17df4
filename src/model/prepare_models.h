// Getting the two speech models ready on the runtime worker: each file checked (and
// fetched again when it is missing or damaged) while the program's shutdown is
// watched, then both loaded into the worker's engine slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/speech.h"
#include "error.h"
#include "model/model_files.h"
#include "runtime/state.h"

namespace parlivo {

// Sets the title to "Downloading" and the download progress to done / total (the
// bytes received of the file being fetched over its size), without asking the
// window to repaint: it repaints at least every 250 ms.
void set_download_progress(SharedAppState &state, uint64_t done, uint64_t total);

// Fills the engine slot; returns at once when it already holds an engine. Partial
// downloads left by processes that no longer run are removed first. Fails with
// "Closing Parlivo" when the program shuts down meanwhile (the partial files of this
// process are removed then). A failure that this build cannot mend by retrying (no
// download server or no pinned digest) sets models_unobtainable.
Status prepare_models(std::optional<SpeechEngine> &engine, const std::filesystem::path &data_dir,
                      const AppStateHandle &state, const ModelManifest &manifest);
Status prepare_models(std::optional<SpeechEngine> &engine, const std::filesystem::path &data_dir,
                      const AppStateHandle &state);

}  // namespace parlivo
