/*
 * Gives each registry request and each answer a plain struct of its own and joins the two sets
 * into variants, so that a value holds exactly one alternative. Callers build an `op` struct, pass
 * it as a `GcOp` and ask the returned `GcReply` with `std::get_if` which answer they got. The
 * structs have defaulted equality, even those with no fields, which lets the two variants be
 * compared whole. The functions at the end turn both unions into text and back, and their readers
 * return a `Result` that must be checked before the value is used.
 */
#pragma once
// `GcOp`, the request union of the GC registry, and `GcReply`, its answer, tagged by `gc_op`.
// They travel inside the daemon's `gc` request and reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gc/gc/registry/rows.hpp"
#include "strict_json/error.hpp"

namespace dorv::gc::registry {

namespace op {
// The first alternative of `GcOp`, so a default-constructed `GcOp` is a `Watch` with empty
// strings.
struct Watch {
  std::string kind;
  std::string watch_dir;
  // `watch_entry_name_matches` accepts no "sibling-clone" folder when it is given no repository
  // root.
  std::optional<std::string> repo_root;
  friend bool operator==(const Watch&, const Watch&) = default;
};
struct List {
  std::optional<std::string> kind;
  friend bool operator==(const List&, const List&) = default;
};
struct Purge {
  // Text such as "48h", which the tick sends for worktrees; it stays unset for "extern-repo",
  // whose checkouts are purged at any age.
  std::optional<std::string> duration;
  std::optional<std::string> kind;
  // Defaults to a real purge, so a caller that wants a trial run must set it.
  bool dry_run = false;
  friend bool operator==(const Purge&, const Purge&) = default;
};
struct Reconcile {
  std::string repo_root;
  friend bool operator==(const Reconcile&, const Reconcile&) = default;
};
struct Insert {
  std::string kind;
  std::string path;
  std::optional<std::string> repo_root;
  std::optional<std::string> branch;
  std::optional<std::string> agent_id;
  std::optional<std::int64_t> created_unix;
  friend bool operator==(const Insert&, const Insert&) = default;
};
struct RecordRepoVisit {
  std::string repo_root;
  std::string cwd;
  std::optional<std::int64_t> now_unix;
  friend bool operator==(const RecordRepoVisit&, const RecordRepoVisit&) = default;
};
struct ListRepoVisits {
  friend bool operator==(const ListRepoVisits&, const ListRepoVisits&) = default;
};
struct DeleteById {
  std::int64_t id = 0;
  friend bool operator==(const DeleteById&, const DeleteById&) = default;
};
struct InsertCreated {
  // Carries the whole ledger record, so `dev` and `ino` travel with the path they identify.
  CreatedEntry entry;
  friend bool operator==(const InsertCreated&, const InsertCreated&) = default;
};
struct QueryCreated {
  std::string session_id;
  std::string path;
  friend bool operator==(const QueryCreated&, const QueryCreated&) = default;
};
}  // namespace op

using GcOp =
    std::variant<op::Watch, op::List, op::Purge, op::Reconcile, op::Insert, op::RecordRepoVisit,
                 op::ListRepoVisits, op::DeleteById, op::InsertCreated, op::QueryCreated>;

namespace reply {
// The first alternative of `GcReply`, so a default-constructed reply reads as a success and not as
// an `Error`.
struct WatchOk {
  friend bool operator==(const WatchOk&, const WatchOk&) = default;
};
struct ListOk {
  std::vector<ListRow> rows;
  friend bool operator==(const ListOk&, const ListOk&) = default;
};
struct PurgeOk {
  std::uint64_t removed = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const PurgeOk&, const PurgeOk&) = default;
};
// The one answer the tick reports as progress. `report_tick_purge` and `report_auto_purge` treat
// everything else but `Error` as unexpected, `PurgeOk` included.
struct PurgeStarted {
  std::uint64_t dispatched = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const PurgeStarted&, const PurgeStarted&) = default;
};
struct ReconcileOk {
  std::uint64_t inserted = 0;
  friend bool operator==(const ReconcileOk&, const ReconcileOk&) = default;
};
struct InsertOk {
  bool inserted = false;
  friend bool operator==(const InsertOk&, const InsertOk&) = default;
};
struct RepoVisitOk {
  friend bool operator==(const RepoVisitOk&, const RepoVisitOk&) = default;
};
struct RepoVisitsOk {
  std::vector<RepoVisit> rows;
  friend bool operator==(const RepoVisitsOk&, const RepoVisitsOk&) = default;
};
// Same shape as `InsertOk`, but a type of its own, so `std::get_if` can tell the two answers
// apart.
struct CreatedInsertOk {
  bool inserted = false;
  friend bool operator==(const CreatedInsertOk&, const CreatedInsertOk&) = default;
};
struct CreatedRowsOk {
  std::vector<CreatedEntry> rows;
  friend bool operator==(const CreatedRowsOk&, const CreatedRowsOk&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace reply

using GcReply =
    std::variant<reply::WatchOk, reply::ListOk, reply::PurgeOk, reply::PurgeStarted,
                 reply::ReconcileOk, reply::InsertOk, reply::RepoVisitOk, reply::RepoVisitsOk,
                 reply::CreatedInsertOk, reply::CreatedRowsOk, reply::Error>;

std::string_view gc_op_name(const GcOp& op);
std::string_view gc_reply_tag(const GcReply& r);

std::string write_gc_op(const GcOp& op);
strict_json::Result<GcOp> parse_gc_op_text(std::string_view text);
// Only the forward declaration of `ordered_json` is included here; a caller that builds or
// inspects such a value needs the full nlohmann header.
strict_json::Result<GcOp> read_gc_op_value(const nlohmann::ordered_json& value);

std::string write_gc_reply(const GcReply& r);
strict_json::Result<GcReply> parse_gc_reply_text(std::string_view text);
strict_json::Result<GcReply> read_gc_reply_value(const nlohmann::ordered_json& value);
// "PurgeOk { removed: 3, skipped: 1 }", for the "unexpected reply" messages.
std::string debug_render(const GcReply& r);

}  // namespace dorv::gc::registry
