#include <gtest/gtest.h>

#include "model_manager/model_manager.h"

using namespace sonvik;
using namespace sonvik::model_manager;

namespace {

RemoteModelSpec spec(std::string id, std::string name) {
    RemoteModelSpec s;
    s.id = std::move(id);
    s.display_name = std::move(name);
    return s;
}

LocalModelState installed() {
    LocalModelState s;
    s.model_id = "m";
    s.active_dir = "models/active";
    return s;
}

// Every test starts from the record's first value, also when the suite shares a process.
class ModelManagerRecord : public ::testing::Test {
protected:
    void SetUp() override {
        MODEL_STATE.with([](auto& s) { s = ModelManagerState{}; });
    }
};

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
    MODEL_STATE.with([](auto& s) { s.changed = false; });
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Downloading{5, 10}));
    snapshot();
    EXPECT_FALSE(changed());
}

TEST_F(ModelManagerRecord, DefaultModelIsTheFirstEntryWithTheId) {
    ModelCatalog catalog;
    catalog.default_model_id = "b";
    catalog.models = {spec("a", "A"), spec("b", "first"), spec("b", "second")};
    MODEL_STATE.with([&](auto& s) { s.catalog = catalog; });
    ASSERT_TRUE(snapshot().default_model);
    EXPECT_EQ(snapshot().default_model->display_name, "first");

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
