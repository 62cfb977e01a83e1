#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "model_manager/catalog.h"

namespace sonvik::model_manager {

// Fetches the backend's model catalog (GET <backend>/api/models, 15 s for the whole
// exchange), reads it strictly and checks every path in it. Blocks: worker threads only.
core::Result<ModelCatalog> fetch_catalog();

// The catalog address for a backend base address: trailing "/" removed, "/api/models" added.
std::string catalog_url(std::string_view backend_url);

// A response body as text: a byte-order mark wins, then the Content-Type charset, then
// UTF-8; malformed sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace sonvik::model_manager
