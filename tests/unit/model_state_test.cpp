/*
 * Drives the functions that write the shared MODEL_STATE record and checks what they leave there,
 * reading it back through snapshot() or directly through with(). A test first puts the record into
 * a starting condition, calls one step of an install or catalog sync, then looks at the status,
 * the changed flag and the queued events. Since the record is global, a test relies on starting
 * from its first value, and on lowering changed itself before checking that a call leaves it
 * alone.
 */
#include <gtest/gtest.h>

#include "model_manager/model_manager.h"

using namespace sonvik;
using namespace sonvik::model_manager;

namespace {

// Sets only the id and the name, so two specs made with the same id can be told apart by
// display_name alone.
RemoteModelSpec model_spec(std::string id, std::string name) {
    RemoteModelSpec s;
    s.id = std::move(id);
    s.display_name = std::move(name);
    return s;
}

// The id "m" is also the default id of the fresh catalog in CatalogSyncOutcome. Two calls give
// equal values, so a test can compare the stored state with a new one.
LocalModelState installed() {
    LocalModelState s;
    s.model_id = "m";
    s.active_dir = "models/active";
    return s;
}

// Every test starts from the record's first value: the reset between tests puts it back.
class ModelManagerRecord : public ::testing::Test {};

bool changed() {
    return MODEL_STATE.with([](auto& s) { return s.changed; });
}

}  // namespace

TEST_F(ModelManagerRecord, StartsEmptyAndIdle) {
    ModelManagerSnapshot snap = snapshot();
    EXPECT_FALSE(snap.catalog);
    EXPECT_FALSE(snap.default_model);
    EXPECT_FALSE(snap.local_state);
    EXPECT_EQ(snap.status, ModelDownloadStatus(status::Idle{}));
    EXPECT_FALSE(changed());
}

TEST_F(ModelManagerRecord, UpdateStatusRaisesChangedAndSnapshotLeavesIt) {
    update_status(status::Downloading{5, 10});
    EXPECT_TRUE(changed());
    // update_status() has just raised the flag, so it is lowered here; otherwise the last check
    // could not show that snapshot() does not raise it.
    MODEL_STATE.with([](auto& s) { s.changed = false; });
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Downloading{5, 10}));
    snapshot();
    EXPECT_FALSE(changed());
}

TEST_F(ModelManagerRecord, DefaultModelIsTheFirstEntryWithTheId) {
    ModelCatalog catalog;
    catalog.default_model_id = "b";
    // Two entries share the id "b". The lookup stops at the earlier one, so the name found is
    // "first".
    catalog.models = {model_spec("a", "A"), model_spec("b", "first"), model_spec("b", "second")};
    MODEL_STATE.with([&](auto& s) { s.catalog = catalog; });
    ASSERT_TRUE(snapshot().default_model);
    EXPECT_EQ(snapshot().default_model->display_name, "first");

    // Ids are compared with case: "B" matches neither "a" nor "b". The catalog stays in the
    // snapshot while default_model is empty, so callers must test the two separately.
    MODEL_STATE.with([](auto& s) { s.catalog->default_model_id = "B"; });
    ModelManagerSnapshot snap = snapshot();
    EXPECT_TRUE(snap.catalog);
    EXPECT_FALSE(snap.default_model);
}

TEST_F(ModelManagerRecord, BusyStatuses) {
    EXPECT_FALSE(is_busy(status::Idle{}));
    EXPECT_FALSE(is_busy(status::Ready{}));
    EXPECT_FALSE(is_busy(status::Failed{"x"}));
    EXPECT_TRUE(is_busy(status::FetchingCatalog{}));
    EXPECT_TRUE(is_busy(status::Downloading{}));
    EXPECT_TRUE(is_busy(status::Verifying{}));
    EXPECT_TRUE(is_busy(status::Activating{}));
}

TEST_F(ModelManagerRecord, EnsureDefaultModelReportsAnInstalledModelReady) {
    // The status starts as a busy one, which shows that an installed model is enough to settle it
    // at Ready.
    MODEL_STATE.with([](auto& s) {
        s.local_state = installed();
        s.status = status::FetchingCatalog{};
    });
    ensure_default_model();
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Ready{}));
    EXPECT_TRUE(changed());
}

TEST_F(ModelManagerRecord, SyncCatalogWithoutAnInstalledModelChangesNothing) {
    update_status(status::Failed{"x"});
    MODEL_STATE.with([](auto& s) { s.changed = false; });
    sync_catalog();
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Failed{"x"}));
    EXPECT_FALSE(changed());
}

// The reload comes first: the main loop holds what follows it until the model is loaded, so
// "ready" is said when it is.
TEST_F(ModelManagerRecord, SuccessfulInstallQueuesTheReloadThenTheToast) {
    ModelCatalog catalog;
    catalog.catalog_version = "c2";
    LocalModelState state = installed();
    state.display_name = "SenseVoice";
    state.version = "2024";
    record_install_outcome(std::pair{catalog, state});
    ModelManagerSnapshot snap = snapshot();
    EXPECT_EQ(snap.catalog, catalog);
    EXPECT_EQ(snap.local_state, state);
    EXPECT_EQ(snap.status, ModelDownloadStatus(status::Ready{}));
    MODEL_STATE.with([](auto& s) {
        EXPECT_TRUE(s.changed);
        // ASSERT_EQ leaves the lambda on a mismatch, so the indexing below never reads past the
        // end of events.
        ASSERT_EQ(s.events.size(), 2u);
        EXPECT_EQ(s.events[0], ModelManagerEvent(ReloadMarker{}));
        EXPECT_EQ(s.events[1], ModelManagerEvent(Notification{"语音模型已就绪：SenseVoice 2024"}));
    });
}

TEST_F(ModelManagerRecord, FailedInstallShowsTheFriendlyMessage) {
    core::Error error("timeout");
    // The cause, the context with its URL and the kind all go in, but the message expected below
    // has neither the cause nor the URL.
    error.context("下载模型文件失败: https://h/a").kind(core::ErrorKind::Interrupted);
    record_install_outcome(core::fail(error));
    const std::string message = "下载模型文件时中断，请检查网络后重试。";
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Failed{message}));
    MODEL_STATE.with([&](auto& s) {
        EXPECT_TRUE(s.changed);
        // Exactly one event: a failed install queues the toast and no reload.
        ASSERT_EQ(s.events.size(), 1u);
        EXPECT_EQ(s.events[0], ModelManagerEvent(Notification{message}));
    });
}

TEST_F(ModelManagerRecord, CatalogSyncOutcome) {
    ModelCatalog old_catalog;
    old_catalog.catalog_version = "old";
    MODEL_STATE.with([&](auto& s) {
        s.catalog = old_catalog;
        s.local_state = installed();
        s.status = status::FetchingCatalog{};
    });
    // A failed sync keeps the catalog already held and leaves the busy status for Ready, because a
    // model is installed.
    record_catalog_sync_outcome(core::fail("请求模型 catalog 失败: x"));
    EXPECT_EQ(snapshot().catalog, old_catalog);
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Ready{}));

    ModelCatalog fresh;
    fresh.catalog_version = "new";
    fresh.default_model_id = "m";
    fresh.models = {model_spec("m", "M")};
    record_catalog_sync_outcome(fresh);
    ModelManagerSnapshot snap = snapshot();
    EXPECT_EQ(snap.catalog, fresh);
    EXPECT_EQ(snap.default_model->display_name, "M");
    EXPECT_EQ(snap.local_state, installed());
    EXPECT_EQ(snap.status, ModelDownloadStatus(status::Ready{}));

    // The same failure with no installed model settles at Idle, so the resting status follows
    // local_state and not the outcome of the sync.
    MODEL_STATE.with([](auto& s) { s.local_state.reset(); });
    record_catalog_sync_outcome(core::fail("x"));
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Idle{}));
}

TEST_F(ModelManagerRecord, OnlyOneWorkerIsStartedAtATime) {
    // A true result is a claim: the first call moves the status to FetchingCatalog, and the next
    // two calls are refused while that status stands.
    EXPECT_TRUE(begin_default_model_install());
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::FetchingCatalog{}));
    EXPECT_FALSE(begin_default_model_install());
    EXPECT_FALSE(begin_catalog_sync());

    // Failed is not a busy status, so an install can be claimed again after an error.
    update_status(status::Failed{"x"});
    EXPECT_TRUE(begin_default_model_install());

    // The status is still FetchingCatalog from the claim above. With a model now installed, the
    // install is refused and the status becomes Ready.
    MODEL_STATE.with([](auto& s) { s.local_state = installed(); });
    EXPECT_FALSE(begin_default_model_install());
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Ready{}));
    EXPECT_TRUE(begin_catalog_sync());
    EXPECT_FALSE(begin_catalog_sync());
    EXPECT_FALSE(begin_default_model_install());
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Ready{}));
}
