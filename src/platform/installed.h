#pragma once

#include <memory>
#include <mutex>

namespace sonvik::platform {

// The one implementation of a platform interface that the program installs at start (and a
// test swaps): any thread may ask for it, and gets a shared handle that stays valid however
// the slot changes meanwhile. Until something is installed, and after nothing is, `Fallback`
// answers, so a caller never holds an empty handle.
template <class Interface, class Fallback>
class InstalledSlot {
public:
    std::shared_ptr<Interface> get() {
        std::lock_guard lock(mutex_);
        return current_;
    }

    void install(std::shared_ptr<Interface> implementation) {
        std::lock_guard lock(mutex_);
        current_ = implementation ? std::move(implementation) : std::make_shared<Fallback>();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Interface> current_ = std::make_shared<Fallback>();
};

}  // namespace sonvik::platform
