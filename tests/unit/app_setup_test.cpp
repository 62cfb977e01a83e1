#include <gtest/gtest.h>

#include "app/setup.h"

using sonvik::app::plan_model_and_onboarding;
using sonvik::app::StartupPlan;

namespace {
StartupPlan plan(bool download, bool catalog, std::optional<int> step, bool probe) {
    StartupPlan p;
    p.ensure_default_model = download;
    p.sync_catalog = catalog;
    p.onboarding_step = step;
    p.permission_probe = probe;
    return p;
}
}  // namespace

TEST(StartupPlan, ModelAndOnboardingDecision) {
    struct Case {
        bool model, onboarded;
        StartupPlan expected;
    } cases[] = {
        // first run: download, welcome step, no probe
        {false, false, plan(true, false, 0, false)},
        // onboarded but the model is gone: download, speech-model step
        {false, true, plan(true, false, 3, false)},
        // model present, not onboarded: catalog refresh, welcome step
        {true, false, plan(false, true, 0, false)},
        // both: catalog refresh and the permission probe, no window
        {true, true, plan(false, true, std::nullopt, true)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plan_model_and_onboarding(c.model, c.onboarded), c.expected)
            << "model=" << c.model << " onboarded=" << c.onboarded;
}
