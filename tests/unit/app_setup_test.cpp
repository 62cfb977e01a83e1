#include <gtest/gtest.h>

#include "app/setup.h"

using sonvik::app::plan_model_and_onboarding;
using sonvik::app::StartupPlan;

TEST(StartupPlan, ModelAndOnboardingDecision) {
    struct Case {
        bool model, onboarded;
        StartupPlan plan;
    } cases[] = {
        // first run: download, welcome step, no probe
        {false, false, {.ensure_default_model = true, .onboarding_step = 0}},
        // onboarded but the model is gone: download, speech-model step
        {false, true, {.ensure_default_model = true, .onboarding_step = 3}},
        // model present, not onboarded: catalog refresh, welcome step
        {true, false, {.sync_catalog = true, .onboarding_step = 0}},
        // both: catalog refresh and the permission probe, no window
        {true, true, {.sync_catalog = true, .permission_probe = true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plan_model_and_onboarding(c.model, c.onboarded), c.plan)
            << "model=" << c.model << " onboarded=" << c.onboarded;
}
