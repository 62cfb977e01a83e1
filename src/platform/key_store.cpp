/*
 * Keeps the process-wide key store in one slot and implements the in-memory store. While nothing
 * is installed, the slot's fallback fails every call, so callers see an error and not an empty
 * store.
 */
#include "platform/key_store.h"

#include "core/process_state.h"
#include "platform/installed.h"

namespace sonvik::platform {

namespace {

class UnavailableKeyStore final : public KeyStore {
public:
    core::Result<std::optional<std::string>> read(std::string_view) override { return none(); }
    core::Status write(std::string_view, std::string_view) override { return none(); }
    core::Status remove(std::string_view) override { return none(); }

private:
    // The bare error converts to both return types, so all three operations share it.
    static std::unexpected<core::Error> none() { return core::fail("系统钥匙串不可用"); }
};

InstalledSlot<KeyStore, UnavailableKeyStore>& installed() {
    static InstalledSlot<KeyStore, UnavailableKeyStore> slot;
    return slot;
}

const bool RESETS = core::register_reset([] { install_key_store(nullptr); });

}  // namespace

std::shared_ptr<KeyStore> key_store() {
    return installed().get();
}

void install_key_store(std::shared_ptr<KeyStore> store) {
    installed().install(std::move(store));
}

core::Result<std::optional<std::string>> MemoryKeyStore::read(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (fail_reads_)
        return core::fail("keychain is locked");
    auto it = secrets_.find(account);
    // A missing account is a success holding an empty optional; only the switched-on fault above
    // yields an error.
    if (it == secrets_.end())
        return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

core::Status MemoryKeyStore::write(std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (fail_writes_)
        return core::fail("keychain is locked");
    secrets_.insert_or_assign(std::string(account), std::string(secret));
    return {};
}

core::Status MemoryKeyStore::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (fail_writes_)
        return core::fail("keychain is locked");
    // An unknown account falls through to success, so removing twice succeeds twice.
    if (auto it = secrets_.find(account); it != secrets_.end())
        secrets_.erase(it);
    return {};
}

// `writes` also governs remove(). Stored secrets are untouched: after set_failing(true, false) a
// write still lands, and it can be read once reads are switched back on.
void MemoryKeyStore::set_failing(bool reads, bool writes) {
    std::lock_guard lock(mutex_);
    fail_reads_ = reads;
    fail_writes_ = writes;
}

}  // namespace sonvik::platform
