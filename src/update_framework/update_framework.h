#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/error.h"

// The program's own self-update layer: a signed release feed, a verified package, a safe
// extraction and an atomic switch done by a small helper after the program has exited.
//
// The layer is built twice: once for the program, and once with SONVIK_UPDATE_TESTING for the
// tests, where it also accepts a loopback feed over plain http and a key handed in by the
// caller. The two builds live in different inline namespaces, so both can sit in one binary
// and the program can never pick up the testing one by accident. The types below are shared.

#if defined(SONVIK_UPDATE_TESTING) && SONVIK_UPDATE_TESTING
#define SONVIK_UPDATE_VARIANT testing
#else
#define SONVIK_UPDATE_VARIANT release
#endif

namespace sonvik::update_framework {

// A raw Ed25519 public key.
using PublicKey = std::array<unsigned char, 32>;

struct UpdateConfig {
    std::string feed_url;
    // Honoured by the testing build only; the program trusts its compiled-in keys.
    std::optional<PublicKey> pubkey;
    // The install root holding install.json, versions/ and the current link.
    std::filesystem::path root;
    // The running version.
    std::string version;
    // Honoured by the testing build only: stands in for the running executable's path.
    std::optional<std::filesystem::path> executable{};
};

struct Package {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hexadecimal

    bool operator==(const Package&) const = default;
};

struct Release {
    std::string version;
    std::string notes_markdown;
    Package package;

    bool operator==(const Release&) const = default;
};

class UpdateManager {
public:
    virtual ~UpdateManager() = default;
    // Nothing newer (also an empty feed) is an empty optional.
    virtual core::Result<std::optional<Release>> check() = 0;
    // Sends whole percentages while the package arrives; the sender is dropped on return.
    virtual core::Status download(const Release& release, core::Sender<std::int16_t> progress) = 0;
    // Starts the helper and ends the process; returns only when that could not be done.
    virtual core::Error apply_and_restart(const Release& release) = 0;
};

inline namespace SONVIK_UPDATE_VARIANT {

// ~/.local/opt/sonvik
std::filesystem::path default_root();

// Fails for a copy that is not an installed release: a development build, a copy outside the
// install root, a root the user cannot write, or a build without an update key.
core::Result<std::unique_ptr<UpdateManager>> new_update_manager(const UpdateConfig& config);

// The first thing the process does. Leaves at once while an update holds the install lock,
// and tidies the install root on the first start of a new version. Never logs.
void run_startup_hooks(const UpdateConfig& config);

}  // namespace SONVIK_UPDATE_VARIANT

}  // namespace sonvik::update_framework
