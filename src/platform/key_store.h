#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sonvik::platform {

// The system's store for secrets (the Gemini key). Reads tell "no entry" apart from "the
// store could not be asked", so that a store that cannot be read never passes for an empty
// one. Every operation may be called from any thread.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The secret stored under `account`, nullopt when there is none.
    virtual core::Result<std::optional<std::string>> read(std::string_view account) = 0;
    // Creates or replaces the secret.
    virtual core::Status write(std::string_view account, std::string_view secret) = 0;
    // Removes the secret; a missing one is no failure.
    virtual core::Status remove(std::string_view account) = 0;
};

// The process-wide store. Until one is installed every call fails with "no keychain": the
// program never falls back to keeping secrets anywhere else.
std::shared_ptr<KeyStore> key_store();
void install_key_store(std::shared_ptr<KeyStore> store);

// A store in memory, for tests; faults can be switched on to stand for a locked or absent
// keychain.
class MemoryKeyStore final : public KeyStore {
public:
    core::Result<std::optional<std::string>> read(std::string_view account) override;
    core::Status write(std::string_view account, std::string_view secret) override;
    core::Status remove(std::string_view account) override;

    void set_failing(bool reads, bool writes);

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> secrets_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
};

}  // namespace sonvik::platform
