// The update feed as the release server sends it: the first 64 bytes are taken as the
// signature file, the rest as the feed. The signature is checked against a fixed key, and the
// feed is read as if it had passed (a random input never carries a valid signature).
#include "fuzz_support.h"
#include "update_framework/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace uf = sonvik::update_framework;
    const std::string_view input = sonvik::fuzz::text(data, size);
    const std::string_view signature = input.substr(0, std::min<std::size_t>(64, input.size()));
    const std::string_view feed = input.substr(signature.size());
    uf::PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    (void)uf::signature_valid(feed, signature, {key});

    const uf::FeedExpectations expected{.channel = "stable",
                                        .platform = "linux-x86_64",
                                        .now_ms = 1'700'000'000'000,
                                        .running_version = "0.1.20",
                                        .allow_loopback_http = false};
    auto release = uf::select_release(feed, expected);
    if (release && *release) {
        const uf::Release& r = **release;
        // What the installer relies on when it names files and folders after the release.
        auto version = uf::parse_version(r.version);
        if (!version || !uf::is_version_text(r.version))
            sonvik::fuzz::finding("a release without a valid version");
        if (uf::compare_versions(*version, *uf::parse_version("0.1.20")) <= 0)
            sonvik::fuzz::finding("a release not newer than the running version");
        if (!uf::url_allowed(r.package.url, false))
            sonvik::fuzz::finding("a package address that is not https");
    }
    return 0;
}
