/*
 * Turns the configured backend address into a parsed and path-checked model catalog. The address
 * gets the catalog path appended, one GET brings the body under a time limit and a size limit, and
 * the bytes become UTF-8 text by byte-order mark or charset label. Only after decoding is the
 * status judged, so that the text of an error reply can be quoted in the failure. Transport,
 * status and parse failures all get the Unavailable kind, while a broken path rule keeps the kind
 * its check gave it.
 */
#include "model_manager/catalog_fetch.h"

#include <unicode/ucnv.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/text.h"
#include "logger.h"
#include "net/http_client.h"
#include "settings/settings.h"

namespace sonvik::model_manager {

namespace {

const logger::Target LOG{"sonvik::model_manager"};
constexpr std::chrono::seconds CATALOG_TIMEOUT{15};
// A catalog lists a few models of a few files each: some kilobytes. Read into its records, a
// body costs many times its size, so one far larger than any catalog is not read at all.
constexpr std::uint64_t MAX_CATALOG_BYTES = 1024 * 1024;

// The charset parameter of a Content-Type value, lower-cased and unquoted; "" when absent.
std::string charset_of(std::string_view content_type) {
    // Lower-casing comes first, so the name and the label both match whatever their case:
    // `text/plain; Charset="GBK"; x=1` gives `gbk`. The views below point into this string, which
    // is why the result is returned as a copy.
    std::string lower = text::ascii_lower(content_type);
    size_t pos = 0;
    while ((pos = lower.find(';', pos)) != std::string::npos) {
        ++pos;
        std::string_view param = text::trim(std::string_view(lower).substr(pos));
        if (!param.starts_with("charset"))
            continue;
        param.remove_prefix(7);
        param = text::trim(param);
        // A longer name that merely begins with "charset" stops here, and the search goes on at
        // the next ";".
        if (!param.starts_with('='))
            continue;
        param.remove_prefix(1);
        param = text::trim(param);
        param = param.substr(0, param.find(';'));
        param = text::trim(param);
        if (param.size() >= 2 && param.front() == '"' && param.back() == '"')
            param = param.substr(1, param.size() - 2);
        return std::string(param);
    }
    return {};
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes with ICU; none when ICU does not know the encoding.
std::optional<std::string> decode_with(const char* encoding, std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> from(ucnv_open(encoding, &status));
    if (U_FAILURE(status) || !from)
        return std::nullopt;
    // ICU calls do nothing when handed a failed status and may leave a warning in it, so each call
    // starts from a clean one.
    status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> to(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status) || !to)
        return std::nullopt;
    // ICU substitutes U+FFFD for malformed input by default when decoding.
    std::string out(bytes.size() * 4 + 16, '\0');
    status = U_ZERO_ERROR;
    // ucnv_convert opens converters of its own by name; the two above only establish that ICU
    // knows both encodings. A fetched body is at most 1 MiB, so the output buffer stays near 4 MiB
    // and both sizes fit int32_t. Too small a buffer would count as a failure, not as a cut text.
    const int32_t n = ucnv_convert("UTF-8", encoding, out.data(), static_cast<int32_t>(out.size()),
                                   bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

std::string catalog_url(std::string_view backend_url) {
    // Every trailing slash goes, so a base ending in "//" still yields a single slash before
    // "api".
    while (backend_url.ends_with('/'))
        backend_url.remove_suffix(1);
    return fmt::format("{}{}", backend_url, "/api/models");
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    // The mark is cut off before decoding, as it would otherwise stay in the text as a character
    // ahead of the JSON.
    if (body.starts_with("\xEF\xBB\xBF"))
        return text::lossy_utf8(body.substr(3));
    // After a UTF-16 mark a failed decoding gives empty text, whereas the label branches below
    // fall back to reading the body as UTF-8.
    if (body.starts_with("\xFF\xFE"))
        return decode_with("UTF-16LE", body.substr(2)).value_or("");
    if (body.starts_with("\xFE\xFF"))
        return decode_with("UTF-16BE", body.substr(2)).value_or("");
    const std::string label = charset_of(content_type);
    if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8")
        return text::lossy_utf8(body);
    // Browsers read the Latin-1 and ASCII labels as windows-1252; so does this.
    if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" ||
        label == "l1" || label == "iso8859-1" || label == "cp1252")
        return decode_with("windows-1252", body).value_or(text::lossy_utf8(body));
    // Without a mark, plain "utf-16" is taken as little-endian.
    if (label == "utf-16" || label == "utf-16le")
        return decode_with("UTF-16LE", body).value_or(text::lossy_utf8(body));
    if (label == "utf-16be")
        return decode_with("UTF-16BE", body).value_or(text::lossy_utf8(body));
    // Other labels go to ICU under their own name; one it does not know ends in the UTF-8 reading
    // below.
    if (auto decoded = decode_with(label.c_str(), body))
        return *decoded;
    return text::lossy_utf8(body);
}

namespace {

core::Result<ModelCatalog> fetch_catalog_from(const std::string& url) {
    net::Request request;
    request.url = url;
    request.timeouts.total = CATALOG_TIMEOUT;
    request.max_body_bytes = MAX_CATALOG_BYTES;
    const net::Client client;
    auto response = client.send(request);
    if (!response) {
        const std::string context =
            response.error().head_received
                ? fmt::format("读取模型 catalog 响应失败: {}", net::shown_url(url))
                : fmt::format("请求模型 catalog 失败: {}", net::shown_url(url));
        return core::fail(
            std::move(response.error().error).context(context).kind(core::ErrorKind::Unavailable));
    }
    const std::string content_type = response->head.header("Content-Type").value_or("");
    const std::string body = decode_body_text(response->body, content_type);
    const int status = response->head.status;
    if (status < 200 || status > 299) {
        std::string_view trimmed = text::trim(body);
        return core::fail(
            core::ErrorKind::Unavailable, "模型 catalog 请求失败 (status={}): {}",
            net::status_text(status),
            trimmed.empty() ? std::string("empty response body") : text::excerpt(trimmed));
    }
    auto catalog = parse_catalog(body);
    if (!catalog) {
        // The kind is set before the error is passed on, because friendly_model_error_message
        // chooses the user's text by it.
        catalog.error().kind(core::ErrorKind::Unavailable);
        return core::failed(catalog, "解析模型 catalog JSON 失败");
    }
    if (auto ok = validate_catalog_paths(*catalog); !ok)
        return core::failed(ok);
    return catalog;
}

}  // namespace

core::Result<ModelCatalog> fetch_catalog() {
    auto base = settings::get_backend_url();
    // A settings failure returns before the warning below, since there is no address to show yet.
    if (!base)
        return core::failed(base, "读取 backend_url 失败");
    const std::string url = catalog_url(*base);
    auto catalog = fetch_catalog_from(url);
    // Whatever went wrong, the user learns where the catalog was looked for and how to point
    // the program at another service.
    if (!catalog)
        LOG.warn("无法从 {} 获取模型 catalog；后端服务的地址可用环境变量 SONVIK_BACKEND_URL 更改",
                 net::shown_url(url));
    return catalog;
}

}  // namespace sonvik::model_manager
