/*
 * Joins the stored texts from last to first: "disk full", then "save failed", gives "save failed:
 * disk full".
 */
#include "core/error.h"

namespace sonvik::core {

std::string Error::chain() const {
    std::string out;
    for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
        if (!out.empty())
            out += ": ";
        out += *it;
    }
    return out;
}

}  // namespace sonvik::core
