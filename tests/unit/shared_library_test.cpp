/*
 * Checks that libraries are opened and their functions looked up at run time instead of being
 * linked in. One test binds functions by hand on an opened library and reads the outcome from its
 * status. Another goes through load_once, which takes a struct holding a soname and its functions
 * and gives callers a reference to one shared result, table or error. The last lists what the
 * loader maps for the program itself.
 */
#include <sndfile.h>

#include <array>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "core/shared_library.h"

namespace {

using sonvik::core::SharedLibrary;

TEST(SharedLibrary, AMissingLibraryOrFunctionIsAnErrorThatNamesIt) {
    auto missing = SharedLibrary::open("libsonvik-no-such-library.so.0");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().chain().find("libsonvik-no-such-library.so.0"), std::string::npos);

    auto library = SharedLibrary::open("libsndfile.so.1");
    ASSERT_TRUE(library) << library.error().chain();
    // decltype only reads the type from the header and never evaluates sf_open, so this adds no
    // link-time reference to the library.
    decltype(&sf_open) open = nullptr;
    decltype(&sf_close) close = nullptr;
    void (*absent)() = nullptr;
    // The missing name sits between two real ones, so the bind before it must keep its result
    // while the one after it stays null.
    library->bind(open, "sf_open").bind(absent, "sf_no_such_function").bind(close, "sf_close");
    EXPECT_NE(open, nullptr);
    EXPECT_EQ(absent, nullptr);
    // Binds after the first failure are skipped: the table is not half-trusted.
    EXPECT_EQ(close, nullptr);
    ASSERT_FALSE(library->status());
    EXPECT_NE(library->status().error().chain().find("sf_no_such_function"), std::string::npos);
}

#define SNDFILE_FUNCTIONS(F) F(sf_version_string)
struct Sndfile {
    static constexpr const char* soname = "libsndfile.so.1";
    SONVIK_LIBRARY_FUNCTIONS(SNDFILE_FUNCTIONS)
};

struct Absent {
    static constexpr const char* soname = "libsonvik-no-such-library.so.0";
    void (*function)() = nullptr;
    void bind(SharedLibrary& library) { library.bind(function, "function"); }
};

TEST(SharedLibrary, ATableIsLoadedOnceForEveryThreadAndSoIsItsError) {
    // Each thread writes only its own slot and all are joined before the slots are read, so no
    // lock is needed.
    std::array<const void*, 8> seen{};
    std::array<std::thread, 8> threads;
    for (size_t i = 0; i < threads.size(); ++i)
        threads[i] = std::thread([&seen, i] { seen[i] = &sonvik::core::load_once<Sndfile>(); });
    for (auto& thread : threads)
        thread.join();
    for (const void* table : seen)
        EXPECT_EQ(table, seen[0]);
    const auto& table = sonvik::core::load_once<Sndfile>();
    ASSERT_TRUE(table) << table.error().chain();
    EXPECT_EQ(std::string(table->sf_version_string()).rfind("libsndfile", 0), 0u);

    const auto& absent = sonvik::core::load_once<Absent>();
    EXPECT_FALSE(absent);
    // Equal addresses show that the failure is stored too, not produced again by a second attempt.
    EXPECT_EQ(&absent, &sonvik::core::load_once<Absent>());
}

// What the dynamic loader maps before `main` runs: the large libraries are left to the
// moment they are needed (a request, a model, a file, the audio system), and the program
// still starts.
TEST(SharedLibrary, TheProgramStartsWithoutTheHttpSpeechAndAudioLibraries) {
    // With this variable set, the glibc loader prints the libraries it resolves and exits without
    // running main.
    auto listing = sonvik::core::run_process({SONVIK_BINARY},
                                             {.environment = {{"LD_TRACE_LOADED_OBJECTS", "1"}}});
    ASSERT_TRUE(listing) << listing.error().chain();
    ASSERT_TRUE(listing->success()) << listing->stderr_text;
    const std::string& loaded = listing->stdout_text;
    // Guards the absence checks below, which an empty listing would pass.
    ASSERT_NE(loaded.find("libQt6Widgets.so"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("not found"), std::string::npos) << loaded;
    for (const char* name :
         {"libcurl", "libsherpa-onnx", "libonnxruntime", "libsndfile", "libpulse"})
        EXPECT_EQ(loaded.find(name), std::string::npos) << name << " is mapped at start:\n"
                                                        << loaded;
}

}  // namespace
