#!/usr/bin/env bash
# Writes a database file as the program makes it, filled as a year of daily use leaves it:
# ENTRIES dictionary entries (names with aliases, Chinese terms, abbreviations; some switched
# off, some with hits), the entry "HelloWorld" whose alias the test model's transcript holds,
# and ROWS dictations. For the benchmarks that measure the real program on a filled database.
#   bench/fill_database.sh OUT ENTRIES ROWS
set -eu -o pipefail
OUT=$1
ENTRIES=$2
ROWS=$3
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
rm -f "$OUT"
sqlite3 "$OUT" <<SQL
CREATE TABLE dictionary_entries (id INTEGER PRIMARY KEY AUTOINCREMENT, term TEXT NOT NULL,
  normalized_term TEXT NOT NULL, aliases_json TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1, created_at_unix_ms INTEGER NOT NULL,
  updated_at_unix_ms INTEGER NOT NULL, match_count INTEGER NOT NULL DEFAULT 0,
  last_matched_at_unix_ms INTEGER);
CREATE UNIQUE INDEX idx_dictionary_entries_normalized_term ON dictionary_entries(normalized_term);
CREATE TABLE dictionary_learning_events (id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_text TEXT NOT NULL, normalized_source_text TEXT NOT NULL, target_term TEXT NOT NULL,
  normalized_target_term TEXT NOT NULL, kind TEXT NOT NULL, confidence REAL,
  seen_count INTEGER NOT NULL DEFAULT 1, accepted_count INTEGER NOT NULL DEFAULT 0,
  auto_applied INTEGER NOT NULL DEFAULT 0, created_at_unix_ms INTEGER NOT NULL,
  updated_at_unix_ms INTEGER NOT NULL, last_seen_at_unix_ms INTEGER NOT NULL);
CREATE UNIQUE INDEX idx_dictionary_learning_unique
  ON dictionary_learning_events(normalized_source_text, normalized_target_term, kind);
CREATE TABLE recognition_history (id INTEGER PRIMARY KEY AUTOINCREMENT, audio_path TEXT NOT NULL,
  raw_text TEXT NOT NULL, polished_text TEXT NOT NULL, recognized_at_unix_ms INTEGER NOT NULL,
  recognized_at TEXT NOT NULL, asr_elapsed_ms INTEGER NOT NULL, polish_elapsed_ms INTEGER NOT NULL);
CREATE INDEX idx_recognition_history_recognized_at ON recognition_history(recognized_at_unix_ms DESC);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ENTRIES)
INSERT INTO dictionary_entries (term, normalized_term, aliases_json, enabled, created_at_unix_ms,
  updated_at_unix_ms, match_count, last_matched_at_unix_ms)
SELECT CASE i % 3 WHEN 0 THEN 'Product' || i WHEN 1 THEN '项目代号' || i ELSE 'API' || i END,
       CASE i % 3 WHEN 0 THEN 'product' || i WHEN 1 THEN '项目代号' || i ELSE 'api' || i END,
       CASE i % 3 WHEN 0 THEN json_array('product ' || i, '普若达克特 ' || i)
                  WHEN 1 THEN json_array('项目 代号 ' || i) ELSE '[]' END,
       i % 7 != 0, 1735700000000 + i * 1000, 1735700000000 + i * 1000, i % 11,
       CASE WHEN i % 11 = 0 THEN NULL ELSE 1735780000000 + i END
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
INSERT INTO recognition_history (audio_path, raw_text, polished_text, recognized_at_unix_ms,
  recognized_at, asr_elapsed_ms, polish_elapsed_ms)
SELECT '/nonexistent/sonvik_1.record.wav', '第 ' || i || ' 条 明天上午十点和产品团队开会 讨论接入方案',
       '明天上午十点和产品团队开会，讨论接入方案。', 1735781400000 - i * 60000,
       datetime((1735781400000 - i * 60000) / 1000, 'unixepoch'), 150 + i % 90, 800
FROM n;
-- What the test model hears in every dictation, so that each one counts a hit.
INSERT INTO dictionary_entries (term, normalized_term, aliases_json, enabled, created_at_unix_ms,
  updated_at_unix_ms, match_count)
VALUES ('HelloWorld', 'helloworld', '["hello world"]', 1, 1735700000000, 1735700000000, 0);
SQL

