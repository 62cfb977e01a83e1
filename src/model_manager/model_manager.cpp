#include "model_manager/model_manager.h"

namespace sonvik::model_manager {

// The model store is not built yet: no model is ever installed, and nothing is downloaded.
core::Locked<ModelState> MODEL_STATE;

void init() {}
std::optional<std::filesystem::path> active_model_dir() { return std::nullopt; }
std::shared_ptr<asr::AsrBackend> load_active_backend() { return nullptr; }
void ensure_default_model() {}
void sync_catalog() {}

}  // namespace sonvik::model_manager
