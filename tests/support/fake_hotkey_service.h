#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "platform/hotkey_service.h"

namespace sonvik::test {

// The id the manager gives the default recording binding, Shift+Alt+R.
inline constexpr uint32_t SHIFT_ALT_R = 0x02010024;

// A hot-key service in memory: records what is registered, refuses or fails where told to,
// and delivers notifications that the test pushes.
class FakeHotkeyService final : public platform::HotkeyService {
public:
    struct Registration {
        uint32_t modifier_bits;
        uint8_t key_number;
        uint32_t id;
        bool operator==(const Registration&) const = default;
    };

    core::Status register_hotkey(uint32_t modifier_bits, uint8_t key_number, uint32_t id) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("register " + std::to_string(id));
        if (auto refusal = refusals_.find(id); refusal != refusals_.end())
            return core::fail(refusal->second);
        active_.push_back({modifier_bits, key_number, id});
        return {};
    }

    core::Status unregister_hotkey(uint32_t id) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("unregister " + std::to_string(id));
        std::erase_if(active_, [&](const Registration& r) { return r.id == id; });
        if (auto failure = unregister_failures_.find(id); failure != unregister_failures_.end())
            return core::fail(failure->second);
        return {};
    }

    std::optional<platform::HotkeyNotification> next_notification() override {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return shut_down_ || !pending_.empty(); });
        if (shut_down_)
            return std::nullopt;
        platform::HotkeyNotification note = pending_.front();
        pending_.pop_front();
        return note;
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
        }
        ready_.notify_all();
    }

    void refuse(uint32_t id, std::string message, core::ErrorKind kind = core::ErrorKind::Other) {
        std::lock_guard lock(mutex_);
        refusals_.insert_or_assign(id, core::Error(std::move(message)).kind(kind));
    }
    // The refusal the X service gives for a combination another client holds.
    void refuse_as_taken(uint32_t id) {
        refuse(id, platform::HOTKEY_TAKEN, core::ErrorKind::Taken);
    }
    // Ends a refusal: the other program let go of the combination.
    void allow(uint32_t id) {
        std::lock_guard lock(mutex_);
        refusals_.erase(id);
    }
    void fail_unregister(uint32_t id, std::string message) {
        std::lock_guard lock(mutex_);
        unregister_failures_[id] = std::move(message);
    }
    void notify(uint32_t id, bool pressed) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back({id, pressed});
        }
        ready_.notify_all();
    }

    std::vector<Registration> active() const {
        std::lock_guard lock(mutex_);
        return active_;
    }
    // "register <id>" / "unregister <id>", in call order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool is_shut_down() const {
        std::lock_guard lock(mutex_);
        return shut_down_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Registration> active_;
    std::vector<std::string> calls_;
    std::map<uint32_t, core::Error> refusals_;
    std::map<uint32_t, std::string> unregister_failures_;
    std::deque<platform::HotkeyNotification> pending_;
    bool shut_down_ = false;
};

// Makes the app-wide hotkey manager one over `service`, without a side-button listener; false
// when it cannot be made.
inline bool install_global_hotkey_manager(const std::shared_ptr<FakeHotkeyService>& service) {
    auto created =
        hotkey::HotkeyManager::create(std::shared_ptr<platform::HotkeyService>(service), {});
    if (!created)
        return false;
    hotkey::GlobalHotkeyManager.set(
        std::make_shared<core::Locked<std::unique_ptr<hotkey::HotkeyManager>>>(
            std::move(created->first)));
    return true;
}

}  // namespace sonvik::test
