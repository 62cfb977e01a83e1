#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonvik::test {

// A private PulseAudio server in the current test's home, run in the foreground as our child
// so the test always stops it, and reached only by this process (PULSE_SERVER and the runtime
// folder point at it for the rest of the test). `modules` are loaded besides the native
// protocol, as `pulseaudio --load` takes them.
class PrivatePulse {
public:
    explicit PrivatePulse(std::vector<std::string> modules = {
                              "module-null-sink sink_name=test_speaker"});
    ~PrivatePulse();
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    // Whether the server runs and answers.
    bool ready() const { return ready_; }
    // Ends the server as a crash would (SIGKILL), or with another signal (SIGTERM: it saves
    // what its restore modules keep), and starts it again with the same modules.
    void kill(int signal = 9);
    bool restart();
    // Starts it again after kill(), with the same modules and state folder.
    bool start() { return restart(); }

    // Runs pactl against the server: its standard output, or none when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& args) const;
    // The default sink's mute as pactl prints it ("Mute: no\n"), or why it could not be read.
    std::string mute() const;
    // The same for a sink by its name.
    std::string mute_of(const std::string& sink) const;

private:
    bool spawn();
    void set_env(const char* name, const char* value);

    std::vector<std::string> modules_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace sonvik::test
