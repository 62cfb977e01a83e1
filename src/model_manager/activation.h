#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "asr/sense_voice_backend.h"
#include "core/error.h"
#include "model_manager/catalog.h"
#include "model_manager/local_store.h"

namespace sonvik::model_manager {

// Loads the state's model in this process. Only for a model that has passed
// test_load_model: the recogniser library ends the whole process on some broken models.
core::Result<std::shared_ptr<asr::SenseVoiceBackend>> build_backend_from_state(
    const LocalModelState& state);

// Loads the state's model once in a child process (the model check program) and reports
// whether it loaded. A model that would end the process ends only the child, which in turn
// ends with this process. A stop requested meanwhile ends the child; the load then failed.
// A check program that could not be run to its end (missing, not startable, over its time
// limit) says nothing about the model: its error is of kind NotRun.
core::Status test_load_model(const LocalModelState& state, std::stop_token stop = {});

// The model check program: by default "sonvik-model-check" beside this executable.
std::filesystem::path model_check_program();
void set_model_check_program(std::filesystem::path program);

// Test-loads the download where it lies, then moves the current model aside and the download
// into models/active and records it; a failure of a move puts the previous model back. Each
// step leaves the store so that a kill between two of them is finished or undone by the next
// start (finish_interrupted_activation) without the download being made again. A download
// that does not load is removed; one whose check could not run stays staged.
core::Result<LocalModelState> activate_downloaded_model(std::string_view catalog_version,
                                                        const RemoteModelSpec& entry,
                                                        const std::filesystem::path& staging_dir);

// For start-up, before the state file is read: an activation that a kill cut off is finished
// when its model was already moved into place, and undone (the previous model back, the
// download left staged) when it was not.
void finish_interrupted_activation();

// Where an activation records the state it is about to install.
std::filesystem::path pending_state_path();

// The steps of an activation, each reported just before it runs: for tests that end the
// process there, as a kill would.
enum class ActivationStep {
    TestLoad,
    RemoveStaleBackup,
    RecordPending,
    MoveCurrentAside,
    MoveNewIn,
    Commit,
    RemoveBackup,
};
void set_activation_observer(std::function<void(ActivationStep)> observer);

// Removes `active` and renames `backup` back to it; failures are ignored.
void rollback_active_model(const std::filesystem::path& active,
                           const std::filesystem::path& backup);

}  // namespace sonvik::model_manager
