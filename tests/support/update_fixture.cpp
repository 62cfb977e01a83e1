/*
 * Builds the inputs an updater test needs: a key pair with signatures, a release archive held in
 * memory, the JSON feed describing it, and an installed tree on disk. The pieces chain together:
 * release_entries() lists a package's contents, make_tar_gz() packs them, the archive's size and
 * sha256_hex() can fill a FeedRelease, and feed_json() turns that into text for
 * SigningKey::sign(). A signature covers exact bytes, so the feed text must not be reformatted
 * once it is signed.
 */
#include "support/update_fixture.h"

#include <sys/sysmacros.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sonvik::test {

namespace fs = std::filesystem;

// Frees the key through its destructor. If the SigningKey constructor throws, impl_ is already
// built and is still destroyed, and EVP_PKEY_free accepts the null left by a failed generation.
struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // These calls report failure as zero or a negative value, so the result is compared with 1
    // rather than tested for non-zero. The null in impl_->key makes the last call allocate the
    // key.
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1)
        throw std::runtime_error("ed25519 keygen failed");
    EVP_PKEY_CTX_free(ctx);
}

// Defined here, where Impl is complete: unique_ptr cannot delete the type that the header only
// declares.
SigningKey::~SigningKey() = default;

update_framework::PublicKey SigningKey::public_key() const {
    update_framework::PublicKey key{};
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t length = key.size();
    EVP_PKEY_get_raw_public_key(impl_->key, key.data(), &length);
    return key;
}

std::string SigningKey::public_key_hex() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // High half first: the byte 0xa7 gives index 10, then 7, so "a7". Leading zeros stay, which
    // keeps two digits for each byte.
    for (unsigned char b : public_key()) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string SigningKey::sign(std::string_view bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    size_t length = signature.size();
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
    // one call, hence EVP_DigestSign instead of an update and final pair.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    return signature;
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    // libarchive writes into this fixed buffer and cannot grow it, so 64 << 20 = 67108864 bytes is
    // the ceiling for the compressed archive.
    std::string out(64 << 20, '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        using T = ArchiveEntry::Type;
        switch (e.type) {
            case T::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The header states the logical length. With 5 bytes of data and a sparse_size of
                // 1000 it says 1000, the sparse map marks bytes 0 to 5 as real, and the rest is a
                // hole.
                archive_entry_set_size(entry, static_cast<la_int64_t>(std::max<std::uint64_t>(
                                                  e.data.size(), e.sparse_size)));
                if (e.sparse_size > e.data.size())
                    archive_entry_sparse_add_entry(entry, 0,
                                                   static_cast<la_int64_t>(e.data.size()));
                break;
            case T::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case T::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case T::Hardlink:
                // A tar hard link is a regular entry that names another path; no size is set, as
                // it carries no contents.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
            case T::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
            case T::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(a, entry);
        // Only files have a body. For links, data is the target and has already gone into the
        // header.
        if (e.type == T::File)
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes what gzip still holds, so `used` is final only after it and the trim must
    // come later.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string feed_json(const std::vector<FeedRelease>& releases, std::int64_t expires_at_ms,
                      const std::string& channel, const std::string& platform) {
    // The ordered variant keeps keys in insertion order, so equal input gives equal text. Starting
    // with an explicit array makes a feed without releases say [] rather than null.
    nlohmann::ordered_json feed{{"schema", 1},
                                {"channel", channel},
                                {"platform", platform},
                                {"expires_at", expires_at_ms},
                                {"releases", nlohmann::ordered_json::array()}};
    for (const FeedRelease& r : releases)
        feed["releases"].push_back(
            {{"version", r.version},
             {"notes_markdown", r.notes},
             {"package", {{"url", r.url}, {"size", r.size}, {"sha256", r.sha256}}}});
    return feed.dump();
}

std::int64_t now_ms() {
    // Wall-clock time since the Unix epoch, on the same scale as expires_at_ms: now_ms() + 60000
    // is a minute ahead.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void make_install_root(const fs::path& root, const std::string& version, const fs::path& program,
                       const fs::path& helper) {
    const fs::path bin = root / "versions" / version / "bin";
    fs::create_directories(bin);
    fs::copy_file(program, bin / "sonvik", fs::copy_options::overwrite_existing);
    fs::copy_file(helper, bin / "sonvik-update-helper", fs::copy_options::overwrite_existing);
    std::ofstream(root / "versions" / version / ".complete");
    std::ofstream(root / "install.json") << R"({"layout":1,"channel":"stable"})";
    // Creating a symlink fails if the name exists, so an earlier link goes first; remove() takes
    // the link, not the version it points to. This lets a second call on the same root switch to
    // another version.
    fs::remove(root / "current");
    // The target is relative and resolved from root, so the link still works if the whole tree is
    // moved.
    fs::create_directory_symlink("versions/" + version, root / "current");
}

namespace {
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

std::vector<ArchiveEntry> release_entries(const fs::path& program, const fs::path& helper) {
    using T = ArchiveEntry::Type;
    // Each directory comes before the files inside it, and the programs carry 0755 so that they
    // can be run once extracted.
    return {{"bin", T::Dir, "", 0755},
            {"bin/sonvik", T::File, slurp(program), 0755},
            {"bin/sonvik-update-helper", T::File, slurp(helper), 0755},
            {"lib", T::Dir, "", 0755},
            {"themes", T::Dir, "", 0755},
            {"themes/sonvik.json", T::File, "{}", 0644}};
}

}  // namespace sonvik::test
