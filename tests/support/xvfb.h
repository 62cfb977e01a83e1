#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/test_home.h"
#include "support/x_client.h"

namespace sonvik::test {

// A private virtual X server for one test. It picks a free display number itself, so tests
// never collide with each other or with a real desktop on the same machine.
class Xvfb {
public:
    // Whether an Xvfb executable is on PATH; tests skip without one.
    static bool installed();

    // Starts the server and waits until it accepts connections. `extra_args` go to Xvfb
    // as they are ("-extension", "XTEST" turns that extension off).
    static core::Result<std::unique_ptr<Xvfb>> start(
        const std::vector<std::string>& extra_args = {});

    // Ends the server now, as a crash would, without waiting for it.
    void kill_now();

    // Stops the server where it is (as a server busy for long would be), and lets it go on.
    void pause();
    void resume();

    // Stops the server and waits for it to end.
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

// Puts DISPLAY back when the test ends, so one test's server never leaks into the next.
class DisplayVariable {
public:
    DisplayVariable() {
        if (const char* value = std::getenv("DISPLAY"))
            saved_ = value;
    }
    ~DisplayVariable() { set_env("DISPLAY", saved_ ? saved_->c_str() : nullptr); }
    DisplayVariable(const DisplayVariable&) = delete;
    DisplayVariable& operator=(const DisplayVariable&) = delete;

private:
    std::optional<std::string> saved_;
};

// A test with an X server of its own: `xvfb`, named by DISPLAY for the test's length, and
// `user`, a connection that plays the user. Skipped where Xvfb is not installed. A fixture
// that sets up more calls this SetUp first and stops when it did not get through:
//
//     void SetUp() override {
//         XvfbTest::SetUp();
//         if (IsSkipped() || HasFatalFailure())
//             return;
//         ...
//     }
//
// and its own TearDown ends what it started before calling XvfbTest::TearDown(), which ends
// `user` and then the server.
class XvfbTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    DisplayVariable restore_display;
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<XClient> user;
};

}  // namespace sonvik::test
