/*
 * Runs a whole dictation with the default steps, from synthetic sound to the databases, while a
 * loopback HTTP server answers in place of the polishing backend. The dictate helper starts that
 * server, points the program at it, runs the job and hands back its result. The server is gone
 * once the helper returns, so the tests then look at the history and dictionary databases. A test
 * that needs dictionary entries creates them before dictating.
 */
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>

#include <gtest/gtest.h>

#include "app/dictation_job.h"
#include "asr/sense_voice_backend.h"
#include "dictionary/dictionary.h"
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
core::Result<asr::AsrResult> dictate(
    int polish_status, std::string* sent = nullptr,
    std::string reply = R"({"polished_text":"Hello, world.","learned_corrections":[]})") {
    test::install_memory_key_store();
    Server server([&](const Server::RecordedRequest& request) {
        if (sent)
            *sent = request.body;
        return polish_status == 200 ? Server::text(200, reply)
                                    : Server::text(polish_status, R"({"error":"down"})");
    });
    // The address exists only once the server runs, and the job has to find it in the environment,
    // so this stands between the two.
    test::set_env("SONVIK_BACKEND_URL", server.url().c_str());
    history::ensure_db_exists();

    const fs::path dir = SONVIK_TINY_MODEL_DIR;
    auto backend = asr::SenseVoiceBackend::from_paths(dir, dir / "model.onnx", dir / "tokens.txt");
    if (!backend)
        return core::failed(backend);
    std::vector<float> samples(16000);
    // One second of a 440 Hz sine with amplitude 0.5; at 16000 samples a second one cycle takes
    // about 36 samples.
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
    // With 200 the reply's text is final. With 500 polishing yields nothing, and the raw
    // transcript stands in for it in the result and in the row.
    for (auto [status, final_text] : {std::pair{200, "Hello, world."}, {500, "hello world"}}) {
        test::reset_home();
        auto result = dictate(status);
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_EQ(result->text, final_text) << status;

        auto page = history::list_recent_page(std::nullopt, 10);
        ASSERT_TRUE(page) << page.error().chain();
        ASSERT_EQ(page->records.size(), 1u) << status;
        EXPECT_EQ(page->records[0].raw_text, "hello world");
        EXPECT_EQ(page->records[0].polished_text, final_text);
        EXPECT_TRUE(fs::exists(page->records[0].audio_path));
    }
}

TEST(DictationDefaults, DictionaryHintsGoOutHitsAreCountedAndCorrectionsLearned) {
    dictionary::ensure_db_exists();
    // The alias is what the tiny model hears in the tone, so the dictation is sure to hit this
    // entry.
    ASSERT_TRUE(dictionary::create_entry("HelloWorld", {"hello world"}));
    std::string sent;
    auto result = dictate(
        200, &sent,
        R"({"polished_text":"HelloWorld.","learned_corrections":[)"
        R"({"source":"helo","target":"HelloWorld","kind":"term_alias","confidence":0.5}]})");
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->text, "HelloWorld.");

    auto body = nlohmann::json::parse(sent);
    ASSERT_EQ(body["dictionary_candidates"].size(), 1u) << sent;
    auto entries = dictionary::list_entries();
    ASSERT_TRUE(entries && entries->size() == 1);
    EXPECT_EQ((*entries)[0].match_count, 1);

    auto connection = dictionary::open_connection();
    ASSERT_TRUE(connection);
    auto events = connection->prepare(db::Sql("SELECT COUNT(*) FROM dictionary_learning_events"));
    ASSERT_TRUE(events);
    ASSERT_TRUE(events->step().value_or(false));
    // The single correction in the reply leaves one event row even at a confidence of 0.5, which
    // is too low for an alias.
    EXPECT_EQ(events->column_int64(0), 1);
}
