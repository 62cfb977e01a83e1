// A ".env" file found in the folder the program starts from. Loading it sets variables; each
// run takes away the ones it added, so runs stay independent.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "dotenv/dotenv.h"
#include "fuzz_support.h"

extern char** environ;

namespace {

std::set<std::string> variable_names() {
    std::set<std::string> names;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        names.emplace(entry.substr(0, entry.find('=')));
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::set<std::string> before = variable_names();
    const auto file = sonvik::fuzz::write_input(".env", data, size);
    // Only a file nobody else may write is read at all.
    ::chmod(file.c_str(), 0600);
    (void)sonvik::dotenv::load_file(file);
    for (const std::string& name : variable_names())
        if (!before.contains(name))
            ::unsetenv(name.c_str());
    return 0;
}
