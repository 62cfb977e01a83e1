#include "system_audio/system_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/process_state.h"
#include "logger.h"
#include "resource_path.h"
#include "settings/settings.h"
#include "single_instance/single_instance.h"

namespace sonvik::system_audio {

namespace {

const logger::Target LOG{"sonvik::system_audio"};

namespace fs = std::filesystem;

// A note larger than this is not one the program wrote.
constexpr size_t NOTE_LIMIT = 64 * 1024;
// Stands in the note written by versions that muted only "the default output".
constexpr const char* DEFAULT_SINK_LINE = "@DEFAULT_SINK@";

// What the program owes, for the whole process: the sinks recordings hold muted (each with
// its count of guards), the sinks whose sound is still to be put back (a restore that failed,
// a run that ended muted), and the note that lists both. Guards are made, restored, and the
// note written one at a time; the sound server is never asked while the lock is held.
struct Owed {
    std::weak_ptr<platform::AudioHost> host;  // none yet for what a run before this one left
    bool left_by_earlier_run = false;
};

struct MuteState {
    std::mutex mutex;
    std::map<std::string, int> held;  // sink -> guards that owe it its sound
    std::map<std::string, Owed> owed;
    std::optional<fs::path> note_read;  // the note taken in, once per data folder
    std::vector<std::weak_ptr<platform::AudioHost>>
        listening;                            // hosts that retry when outputs appear
    std::optional<std::string> note_problem;  // logged once per kind of failure
};

// Never destroyed: a restore's answer may still come on the server's thread while the process
// exits.
MuteState& mute_state() {
    static auto* const state = new MuteState;
    return *state;
}

const bool RESETS = core::register_reset([] {
    MuteState& state = mute_state();
    std::lock_guard lock(state.mutex);
    state.held.clear();
    state.owed.clear();
    state.note_read.reset();
    state.listening.clear();
    state.note_problem.reset();
});

bool valid_sink_name(const std::string& name) {
    return !name.empty() && name.size() <= 512 &&
           std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

void note_trouble_locked(MuteState& state, const std::string& what) {
    if (state.note_problem == what)
        return;
    state.note_problem = what;
    LOG.warn("{}", what);
}

// The sinks a note names; none when there is no note or it is not one the program wrote (a
// folder, a link, another user's file, too large). An empty note is an older version's: it
// muted the default output.
std::vector<std::string> read_note(const fs::path& note) {
    const int fd = ::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        static_cast<size_t>(st.st_size) <= NOTE_LIMIT) {
        text.resize(static_cast<size_t>(st.st_size));
        const ssize_t got = ::read(fd, text.data(), text.size());
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    } else {
        ::close(fd);
        return {};
    }
    ::close(fd);
    std::vector<std::string> sinks;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (valid_sink_name(line))
            sinks.push_back(line);
    if (sinks.empty())
        sinks.push_back(DEFAULT_SINK_LINE);
    return sinks;
}

// Writes the note so that it names exactly what is owed now; with nothing owed there is no
// note. Written whole beside it and renamed over it, so a note is never half there.
void write_note_locked(MuteState& state) {
    auto note = muted_output_note();
    if (!note)
        return;
    std::set<std::string> sinks;
    for (const auto& [sink, count] : state.held)
        if (count > 0)
            sinks.insert(sink);
    for (const auto& [sink, host] : state.owed)
        sinks.insert(sink);
    if (sinks.empty()) {
        std::error_code error;
        if (!fs::remove(*note, error) && error && error != std::errc::no_such_file_or_directory)
            note_trouble_locked(state, fmt::format("无法删除系统扬声器自动静音的记录（{}）: {}",
                                                   note->string(), error.message()));
        return;
    }
    std::string text;
    for (const std::string& sink : sinks)
        text += sink + "\n";
    const fs::path temporary = note->string() + ".new";
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved_errno = errno;
    if (fd >= 0)
        ::close(fd);
    if (written && ::rename(temporary.c_str(), note->c_str()) == 0)
        return;
    const int why = written ? errno : saved_errno;
    ::unlink(temporary.c_str());
    note_trouble_locked(state, fmt::format("无法记下系统扬声器的自动静音（{}）: {}", note->string(),
                                           std::strerror(why)));
}

void put_sound_back(const std::string& sink, const std::shared_ptr<platform::AudioHost>& host);

// What a run before this one left muted is owed from the start: a recording that comes first
// takes the mute for the program's own, never for the user's.
void read_note_once_locked(MuteState& state) {
    // A debt to a server the program no longer speaks to is nobody's.
    std::erase_if(state.owed, [](const auto& entry) {
        return !entry.second.left_by_earlier_run && entry.second.host.expired();
    });
    auto note = muted_output_note();
    if (!note || state.note_read == note)
        return;
    state.note_read = note;
    std::erase_if(state.owed, [](const auto& entry) { return entry.second.host.expired(); });
    for (const std::string& sink : read_note(*note))
        state.owed.emplace(sink, Owed{{}, true});
    // Where versions before this one kept the note: taken over, then gone, so that what it
    // named is given back once only.
    if (auto runtime = single_instance::runtime_dir()) {
        const fs::path legacy = *runtime / "sonvik.output-muted";
        if (std::vector<std::string> sinks = read_note(legacy); !sinks.empty()) {
            for (const std::string& sink : sinks)
                state.owed.emplace(sink, Owed{{}, true});
            write_note_locked(state);
            ::unlink(legacy.c_str());
        }
    }
}

// Once per host: whatever is still owed is tried again each time the server's outputs may
// have come back. Asked without the lock held: the host's thread takes it in its callbacks.
void listen_for_outputs(const std::shared_ptr<platform::AudioHost>& host) {
    {
        MuteState& state = mute_state();
        std::lock_guard lock(state.mutex);
        if (std::any_of(state.listening.begin(), state.listening.end(),
                        [&](const auto& known) { return known.lock() == host; }))
            return;
        state.listening.push_back(host);
    }
    std::weak_ptr<platform::AudioHost> weak = host;
    host->on_outputs_appeared([weak] {
        auto host = weak.lock();
        if (!host)
            return;
        MuteState& state = mute_state();
        std::vector<std::string> due;
        {
            std::lock_guard lock(state.mutex);
            for (auto& [sink, owed] : state.owed) {
                if (state.held[sink] > 0)
                    continue;
                if (auto owner = owed.host.lock(); owner && owner != host)
                    continue;
                owed.host = host;
                due.push_back(sink);
            }
        }
        for (const std::string& sink : due)
            put_sound_back(sink, host);
    });
}

// Unmutes a sink that is owed its sound; on success nothing is owed any more, on failure it
// stays owed (and noted) for the server's return.
void put_sound_back(const std::string& sink, const std::shared_ptr<platform::AudioHost>& host) {
    std::string target = sink;
    if (sink == DEFAULT_SINK_LINE) {
        auto output = host->default_output();
        if (!output) {
            LOG.warn("恢复系统扬声器静音状态失败: {}", output.error());
            return;
        }
        target = output->sink;
    }
    std::weak_ptr<platform::AudioHost> weak = host;
    host->set_output_muted(target, false, [sink, weak](core::Status done) {
        MuteState& state = mute_state();
        std::lock_guard lock(state.mutex);
        if (!done) {
            LOG.warn("恢复系统扬声器静音状态失败: {}", done.error());
            return;
        }
        auto owed = state.owed.find(sink);
        if (owed == state.owed.end())
            return;
        const bool earlier = owed->second.left_by_earlier_run;
        state.owed.erase(owed);
        write_note_locked(state);
        if (earlier)
            LOG.info("上次退出时系统扬声器仍处于自动静音，已恢复");
    });
}

}  // namespace

core::Status set_output_muted(platform::AudioHost& host, const std::string& sink, bool muted,
                              std::chrono::milliseconds limit) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<core::Status> status;
    };
    auto answer = std::make_shared<Answer>();
    host.set_output_muted(sink, muted, [answer](core::Status status) {
        std::lock_guard lock(answer->mutex);
        answer->status = std::move(status);
        answer->ready.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    if (!answer->ready.wait_for(lock, limit, [&] { return answer->status.has_value(); }))
        return core::fail("音频服务器没有应答");
    return std::move(*answer->status);
}

std::optional<fs::path> muted_output_note() {
    // Not the runtime folder: a log-out empties it while the sound server keeps the sink
    // muted. Named after the machine, whose sound server it is about, for a home that
    // several machines share.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::string name = "output-muted";
    if (host[0] != '\0')
        name += '.';
    for (const char* c = host; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.' ? *c : '_';
    const fs::path dir = resource_path::app_data_dir();
    if (resource_path::create_private_dirs(dir))
        return std::nullopt;
    return dir / name;
}

std::optional<OutputMuteGuard> OutputMuteGuard::activate_if_needed(
    bool enabled, std::shared_ptr<platform::AudioHost> host) {
    if (!enabled || !host)
        return std::nullopt;
    auto output = host->default_output();
    if (!output) {
        LOG.warn("自动静音系统扬声器失败: {}",
                 std::move(output.error()).context("读取系统扬声器静音状态失败").chain());
        return std::nullopt;
    }
    MuteState& state = mute_state();
    const std::string sink = output->sink;
    bool before = false;
    bool was_owed = false;
    {
        std::lock_guard lock(state.mutex);
        read_note_once_locked(state);
        // Muted while the program owes it its sound: the mute is the program's own, from a
        // guard still held or a restore still due; before it the output played.
        was_owed = state.owed.count(sink) > 0;
        const bool ours = state.held[sink] > 0 || was_owed;
        before = output->muted && !ours;
        if (!before) {
            ++state.held[sink];
            write_note_locked(state);
        }
    }
    if (auto muted = set_output_muted(*host, sink, true); !muted) {
        std::lock_guard lock(state.mutex);
        if (!before) {
            --state.held[sink];
            write_note_locked(state);
        }
        LOG.warn("自动静音系统扬声器失败: {}",
                 std::move(muted.error()).context("设置系统扬声器静音状态失败").chain());
        return std::nullopt;
    }
    if (!before && was_owed) {
        // A guard holds it now; its restore settles what was owed.
        std::lock_guard lock(state.mutex);
        state.owed.erase(sink);
    }
    LOG.info("录音开始时已自动静音系统扬声器");
    return OutputMuteGuard(before, sink, std::move(host));
}

std::optional<OutputMuteGuard> OutputMuteGuard::activate_from_settings(
    std::shared_ptr<platform::AudioHost> host) {
    return activate_if_needed(
        settings::load().audio.auto_mute_output_during_recording.value_or(false), std::move(host));
}

OutputMuteGuard::OutputMuteGuard(OutputMuteGuard&& other) noexcept
    : previously_muted_(other.previously_muted_),
      active_(std::exchange(other.active_, false)),
      sink_(std::move(other.sink_)),
      host_(std::move(other.host_)) {}

OutputMuteGuard& OutputMuteGuard::operator=(OutputMuteGuard&& other) noexcept {
    if (this != &other) {
        // The state this guard still owes comes back before it takes on the other's.
        restore();
        previously_muted_ = other.previously_muted_;
        active_ = std::exchange(other.active_, false);
        sink_ = std::move(other.sink_);
        host_ = std::move(other.host_);
    }
    return *this;
}

OutputMuteGuard::~OutputMuteGuard() {
    restore();
}

void OutputMuteGuard::restore() {
    if (!active_)
        return;
    active_ = false;
    if (previously_muted_) {
        // The user's own mute: it stays as it was, whatever the recording did.
        host_->set_output_muted(sink_, true, [](core::Status done) {
            if (!done)
                LOG.warn("恢复系统扬声器静音状态失败: {}", done.error());
        });
        return;
    }
    listen_for_outputs(host_);
    MuteState& state = mute_state();
    {
        std::lock_guard lock(state.mutex);
        // Owed until the server confirms; another recording still holding this sink muted
        // gives it back itself when it ends.
        state.owed[sink_] = Owed{host_, false};
        if (--state.held[sink_] > 0)
            return;
    }
    put_sound_back(sink_, host_);
}

void restore_output_left_muted(std::shared_ptr<platform::AudioHost> host) {
    if (!host)
        return;
    MuteState& state = mute_state();
    std::vector<std::string> due;
    {
        std::lock_guard lock(state.mutex);
        read_note_once_locked(state);
        // Only a note asks the sound server anything: a start without one opens nothing.
        for (auto& [sink, owed] : state.owed) {
            if (!owed.left_by_earlier_run || owed.host.lock() || state.held[sink] > 0)
                continue;
            owed.host = host;
            due.push_back(sink);
        }
        if (due.empty())
            return;
    }
    listen_for_outputs(host);
    for (const std::string& sink : due)
        put_sound_back(sink, host);
}

}  // namespace sonvik::system_audio
