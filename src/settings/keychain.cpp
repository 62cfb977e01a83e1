#include "settings/keychain.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

#include "core/locked.h"
#include "core/process_state.h"
#include "core/spawn.h"
#include "platform/key_store.h"

namespace sonvik::settings::keychain {

namespace {

struct Cache {
    // The store the value came from: installing another store must not serve the old value.
    // Holding it also keeps its address from being reused by a new store.
    std::shared_ptr<platform::KeyStore> store;
    std::optional<std::optional<std::string>> value;  // outer: known at all
    // Bumped by every change, so that a read which raced with a save cannot put the value
    // it saw before the save back into the cache.
    uint64_t generation = 0;
};

core::Locked<Cache>& cache() {
    static core::Locked<Cache> instance;
    return instance;
}

// Nothing cached; the generation still counts on, for a read of the store before.
const bool RESETS = core::register_reset([] {
    cache().with([](Cache& c) {
        c.store.reset();
        c.value.reset();
        ++c.generation;
    });
});

// One keychain read at a time: a load that finds the cache empty while another read is on
// its way (the start-up one) takes that read's answer instead of asking again.
std::mutex& read_mutex() {
    static std::mutex instance;
    return instance;
}

// The cached value for `store`, when there is one; else the generation to fill it under.
std::variant<std::optional<std::string>, uint64_t> cached(
    const std::shared_ptr<platform::KeyStore>& store) {
    auto c = cache().lock();
    if (c->store == store && c->value)
        return *c->value;
    return c->generation;
}

// Records what the store holds after a change; nullopt when that is unknown (a change
// that failed may or may not have reached it).
void after_change(const std::shared_ptr<platform::KeyStore>& store,
                  std::optional<std::optional<std::string>> value) {
    auto c = cache().lock();
    ++c->generation;
    c->store = store;
    c->value = std::move(value);
}

}  // namespace

core::Result<std::optional<std::string>> read_key() {
    auto store = platform::key_store();
    if (auto hit = cached(store); hit.index() == 0)
        return std::get<0>(std::move(hit));
    std::lock_guard serial(read_mutex());
    auto hit = cached(store);
    if (hit.index() == 0)
        return std::get<0>(std::move(hit));
    const uint64_t generation = std::get<1>(hit);
    auto result = store->read(ACCOUNT);
    if (result) {
        auto c = cache().lock();
        if (c->generation == generation) {
            c->store = store;
            c->value = *result;
        }
    }
    return result;
}

void prefetch_key() {
    core::spawn_detached("keychain-prefetch", [] { (void)read_key(); });
}

core::Status store_key(std::string_view key) {
    auto store = platform::key_store();
    {
        auto c = cache().lock();
        if (c->store == store && c->value && *c->value == key)
            return {};
    }
    auto result = store->write(ACCOUNT, key);
    if (result)
        after_change(store, std::optional<std::string>(std::string(key)));
    else
        after_change(store, std::nullopt);
    return result;
}

core::Status remove_key() {
    auto store = platform::key_store();
    auto result = store->remove(ACCOUNT);
    if (result)
        after_change(store, std::optional<std::string>());
    else
        after_change(store, std::nullopt);
    return result;
}

}  // namespace sonvik::settings::keychain
