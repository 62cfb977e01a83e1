#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "update_framework/update_framework.h"

namespace sonvik::test {

// A throw-away Ed25519 key pair for signing test feeds.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    update_framework::PublicKey public_key() const;
    std::string public_key_hex() const;
    // The 64-byte raw signature over exactly these bytes.
    std::string sign(std::string_view bytes) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct ArchiveEntry {
    enum class Type { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
    std::string path;
    Type type = Type::File;
    std::string data;  // file contents, or the link's target
    unsigned mode = 0644;
    // For a file: when larger than `data`, a sparse file of this length holding `data` at its
    // start and a hole after it.
    std::uint64_t sparse_size = 0;
};

// A gzip-compressed tar of the entries, written as given (no path is cleaned up).
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

std::string sha256_hex(std::string_view bytes);

struct FeedRelease {
    std::string version;
    std::string notes;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
};
std::string feed_json(const std::vector<FeedRelease>& releases, std::int64_t expires_at_ms,
                      const std::string& channel = "stable",
                      const std::string& platform = "linux-x86_64");
std::int64_t now_ms();

// An install root with install.json and versions/<version>/bin/{sonvik,sonvik-update-helper}
// copied from the given programs, and "current" linking to that version.
void make_install_root(const std::filesystem::path& root, const std::string& version,
                       const std::filesystem::path& program, const std::filesystem::path& helper);

// The entries of a release package holding those two programs.
std::vector<ArchiveEntry> release_entries(const std::filesystem::path& program,
                                          const std::filesystem::path& helper);

}  // namespace sonvik::test
