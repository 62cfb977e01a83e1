/*
 * Turns the bytes of an update feed into the one release worth installing. The signature check and
 * the selection are separate steps: select_release verifies no signature, so signature_valid must
 * first have passed on the very same bytes. Selection checks the feed's header, then each release
 * in turn, and keeps the highest version, comparing versions as lists of numbers. The JSON readers
 * throw on a missing or mistyped field, and select_release turns that into an ordinary error.
 */
#include "update_framework/feed.h"

#include <nlohmann/json.hpp>

#include "core/json_limits.h"
#include "core/text.h"
#include "net/evp.h"
#include "update_framework/version_rule.h"

namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT {

namespace {

using Json = nlohmann::json;

// A key that OpenSSL cannot load counts as no match, so the caller simply goes on to the next key.
bool verify_with(const PublicKey& key, std::string_view bytes, std::string_view signature) {
    net::EvpKey pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    net::EvpMdContext ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx)
        return false;
    // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // 1 alone means a match. 0 and negative results stand for a bad signature or a failure, so the
    // result must not be used as a plain truth value.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size()) == 1;
}

// Throws instead of returning an error, so calls belong inside the try block of select_release.
// The reference points into `object` and is valid no longer than that.
const Json& member(const Json& object, const char* name, Json::value_t kind) {
    auto it = object.find(name);
    if (it == object.end())
        throw std::invalid_argument(fmt::format("缺少字段 {}", name));
    // The library stores 5 as unsigned and -5 as signed. Asking for an integer accepts both,
    // asking for an unsigned number refuses -5, and 5.0 is refused either way. Other kinds must
    // match exactly.
    const bool ok = kind == Json::value_t::number_unsigned  ? it->is_number_unsigned()
                    : kind == Json::value_t::number_integer ? it->is_number_integer()
                                                            : it->type() == kind;
    if (!ok)
        throw std::invalid_argument(fmt::format("字段类型错误: {}", name));
    return *it;
}

std::string text_member(const Json& object, const char* name) {
    return member(object, name, Json::value_t::string).get<std::string>();
}

// Upper-case digits are refused: the digest is later compared as text, where case would count.
bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    if (!is_version_text(text))
        return std::nullopt;
    // A dot opens a new part and a digit extends the last one: "0.1.21" grows from {0} to {0, 1},
    // then {0, 1, 2}, then {0, 1, 21}. The loop leaves the form of the text to is_version_text.
    std::vector<std::uint64_t> parts{0};
    for (char c : text) {
        if (c == '.')
            parts.push_back(0);
        else
            parts.back() = parts.back() * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return parts;
}

int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    // Runs to the longer list, so {1, 2} equals {1, 2, 0}. Parts compare as numbers: 1.10 is newer
    // than 1.9, which a text comparison would get wrong.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool signature_valid(std::string_view bytes, std::string_view signature,
                     const std::vector<PublicKey>& keys) {
    // An Ed25519 signature is 64 raw bytes, so one stored as hex or base64, or followed by a
    // newline, is refused here.
    if (signature.size() != 64)
        return false;
    for (const PublicKey& key : keys)
        if (verify_with(key, bytes, signature))
            return true;
    return false;
}

bool url_allowed(std::string_view url, bool allow_loopback_http) {
    // 8 is the length of the scheme with its slashes, so an address with nothing after them is
    // refused.
    if (url.starts_with("https://") && url.size() > 8)
        return true;
    if (!allow_loopback_http)
        return false;
    constexpr std::string_view loopback = "http://127.0.0.1";
    if (!url.starts_with(loopback))
        return false;
    const std::string_view rest = url.substr(loopback.size());
    return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

core::Result<std::optional<Release>> select_release(std::string_view feed_bytes,
                                                    const FeedExpectations& expected) {
    const auto running = parse_version(expected.running_version);
    if (!running)
        return core::fail("当前版本号无效: {}", expected.running_version);
    try {
        auto parsed = core::parse_json<Json>(feed_bytes);
        if (!parsed)
            return core::failed(parsed, "解析更新源失败");
        const Json feed = std::move(*parsed);
        if (!feed.is_object())
            return core::fail("更新源不是 JSON 对象");
        if (member(feed, "schema", Json::value_t::number_unsigned).get<std::uint64_t>() != 1)
            return core::fail("更新源 schema 不受支持");
        if (text_member(feed, "channel") != expected.channel)
            return core::fail("更新源渠道不符: {}", text::excerpt(text_member(feed, "channel")));
        if (text_member(feed, "platform") != expected.platform)
            return core::fail("更新源平台不符: {}", text::excerpt(text_member(feed, "platform")));
        const std::int64_t expires =
            member(feed, "expires_at", Json::value_t::number_integer).get<std::int64_t>();
        // A signature does not age, so the expiry is what retires an old feed. A feed expiring at
        // this very millisecond is already too old.
        if (expires <= expected.now_ms)
            return core::fail("更新源已过期");

        std::optional<Release> newest;
        std::vector<std::uint64_t> newest_version;
        // Entries older than the running version are checked as well: one malformed release
        // refuses the whole feed.
        for (const Json& entry : member(feed, "releases", Json::value_t::array)) {
            if (!entry.is_object())
                return core::fail("更新源 release 不是对象");
            Release release;
            release.version = text_member(entry, "version");
            auto version = parse_version(release.version);
            if (!version)
                return core::fail("更新源版本号无效: {}", text::excerpt(release.version));
            release.notes_markdown = text_member(entry, "notes_markdown");
            const Json& package = member(entry, "package", Json::value_t::object);
            release.package.url = text_member(package, "url");
            release.package.size =
                member(package, "size", Json::value_t::number_unsigned).get<std::uint64_t>();
            release.package.sha256 = text_member(package, "sha256");
            if (!url_allowed(release.package.url, expected.allow_loopback_http))
                return core::fail("更新包地址必须使用 https");
            if (!is_sha256_hex(release.package.sha256))
                return core::fail("更新包 sha256 无效");
            // The download divides by this size to work out its percentage, so 0 must not get past
            // here.
            if (release.package.size == 0)
                return core::fail("更新包大小为 0");
            // Strictly newer, so of two entries with equal versions the first one stays.
            if (!newest || compare_versions(*version, newest_version) > 0) {
                newest = std::move(release);
                newest_version = std::move(*version);
            }
        }
        // An empty release list ends here too: it means there is nothing to install and is not an
        // error.
        if (!newest || compare_versions(newest_version, *running) <= 0)
            return std::nullopt;
        return newest;
    } catch (const std::exception& e) {
        return core::fail(core::Error(e.what()).context("解析更新源失败"));
    }
}

// clang-format off
}  // namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT
// clang-format on
