#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "app/dictation_job.h"
#include "asr/sense_voice_backend.h"
#include "history/history.h"
#include "support/loopback_http_server.h"
#include "support/test_home.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
namespace fs = std::filesystem;
using Server = test::LoopbackHttpServer;

namespace {

// The program's own dictation steps: polishing through a loopback backend and the history
// row in the real database file; typing is left out.
core::Result<asr::AsrResult> dictate(int polish_status) {
    test::install_memory_key_store();
    Server server([polish_status](const Server::RecordedRequest&) {
        return polish_status == 200
                   ? Server::text(200,
                                  R"({"polished_text":"Hello, world.","learned_corrections":[]})")
                   : Server::text(polish_status, R"({"error":"down"})");
    });
    test::set_env("SONVIK_BACKEND_URL", server.url().c_str());
    history::ensure_db_exists();

    const fs::path dir = SONVIK_TINY_MODEL_DIR;
    auto backend = asr::SenseVoiceBackend::from_paths(dir, dir / "model.onnx", dir / "tokens.txt");
    if (!backend)
        return std::unexpected(backend.error());
    std::vector<float> samples(16000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 16000));
    app::DictationSteps steps = app::DictationSteps::defaults();
    steps.type_into_focused = nullptr;
    auto result = app::transcribe_in_background(app::DictationJob{samples, 16000, *backend}, steps);
    if (!result)
        return core::fail("the dictation ended early");
    return *result;
}

}  // namespace

TEST(DictationDefaults, PolishedTextIsTypedAndBothTextsAreRecorded) {
    for (auto [status, final_text] : {std::pair{200, "Hello, world."}, {500, "hello world"}}) {
        test::reset_home();
        auto result = dictate(status);
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_EQ(result->text, final_text) << status;

        auto page = history::list_recent_page(0, 10);
        ASSERT_TRUE(page) << page.error().chain();
        ASSERT_EQ(page->records.size(), 1u) << status;
        EXPECT_EQ(page->records[0].raw_text, "hello world");
        EXPECT_EQ(page->records[0].polished_text, final_text);
        EXPECT_TRUE(fs::exists(page->records[0].audio_path));
    }
}
