/*
 * Checks and converts a correction proposed by the model, and names match types for output. The
 * array and object shapes are both reduced to the same four values and passed through one set of
 * checks, and the first wrong value ends the reading with its error.
 */
#include "dictionary/types.h"

#include "core/text.h"

namespace sonvik::dictionary {
namespace {

using Json = nlohmann::ordered_json;

core::Result<std::string> text_field(const Json& value, const char* name) {
    if (!value.is_string())
        return core::fail("{} 必须是字符串", name);
    return value.get<std::string>();
}

// `confidence` may be a null pointer (field absent) or point at a JSON null; both leave the
// optional empty. The kind is checked but not stored, since the struct's default is already the
// one kind accepted.
core::Result<DictionaryLearnedCorrection> from_parts(const Json& source, const Json& target,
                                                     const Json& kind, const Json* confidence) {
    DictionaryLearnedCorrection correction;
    auto s = text_field(source, "source");
    if (!s)
        return core::failed(s);
    auto t = text_field(target, "target");
    if (!t)
        return core::failed(t);
    auto k = text_field(kind, "kind");
    if (!k)
        return core::failed(k);
    if (*k != "term_alias")
        return core::fail("未知的 kind: {}", text::excerpt(*k));
    correction.source = std::move(*s);
    correction.target = std::move(*t);
    if (confidence && !confidence->is_null()) {
        if (!confidence->is_number())
            return core::fail("confidence 必须是数字或 null");
        correction.confidence = confidence->get<float>();
    }
    return correction;
}

}  // namespace

// Anything but Exact gets the fuzzy name, so a new enum value needs its own case here.
const char* match_type_name(DictionaryMatchType type) {
    return type == DictionaryMatchType::Exact ? "exact_dictionary" : "fuzzy_abbreviation";
}

core::Result<DictionaryLearnedCorrection> read_learned_correction(const Json& item) {
    if (item.is_array()) {
        // The fourth place is required even without a confidence: ["chat gpt", "ChatGPT",
        // "term_alias", null].
        if (item.size() != 4)
            return core::fail("数组形式必须恰好包含 4 个元素，实际 {} 个", item.size());
        return from_parts(item[0], item[1], item[2], &item[3]);
    }
    if (!item.is_object())
        return core::fail("learned_corrections 项必须是对象");
    // Presence is checked first because operator[] on a const object is undefined for a missing
    // key.
    for (const char* key : {"source", "target", "kind"})
        if (!item.contains(key))
            return core::fail("缺少字段 {}", key);
    const auto confidence = item.find("confidence");
    return from_parts(item["source"], item["target"], item["kind"],
                      confidence == item.end() ? nullptr : &*confidence);
}

}  // namespace sonvik::dictionary
