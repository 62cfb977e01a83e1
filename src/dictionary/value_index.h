#pragma once

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/db.h"

namespace sonvik::dictionary {

// Every normalized term and alias of the table, enabled entries or not, with the entries that
// hold it: the few entries a new term or alias can clash with are found without reading and
// normalizing the whole dictionary. Kept in step with the table through the shared
// connection: brought up to date, it reads again only the rows written since, and everything
// when another program has changed the file.
//
// One for the program, used only by a holder of its lock, which is taken before any lease of
// the shared connection.
class ValueIndex {
public:
    static ValueIndex& shared();

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // Brings it up to date without holding the connection for long: a whole reading goes in
    // parts, with the connection given back between them. A stop ends it between two parts.
    core::Status bring_up_to_date(std::stop_token stop = {});
    // Brings it up to date with the lease held throughout: quick after bring_up_to_date(),
    // unless another program has written since.
    core::Status refresh(db::Lease& lease);
    // The ids of the entries that hold one of `values`, each once, in no order.
    std::vector<int64_t> holders(const std::vector<std::string_view>& values) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    void forget(int64_t id);
    void hold(int64_t id, std::vector<std::string> values);
    // The rows after `after` in id order, `limit` of them at most, into the index; the id of
    // the last one read (`after` for none).
    core::Result<int64_t> read_part(db::Connection& connection, int64_t after, int64_t limit);
    // False when stopped.
    core::Result<bool> read_all_in_parts(std::stop_token stop);
    core::Status read_rows(db::Connection& connection, const std::vector<int64_t>& ids);

    std::mutex mutex_;
    db::ChangeCursor cursor_;
    bool read_ = false;
    std::unordered_map<std::string, std::vector<int64_t>, Hash, std::equal_to<>> holders_;
    std::unordered_map<int64_t, std::vector<std::string>> values_;
};

}  // namespace sonvik::dictionary
