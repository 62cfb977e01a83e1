#pragma once

#include <filesystem>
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
// whether it loaded. A model that would end the process ends only the child. A stop
// requested meanwhile ends the child; the load then failed.
core::Status test_load_model(const LocalModelState& state, std::stop_token stop = {});

// The model check program: by default "sonvik-model-check" beside this executable.
std::filesystem::path model_check_program();
void set_model_check_program(std::filesystem::path program);

// Moves the current model aside, the staging folder into models/active, test-loads it and
// records it; any failure after the move puts the previous model back.
core::Result<LocalModelState> activate_downloaded_model(std::string_view catalog_version,
                                                        const RemoteModelSpec& entry,
                                                        const std::filesystem::path& staging_dir);

// Removes `active` and renames `backup` back to it; failures are ignored.
void rollback_active_model(const std::filesystem::path& active,
                           const std::filesystem::path& backup);

}  // namespace sonvik::model_manager
