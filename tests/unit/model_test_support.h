#pragma once

// Shared by the model manager's tests: the tiny model's files, a catalog naming them, and
// the log of the current test.

#include <filesystem>
#include <string>
#include <vector>

#include "logger.h"
#include "model_manager/activation.h"
#include "model_manager/catalog.h"
#include "model_manager/file_hash.h"
#include "resource_path.h"
#include "support/test_home.h"

namespace sonvik::test {

inline const std::filesystem::path TINY_MODEL = SONVIK_TINY_MODEL_DIR;
inline const std::filesystem::path BAD_METADATA_MODEL = SONVIK_BAD_METADATA_MODEL_DIR;

inline void use_model_check_program() {
    model_manager::set_model_check_program(SONVIK_MODEL_CHECK);
}

inline model_manager::RemoteModelFile file_record(const std::string& path,
                                                  const std::string& contents) {
    const std::filesystem::path scratch = home() / "scratch-for-hash";
    write_file(scratch, contents);
    return {path, contents.size(), *model_manager::hash_file(scratch)};
}

// The model's files, as the catalog lists them: model.onnx then tokens.txt.
inline std::vector<model_manager::RemoteModelFile> model_records(const std::filesystem::path& dir) {
    return {file_record("model.onnx", read_file(dir / "model.onnx")),
            file_record("tokens.txt", read_file(dir / "tokens.txt"))};
}

inline model_manager::RemoteModelSpec catalog_entry(
    std::string id, std::string base_url, std::vector<model_manager::RemoteModelFile> files) {
    model_manager::RemoteModelSpec entry;
    entry.id = std::move(id);
    entry.display_name = "Tiny";
    entry.family = "sensevoice";
    entry.version = "1";
    entry.download.base_url = std::move(base_url);
    entry.download.files = std::move(files);
    entry.entrypoint.model_path = "model.onnx";
    entry.entrypoint.tokens_path = "tokens.txt";
    return entry;
}

// The copy of a model folder, the way an installed model lies in the store.
inline void copy_model(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (const char* name : {"model.onnx", "tokens.txt"})
        std::filesystem::copy_file(from / name, to / name,
                                   std::filesystem::copy_options::overwrite_existing);
}

inline std::string log_text() {
    logger::flush();
    const std::filesystem::path file = resource_path::app_data_dir() / "logs" / "sonvik.log";
    return std::filesystem::exists(file) ? read_file(file) : std::string();
}

inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace sonvik::test
