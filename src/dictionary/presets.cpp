/*
 * Turns a list of preset keys into dictionary rows. The keys pick entries from a constant table,
 * and each picked entry is then inserted as a new row, merged into the row that already has its
 * normalized term, or skipped when it has nothing to add or its term collides with another value.
 * Decisions are made against an in-memory copy of the stored entries, which is updated after each
 * write so that later presets see what earlier ones added. Loading, deciding and writing happen
 * under one database lease, and the counts are returned once the transaction has committed.
 */
#include "dictionary/presets.h"

#include <algorithm>
#include <set>
#include <utility>

#include <sqlite3.h>

#include "db/db.h"
#include "dictionary/dictionary.h"

namespace sonvik::dictionary {

// Table order is import order, so when two presets compete for a value the earlier one gets it.
// The array sizes are fixed in the header: one element too many does not compile, but one too few
// does, and leaves empty views in the last place. Adding a library or a word therefore means
// changing the size as well.
const std::array<DictionaryPresetLibrary, 6> DICTIONARY_PRESET_LIBRARIES{{
    {"coding",
     "Coding",
     "偏开发协作、接口联调和代码讨论的常见技术词。",
     {{
         {"coding:chatgpt", "ChatGPT", {"chat gpt", "查特鸡皮提"}, "常见模型名和口语化拆分写法"},
         {"coding:github",
          "GitHub",
          {"git hub", "代码托管 github"},
          "代码托管平台和仓库讨论高频词"},
         {"coding:typescript",
          "TypeScript",
          {"type script", "ts"},
          "前端和工具链讨论里的常见技术词"},
         {"coding:javascript",
          "JavaScript",
          {"java script", "js"},
          "与 TypeScript 配套的常见语言名"},
         {"coding:api", "API", {"a p i", "api 接口"}, "接口设计、联调和文档讨论高频词"},
         {"coding:json", "JSON", {"j son", "json 文件"}, "数据格式相关常见误识别"},
         {"coding:sdk", "SDK", {"s d k", "sdk 包"}, "集成开发包相关常见缩写"},
     }}},
    {"research",
     "Research",
     "偏论文阅读、实验评测和文献整理的常见术语。",
     {{
         {"research:arxiv", "arXiv", {"archive", "a r x i v"}, "论文检索和引用场景高频平台名"},
         {"research:rag", "RAG", {"r a g", "检索增强生成"}, "AI 检索增强讨论里的常见缩写"},
         {"research:benchmark",
          "Benchmark",
          {"bench mark", "基准测试"},
          "实验评测和对比场景常用词"},
         {"research:dataset", "Dataset", {"data set", "数据集"}, "实验数据与样本集场景常用词"},
         {"research:citation", "Citation", {"cite", "引用格式"}, "写论文和做文献整理时的高频词"},
         {"research:hypothesis",
          "Hypothesis",
          {"research hypothesis", "研究假设"},
          "研究设计和实验目标描述常用词"},
         {"research:ablation-study",
          "Ablation Study",
          {"ablation", "消融实验"},
          "论文实验分析里常见固定表达"},
     }}},
    {"ai",
     "AI / LLM",
     "偏提示词、推理和模型能力讨论的常见术语。",
     {{
         {"ai:prompt", "Prompt", {"提示词", "prompt 模板"}, "日常和模型交互时的核心概念"},
         {"ai:embedding", "Embedding", {"embeding", "向量嵌入"}, "检索、召回和语义匹配里的高频词"},
         {"ai:fine-tuning", "Fine-tuning", {"微调", "模型微调"}, "模型训练和适配里的常见表达"},
         {"ai:context-window",
          "Context Window",
          {"上下文窗口", "上下文长度"},
          "模型输入长度相关常见术语"},
         {"ai:inference", "Inference", {"模型推理", "在线推理"}, "模型运行和线上调用的常见术语"},
         {"ai:token", "Token", {"tokens", "上下文 token"}, "成本、长度和计费讨论高频词"},
         {"ai:completion",
          "Completion",
          {"模型补全", "text completion"},
          "模型输出和生成任务常见说法"},
     }}},
    {"product",
     "Product",
     "偏需求、增长和产品规划里的常见词。",
     {{
         {"product:prd", "PRD", {"p r d", "产品需求文档"}, "需求评审和产品文档里的高频缩写"},
         {"product:mvp", "MVP", {"m v p", "最小可行产品"}, "版本范围和阶段目标里的常见词"},
         {"product:roadmap", "Roadmap", {"road map", "产品路线图"}, "排期和方向讨论里的常见词"},
         {"product:onboarding",
          "Onboarding",
          {"on boarding", "新手引导"},
          "首次使用体验里的高频词"},
         {"product:retention", "Retention", {"用户留存", "留存率"}, "增长和效果评估场景常用词"},
         {"product:conversion",
          "Conversion",
          {"转化率", "conversion rate"},
          "漏斗分析和商业化讨论常见词"},
         {"product:user-story", "User Story", {"用户故事", "需求故事"}, "需求拆解和迭代规划常见词"},
     }}},
    {"meetings",
     "Meetings",
     "偏日常同步、站会和评审沟通里的常见词。",
     {{
         {"meetings:agenda", "Agenda", {"会议议程", "agenda list"}, "会议前准备和流程安排常见词"},
         {"meetings:action-items",
          "Action Items",
          {"action item", "待办事项"},
          "会议结论和后续执行里的常见表达"},
         {"meetings:follow-up", "Follow-up", {"会后跟进", "后续跟进"}, "会后同步和推进时的高频词"},
         {"meetings:next-steps",
          "Next Steps",
          {"next step", "下一步动作"},
          "总结和安排责任人时的常见表达"},
         {"meetings:blocker", "Blocker", {"阻塞项", "卡点"}, "项目推进和站会场景高频词"},
         {"meetings:eta", "ETA", {"e t a", "预计完成时间"}, "排期同步和进度确认高频词"},
         {"meetings:stakeholder",
          "Stakeholder",
          {"stake holders", "干系人"},
          "跨团队协作和评审时常见词"},
     }}},
    {"operations",
     "Operations",
     "偏发布、故障响应和流程执行里的常见词。",
     {{
         {"operations:sop", "SOP", {"s o p", "标准操作流程"}, "运营和交付流程里的高频缩写"},
         {"operations:sla", "SLA", {"s l a", "服务等级协议"}, "交付、客服和稳定性场景常见词"},
         {"operations:incident",
          "Incident",
          {"线上事故", "故障事件"},
          "服务异常和值班响应场景高频词"},
         {"operations:postmortem",
          "Postmortem",
          {"post mortem", "事故复盘"},
          "故障复盘和经验沉淀常见词"},
         {"operations:runbook", "Runbook", {"操作手册", "run book"}, "值班排障和交接文档常见词"},
         {"operations:rollback", "Rollback", {"回滚", "版本回退"}, "发布异常和恢复处理时常见词"},
         {"operations:escalation",
          "Escalation",
          {"升级处理", "问题升级"},
          "跨团队协调和故障升级常见词"},
     }}},
}};

namespace {

// Writes one enabled row with no hits yet and returns its id. The aliases come as JSON beside the
// input because the caller drops colliding ones, so input.aliases may hold more than is stored.
// The id is read straight after the insert, before another insert on the connection can replace
// it.
core::Result<int64_t> insert_entry(db::Connection& connection, const PreparedEntryInput& input,
                                   const std::string& json, int64_t now) {
    // Parameter 4 is used twice, so a fresh row has equal creation and update times.
    auto statement = connection.prepare(R"(INSERT INTO dictionary_entries (
                term, normalized_term, aliases_json, enabled, created_at_unix_ms, updated_at_unix_ms, match_count
            ) VALUES (?1, ?2, ?3, 1, ?4, ?4, 0);)");
    if (!statement)
        return core::failed(statement);
    if (auto inserted = statement->run({statement->bind(1, input.term),
                                        statement->bind(2, input.normalized_term),
                                        statement->bind(3, json), statement->bind(4, now)});
        !inserted) {
        return core::failed(inserted);
    }
    return connection.last_insert_id();
}

}  // namespace

core::Result<PresetImportOutcome> import_preset_entries_by_keys(
    const std::vector<std::string>& keys) {
    // The set absorbs repeated keys, and walking the table instead of the keys gives table order
    // whatever order the caller used. The views borrow from `keys`, which outlives the set.
    const std::set<std::string_view> wanted(keys.begin(), keys.end());
    std::vector<const DictionaryPresetEntry*> selected;
    for (const auto& library : DICTIONARY_PRESET_LIBRARIES) {
        for (const auto& preset : library.entries) {
            if (wanted.contains(preset.key))
                selected.push_back(&preset);
        }
    }
    // With nothing selected the result is three zeros, and no lease or transaction is taken.
    if (selected.empty())
        return PresetImportOutcome{};

    return db::with_lease([&](db::Lease& lease) -> core::Result<PresetImportOutcome> {
        PresetImportOutcome outcome;
        db::Connection* connection = &*lease;
        auto loaded = load_entries(*connection);
        if (!loaded)
            return core::failed(loaded);
        // The working copy for the duplicate and conflict checks below. Whatever the loop writes
        // must be mirrored here, or a later preset would be checked against outdated values.
        std::vector<StoredEntry>& entries = *loaded;
        auto transaction = db::Transaction::begin(*connection);
        if (!transaction) {
            return core::failed(transaction, "开启预设词典导入事务失败");
        }
        // One time for the whole import, so its writes are all given the same stamp.
        const int64_t now = db::now_unix_ms();

        for (const auto* preset : selected) {
            const std::string term(preset->term);
            // The loops below read aliases and normalized_aliases by the same index: element i of
            // one must be the normalized form of element i of the other.
            auto input = prepare_entry_input(
                term, std::vector<std::string>(preset->aliases.begin(), preset->aliases.end()));
            if (!input) {
                return core::failed(input, fmt::format("准备预设词条“{}”失败", term));
            }

            // Compared by normalized term, so an entry whose spelling differs can still be the
            // same one. Entries inserted earlier in this loop are searched too.
            auto same = std::ranges::find_if(entries, [&](const StoredEntry& e) {
                return e.normalized_term == input->normalized_term;
            });
            if (same != entries.end()) {
                const auto position = static_cast<size_t>(same - entries.begin());
                // The longer list is built in a copy, so the entry in memory still matches its row
                // if serializing or writing fails.
                std::vector<std::string> grown = same->aliases;
                std::vector<std::string> grown_normalized;
                for (const auto& alias : grown)
                    grown_normalized.push_back(normalize_term(alias));
                size_t appended = 0;
                for (size_t i = 0; i < input->aliases.size(); ++i) {
                    const auto& normalized = input->normalized_aliases[i];
                    // An alias is left out when it equals the entry's term, one of its aliases
                    // (old or just added) or a value the conflict check reports. For an entry
                    // GitHub that already has "git hub", the preset coding:github can add only its
                    // second alias, so appended ends at 1 at most.
                    if (normalized == same->normalized_term ||
                        std::ranges::find(grown_normalized, normalized) != grown_normalized.end() ||
                        has_conflicting_normalized_value(entries, position, normalized))
                        continue;
                    grown.push_back(input->aliases[i]);
                    grown_normalized.push_back(normalized);
                    ++appended;
                }
                // Nothing to add means no write, so the row's update time stays as it was.
                if (appended == 0) {
                    ++outcome.skipped;
                    continue;
                }
                auto json = serialize_aliases(grown);
                if (!json)
                    return core::failed(json);
                if (auto merged = write_entry_aliases(*connection, *json, now, same->id); !merged) {
                    return core::failed(merged, fmt::format("更新预设词条“{}”失败", term));
                }
                // `same` still points at its entry, because nothing has been added to the vector
                // since the search.
                same->aliases = std::move(grown);
                // A merged entry is counted by its new aliases and in neither other number. Three
                // presets, one new, one gaining two aliases and one gaining none, give inserted 1,
                // aliases_added 2 and skipped 1.
                outcome.aliases_added += appended;
                continue;
            }

            // No entry has this normalized term, yet the value may be taken in another way, for
            // example as an entry's alias. The preset is then left out together with its aliases.
            if (has_conflicting_normalized_value(entries, std::nullopt, input->normalized_term)) {
                ++outcome.skipped;
                continue;
            }

            std::vector<std::string> kept;
            std::vector<std::string> kept_normalized;
            for (size_t i = 0; i < input->aliases.size(); ++i) {
                const auto& normalized = input->normalized_aliases[i];
                // The new entry is not in `entries` yet, so the conflict check cannot see its
                // values; its term and the aliases kept so far are compared here instead. A
                // rejected alias is dropped alone and not counted, and the entry is inserted even
                // if no alias remains.
                if (normalized.empty() || normalized == input->normalized_term ||
                    std::ranges::find(kept_normalized, normalized) != kept_normalized.end() ||
                    has_conflicting_normalized_value(entries, std::nullopt, normalized))
                    continue;
                kept.push_back(input->aliases[i]);
                kept_normalized.push_back(normalized);
            }
            auto json = serialize_aliases(kept);
            if (!json)
                return core::failed(json);
            auto id = insert_entry(*connection, *input, *json, now);
            if (!id) {
                return core::failed(id, fmt::format("创建预设词条“{}”失败", term));
            }
            // Mirrors the new row for the presets still to come. Adding it may move the vector's
            // elements, so iterators and positions must be looked up anew for each preset, as the
            // loop does.
            StoredEntry entry;
            entry.id = *id;
            entry.term = input->term;
            entry.normalized_term = input->normalized_term;
            entry.aliases = std::move(kept);
            entries.push_back(std::move(entry));
            ++outcome.inserted;
        }
        // Returns from inside the loop never reach this commit, and the counts go out only after
        // it succeeded, so they do not describe uncommitted rows.
        if (auto committed = transaction->commit(); !committed) {
            return core::failed(committed, "提交预设词典导入事务失败");
        }
        return outcome;
    });
}

}  // namespace sonvik::dictionary
