#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/key_store.h"

namespace sonvik::platform::linux_desktop {

// Secrets in the desktop's Secret Service (gnome-keyring, KWallet, ...) through QtKeychain,
// one item per account under `service`. Never falls back to storing anything in the clear.
//
// QtKeychain jobs need an event loop, and its job queue is process-wide: it stalls for good
// once the thread it first ran on has ended. So every store shares one keychain thread that
// lives as long as the QCoreApplication (it is stopped and joined when the application object
// is destroyed). Callers on any thread, the UI thread included, block for at most `timeout`;
// a keyring that hangs gives "系统钥匙串没有响应" instead of freezing the caller.
//
// Without a session bus every call fails at once: the store never starts a bus of its own.
//
// A QCoreApplication must exist when the store is used.
class SecretServiceKeyStore final : public KeyStore {
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10'000};

    explicit SecretServiceKeyStore(std::string service,
                                   std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // nullopt only when the keychain answered "no such entry". Beware that a locked
    // keyring answers a read the same way.
    core::Result<std::optional<std::string>> read(std::string_view account) override;
    // The secret must be UTF-8 text without NUL characters: the Secret Service keeps text
    // secrets as C strings and would silently cut them short.
    core::Status write(std::string_view account, std::string_view secret) override;
    core::Status remove(std::string_view account) override;

private:
    std::string service_;
    std::chrono::milliseconds timeout_;
};

}  // namespace sonvik::platform::linux_desktop
