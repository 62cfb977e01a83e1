#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sonvik::model_manager {

// The context over a failure to create the runtime that carries a catalog fetch or a
// download; the friendly messages test for it, so the fetch, the install and the table share it.
inline constexpr std::string_view RUNTIME_CREATION_CONTEXT = "创建下载运行时失败";

// The short message the user sees for a failed install, chosen from the error's top-level
// text alone; the whole chain goes to the log instead.
std::string friendly_model_error_message(const core::Error& error);

// True when `text` holds one of the keywords, ASCII letters compared without case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> keywords);

}  // namespace sonvik::model_manager
