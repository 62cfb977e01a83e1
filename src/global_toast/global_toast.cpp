#include "global_toast/global_toast.h"

#include "logger.h"

namespace sonvik::global_toast {

namespace {
const logger::Target LOG{"sonvik::global_toast"};

bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}
}  // namespace

void init_global() {}

// Until the toast window exists, the message goes to the log only.
void show_content(const std::string& text, const std::optional<std::string>&) {
    if (is_blank(text)) return;
    LOG.info("toast: {}", text);
}

}  // namespace sonvik::global_toast
