/*
 * Picks three settings out of the [llm] section of an old configuration text, going line by line
 * and remembering only whether that section is open. Lines it does not understand are passed over,
 * so parsing cannot fail and a field without a usable value stays empty.
 */
#include "settings/legacy_toml.h"

#include "core/text.h"

namespace sonvik::settings::legacy_toml {

namespace {

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '"')
        s.remove_suffix(1);
    return s;
}

}  // namespace

LegacyLlm parse(std::string_view text) {
    LegacyLlm out;
    bool in_llm = false;
    // Without a final newline, start ends at size + 1, which stops the loop.
    for (size_t start = 0; start <= text.size();) {
        size_t newline = text.find('\n', start);
        size_t stop = newline == std::string_view::npos ? text.size() : newline;
        std::string_view line = text::trim(text.substr(start, stop - start));
        start = stop + 1;

        if (!line.empty() && line.front() == '[') {
            // Any other section header closes the section.
            in_llm = line == "[llm]";
        } else if (in_llm && !line.empty() && line.front() != '#') {
            // Splits at the first equals sign, so a value may contain more.
            size_t eq = line.find('=');
            if (eq != std::string_view::npos) {
                std::string_view key = text::trim(line.substr(0, eq));
                std::string_view value = strip_quotes(text::trim(line.substr(eq + 1)));
                if (key == "model") {
                    // An empty value leaves an earlier one standing.
                    if (!value.empty())
                        out.model = std::string(value);
                } else if (key == "api_key") {
                    if (!value.empty())
                        out.api_key = std::string(value);
                } else if (key == "enable_polish") {
                    // Anything but these two words clears an earlier setting.
                    if (value == "true")
                        out.enable_polish = true;
                    else if (value == "false")
                        out.enable_polish = false;
                    else
                        out.enable_polish.reset();
                }
            }
        }
    }
    return out;
}

}  // namespace sonvik::settings::legacy_toml
