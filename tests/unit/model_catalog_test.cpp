/*
 * Checks the two stages a model catalog passes: parse_catalog() turns JSON text into typed specs,
 * and validate_catalog_paths() then applies the path rules to them. The helpers splice raw JSON
 * fragments into an otherwise valid catalog, so a case can also hold text that a JSON writer would
 * not produce, such as a repeated key. The path rules are tested alone first and then through
 * whole catalogs, where the error chain puts the offending path before the reason.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_manager/catalog.h"

using namespace sonvik;
using namespace sonvik::model_manager;

namespace {

// A model object with one substitution applied, so each case changes one thing only.
std::string model_json(const std::string& files, const std::string& entry,
                       const std::string& extra = "") {
    // `extra` is pasted in as raw text, so when it is not empty it must end with its own comma.
    return R"({"id":"m","display_name":"M","family":"f","version":"1",)" + extra +
           R"("download":{"base_url":"https://h/x","files":)" + files + R"(},"entrypoint":)" +
           entry + "}";
}

// Lists exactly the two files ENTRY names, so FILES and ENTRY together pass the path checks and a
// case needs to replace just one of them.
const std::string FILES = R"([{"path":"a/model.onnx","size_bytes":10,"sha256":"AB"},)"
                          R"({"path":"tokens.txt","size_bytes":0,"sha256":""}])";
const std::string ENTRY = R"({"model_path":"a/model.onnx","tokens_path":"tokens.txt"})";

std::string catalog_json(const std::string& models) {
    // The text goes between the brackets as it is: an empty string gives an empty list, and
    // several models are joined by commas.
    return R"({"catalog_version":"v1","default_model_id":"m","models":[)" + models + "]}";
}

}  // namespace

TEST(ModelCatalogReader, ReadsEveryFieldAndIgnoresUnknownKeysAtAnyLevel) {
    std::string text =
        R"( {"x":null,"catalog_version":"v1","default_model_id":"m","models":[)" +
        model_json(
            R"([{"extra":[1,{}],"path":"a/model.onnx","size_bytes":18446744073709551615,"sha256":"AB"}])",
            R"({"tokens_path":"t","model_path":"a/model.onnx","z":1})", R"("more":{"k":"v"},)") +
        "]}\n\t\r ";
    auto catalog = parse_catalog(text);
    ASSERT_TRUE(catalog) << catalog.error().chain();
    ASSERT_EQ(catalog->models.size(), 1u);
    const RemoteModelSpec& m = catalog->models[0];
    EXPECT_EQ(catalog->catalog_version, "v1");
    EXPECT_EQ(m.download.base_url, "https://h/x");
    // This is 2^64 - 1, the largest size the field can hold. A detour through a double would round
    // it, so the exact value shows it is read as an integer.
    EXPECT_EQ(m.download.files[0].size_bytes, 18446744073709551615ull);
    EXPECT_EQ(m.entrypoint.tokens_path, "t");
}

TEST(ModelCatalogReader, RefusesMissingKeysWrongKindsAndBadNumbers) {
    // Sizes must be written as plain integers: 1e3 is refused although it equals 1000, and
    // 18446744073709551616 is one more than 64 bits can hold. A repeated key is refused even when
    // the key is unknown and would be ignored on its own, and so is text after the closing brace.
    const std::vector<std::string> bad = {
        "",
        "[]",
        catalog_json(model_json(FILES, R"({"model_path":"a/model.onnx"})")),
        catalog_json(model_json(R"([{"path":"a","size_bytes":-1,"sha256":""}])", ENTRY)),
        catalog_json(model_json(R"([{"path":"a","size_bytes":1.5,"sha256":""}])", ENTRY)),
        catalog_json(model_json(R"([{"path":"a","size_bytes":1e3,"sha256":""}])", ENTRY)),
        catalog_json(
            model_json(R"([{"path":"a","size_bytes":18446744073709551616,"sha256":""}])", ENTRY)),
        catalog_json(model_json(R"([{"path":"a","size_bytes":"1","sha256":""}])", ENTRY)),
        catalog_json(model_json(R"([{"path":null,"size_bytes":1,"sha256":""}])", ENTRY)),
        catalog_json(model_json(FILES, ENTRY, R"("id":"again",)")),
        R"({"catalog_version":"v1","default_model_id":"m","models":{}})",
        R"({"catalog_version":1,"default_model_id":"m","models":[]})",
        R"({"catalog_version":"v","default_model_id":"m","models":[],"x":1,"x":2})",
        R"({"catalog_version":"v","default_model_id":"m","models":[]} x)",
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(parse_catalog(text)) << text;
}

TEST(ModelCatalogReader, ReaderDescribesWhereTheFaultIs) {
    auto result = parse_catalog(R"({"catalog_version":"v","models":[]})");
    ASSERT_FALSE(result);
    // The message must name the missing key and the line, so that a faulty catalog can be
    // corrected from the log alone.
    EXPECT_NE(result.error().top().find("default_model_id"), std::string::npos)
        << result.error().top();
    EXPECT_NE(result.error().top().find("line 1"), std::string::npos) << result.error().top();
}

TEST(ModelPathRules, Table) {
    struct Case {
        std::string path;
        std::string error;  // empty: valid
    };
    // A "." is refused only as the first segment, so "a/./b" passes, while ".." is refused in any
    // position. Only "/" separates segments: "a\..\b" is one odd file name. " /a" starts with a
    // space and so is relative. The NUL case passes its length of 3, or the string would end after
    // "a".
    const std::vector<Case> cases = {
        {"", "路径不能为空"},
        {"  \t", "路径不能为空"},
        {"/model.onnx", "路径必须是相对路径"},
        {".", "路径不能包含当前目录段"},
        {"./model.onnx", "路径不能包含当前目录段"},
        {"..", "路径不能包含父目录跳转"},
        {"../a", "路径不能包含父目录跳转"},
        {"a/../b", "路径不能包含父目录跳转"},
        {"a/..", "路径不能包含父目录跳转"},
        {std::string("a\0b", 3), "路径不能包含 NUL 字符"},
        {"a/./b", ""},
        {"a//b", ""},
        {"a/", ""},
        {"a/.", ""},
        {" /a", ""},
        {"a\\..\\b", ""},
        {"...", ""},
    };
    for (const Case& c : cases) {
        auto result = validate_relative_model_path(c.path);
        if (c.error.empty()) {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(result) << c.path << ": " << result.error().top();
        } else {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error().chain(), c.error) << c.path;
        }
    }
}

TEST(ModelPathRules, ResolveJoinsUnchangedOrRefuses) {
    // The join adds a slash only where one is missing and leaves the rest alone: "a//./b" keeps
    // its odd spelling.
    EXPECT_EQ(*resolve_model_relative_path("/d/", "a/b"), "/d/a/b");
    EXPECT_EQ(*resolve_model_relative_path("/d", "a//./b"), "/d/a//./b");
    auto bad = resolve_model_relative_path("/d", "../a");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "检测到非法模型相对路径: ../a: 路径不能包含父目录跳转");
}

TEST(ModelCatalogPaths, ChecksEveryModelInOrder) {
    struct Case {
        std::string models;
        std::string error;  // chain; empty: valid
    };
    const std::string good = model_json(FILES, ENTRY);
    // Path rules come before the search in the file list: "/m" is in no list, yet the error is
    // about its form. The search compares text, so "a//model.onnx" is a legal path but does not
    // match the listed "a/model.onnx". The third case has its fault in the second model, so a good
    // first model does not end the check.
    const std::vector<Case> cases = {
        {good, ""},
        {"", ""},
        {good + "," + model_json(R"([{"path":"../x","size_bytes":1,"sha256":""}])", ENTRY),
         "catalog 包含非法模型文件路径: ../x: 路径不能包含父目录跳转"},
        {model_json(FILES, R"({"model_path":"/m","tokens_path":"tokens.txt"})"),
         "catalog 包含非法模型入口路径: /m: 路径必须是相对路径"},
        {model_json(FILES, R"({"model_path":"a/model.onnx","tokens_path":"./t"})"),
         "catalog 包含非法 tokens 路径: ./t: 路径不能包含当前目录段"},
        {model_json("[]", ENTRY), "catalog 模型入口文件未包含在 files 清单中: a/model.onnx"},
        {model_json(FILES, R"({"model_path":"a//model.onnx","tokens_path":"tokens.txt"})"),
         "catalog 模型入口文件未包含在 files 清单中: a//model.onnx"},
        {model_json(FILES, R"({"model_path":"a/model.onnx","tokens_path":"other.txt"})"),
         "catalog tokens 文件未包含在 files 清单中: other.txt"},
    };
    for (const Case& c : cases) {
        auto catalog = parse_catalog(catalog_json(c.models));
        // Each of these catalogs parses, since the reader does not judge paths; that is left to
        // the call below.
        ASSERT_TRUE(catalog) << catalog.error().chain();
        auto result = validate_catalog_paths(*catalog);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().chain();
        } else {
            ASSERT_FALSE(result) << c.models;
            EXPECT_EQ(result.error().chain(), c.error);
        }
    }
}
