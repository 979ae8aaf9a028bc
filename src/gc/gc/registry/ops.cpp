/*
 * Turns registry requests and replies into tagged JSON objects and back. Each alternative has a
 * field list that fields_of picks by type, so the same templates serve both variants. On writing,
 * the active index selects the tag from a name table; on reading, the tag yields an index that
 * read_alternative turns back into a type. The name tables therefore have to keep the order of the
 * variants. Replies can also be rendered as readable text.
 */
#include "gc/gc/registry/ops.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"

namespace dorv::gc::registry {

namespace sj = strict_json;

namespace {

// Position carries the meaning: entry i must name alternative i of GcOp, because writing looks the
// tag up by index() and reading uses the position as the variant index. A name in the wrong place
// would turn one request into another.
constexpr std::string_view kOpNames[] = {"watch",
                                         "list",
                                         "purge",
                                         "reconcile",
                                         "insert",
                                         "record_repo_visit",
                                         "list_repo_visits",
                                         "delete_by_id",
                                         "insert_created",
                                         "query_created"};
// Follows the order of GcReply in the same way. Positions are also part of the format, since
// read_reply_tag accepts a number as the tag, so inserting a name in the middle would change what
// later numbers mean.
constexpr std::string_view kReplyTags[] = {"watch_ok",        "list_ok",        "purge_ok",
                                           "purge_started",   "reconcile_ok",   "insert_ok",
                                           "repo_visit_ok",   "repo_visits_ok", "created_insert_ok",
                                           "created_rows_ok", "error"};

// One field list per variant; the reader and the writer walk the same list.
constexpr sj::Fields kWatch{"struct variant GcOp::Watch", [](auto& v, auto& o) {
                              // A member added to an op's struct reaches the JSON only once it is
                              // listed here too.
                              v("kind", o.kind);
                              v("watch_dir", o.watch_dir);
                              v("repo_root", o.repo_root, sj::optional);
                            }};
constexpr sj::Fields kList{"struct variant GcOp::List",
                           [](auto& v, auto& o) { v("kind", o.kind, sj::defaulted); }};
constexpr sj::Fields kPurge{"struct variant GcOp::Purge", [](auto& v, auto& o) {
                              v("duration", o.duration, sj::defaulted);
                              v("kind", o.kind, sj::defaulted);
                              v("dry_run", o.dry_run, sj::defaulted);
                            }};
constexpr sj::Fields kReconcile{"struct variant GcOp::Reconcile",
                                [](auto& v, auto& o) { v("repo_root", o.repo_root); }};
constexpr sj::Fields kInsert{"struct variant GcOp::Insert", [](auto& v, auto& o) {
                               v("kind", o.kind);
                               v("path", o.path);
                               v("repo_root", o.repo_root, sj::defaulted);
                               v("branch", o.branch, sj::defaulted);
                               v("agent_id", o.agent_id, sj::defaulted);
                               v("created_unix", o.created_unix, sj::defaulted);
                             }};
constexpr sj::Fields kVisit{"struct variant GcOp::RecordRepoVisit", [](auto& v, auto& o) {
                              v("repo_root", o.repo_root);
                              v("cwd", o.cwd);
                              v("now_unix", o.now_unix, sj::defaulted);
                            }};
// Without members, the object holds only its tag.
constexpr sj::Fields kVisits{"struct variant GcOp::ListRepoVisits", [](auto&, auto&) {}};
constexpr sj::Fields kDelete{"struct variant GcOp::DeleteById",
                             [](auto& v, auto& o) { v("id", o.id); }};
constexpr sj::Fields kInsertCreated{"struct variant GcOp::InsertCreated",
                                    [](auto& v, auto& o) { v("entry", o.entry); }};
constexpr sj::Fields kQuery{"struct variant GcOp::QueryCreated", [](auto& v, auto& o) {
                              v("session_id", o.session_id);
                              v("path", o.path);
                            }};

// The parameter only selects an overload by type and is never dereferenced, so the reader can pass
// a null pointer. An alternative without an overload stops the build in the templates below. The
// deduced return types need these definitions above the code that uses them.
const auto& fields_of(const op::Watch*) {
  return kWatch;
}
const auto& fields_of(const op::List*) {
  return kList;
}
const auto& fields_of(const op::Purge*) {
  return kPurge;
}
const auto& fields_of(const op::Reconcile*) {
  return kReconcile;
}
const auto& fields_of(const op::Insert*) {
  return kInsert;
}
const auto& fields_of(const op::RecordRepoVisit*) {
  return kVisit;
}
const auto& fields_of(const op::ListRepoVisits*) {
  return kVisits;
}
const auto& fields_of(const op::DeleteById*) {
  return kDelete;
}
const auto& fields_of(const op::InsertCreated*) {
  return kInsertCreated;
}
const auto& fields_of(const op::QueryCreated*) {
  return kQuery;
}

constexpr sj::Fields kRWatch{"struct variant GcReply::WatchOk", [](auto&, auto&) {}};
constexpr sj::Fields kRList{"struct variant GcReply::ListOk",
                            [](auto& v, auto& o) { v("rows", o.rows); }};
constexpr sj::Fields kRPurge{"struct variant GcReply::PurgeOk", [](auto& v, auto& o) {
                               v("removed", o.removed);
                               v("skipped", o.skipped);
                             }};
constexpr sj::Fields kRStarted{"struct variant GcReply::PurgeStarted", [](auto& v, auto& o) {
                                 v("dispatched", o.dispatched);
                                 v("skipped", o.skipped);
                               }};
constexpr sj::Fields kRReconcile{"struct variant GcReply::ReconcileOk",
                                 [](auto& v, auto& o) { v("inserted", o.inserted); }};
constexpr sj::Fields kRInsert{"struct variant GcReply::InsertOk",
                              [](auto& v, auto& o) { v("inserted", o.inserted, sj::defaulted); }};
constexpr sj::Fields kRVisit{"struct variant GcReply::RepoVisitOk", [](auto&, auto&) {}};
constexpr sj::Fields kRVisits{"struct variant GcReply::RepoVisitsOk",
                              [](auto& v, auto& o) { v("rows", o.rows); }};
constexpr sj::Fields kRCreatedInsert{
    "struct variant GcReply::CreatedInsertOk",
    [](auto& v, auto& o) { v("inserted", o.inserted, sj::defaulted); }};
constexpr sj::Fields kRCreatedRows{"struct variant GcReply::CreatedRowsOk",
                                   [](auto& v, auto& o) { v("rows", o.rows); }};
constexpr sj::Fields kRError{"struct variant GcReply::Error",
                             [](auto& v, auto& o) { v("message", o.message); }};

// The replies extend the same overload set, so the templates below need not know which variant
// they serve.
const auto& fields_of(const reply::WatchOk*) {
  return kRWatch;
}
const auto& fields_of(const reply::ListOk*) {
  return kRList;
}
const auto& fields_of(const reply::PurgeOk*) {
  return kRPurge;
}
const auto& fields_of(const reply::PurgeStarted*) {
  return kRStarted;
}
const auto& fields_of(const reply::ReconcileOk*) {
  return kRReconcile;
}
const auto& fields_of(const reply::InsertOk*) {
  return kRInsert;
}
const auto& fields_of(const reply::RepoVisitOk*) {
  return kRVisit;
}
const auto& fields_of(const reply::RepoVisitsOk*) {
  return kRVisits;
}
const auto& fields_of(const reply::CreatedInsertOk*) {
  return kRCreatedInsert;
}
const auto& fields_of(const reply::CreatedRowsOk*) {
  return kRCreatedRows;
}
const auto& fields_of(const reply::Error*) {
  return kRError;
}

// Builds the variant at `index` and reads its members.
template <class V, std::size_t I = 0>
sj::Status read_alternative(sj::Reader& members, std::size_t index, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index != I) return read_alternative<V, I + 1>(members, index, out);
    using T = std::variant_alternative_t<I, V>;
    T value{};
    if (auto s = fields_of(static_cast<const T*>(nullptr)).read(members, value); !s) return s;
    // Assigned only after the members were read, so a failed read leaves out as it was.
    out = std::move(value);
    return {};
  } else {
    return std::unexpected(members.custom("variant index out of range"));
  }
}

// The tag goes before the members. names must be the table that belongs to V, as its entry at the
// active index becomes the tag.
template <class V>
std::string write_tagged(const V& v, std::span<const std::string_view> names) {
  sj::Writer w;
  w.begin_object();
  w.field("gc_op", names[v.index()]);
  // x has the active alternative's own type here, so &x selects the matching field list.
  std::visit([&](const auto& x) { fields_of(&x).write_members(w, x); }, v);
  w.end_object();
  return w.take();
}

sj::Status read_op(sj::Reader& r, GcOp& out) {
  // i is the tag's position in kOpNames and serves unchanged as the variant index.
  return r.read_tagged("gc_op", kOpNames, "internally tagged enum GcOp",
                       [&](sj::Reader& m, std::size_t i) { return read_alternative(m, i, out); });
}

// The reply's tag: its name, or its index in the variant table.
sj::Result<std::size_t> read_reply_tag(sj::Reader& r) {
  // "list_ok" and the number 1 both give 1. Names are compared exactly, case included.
  if (r.peek() == sj::Kind::string) {
    std::string word;
    if (auto s = r.read(word); !s) return std::unexpected(std::move(s.error()));
    for (std::size_t i = 0; i < std::size(kReplyTags); ++i)
      if (word == kReplyTags[i]) return i;
    return std::unexpected(r.unknown_variant(word, kReplyTags));
  }
  if (r.peek() != sj::Kind::number)
    return std::unexpected(r.invalid_type_error("variant identifier"));
  std::uint64_t n = 0;
  // The full 64-bit range is let through so that an index that is too large reaches the check
  // below, whose error shows the number.
  if (auto s = r.read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "variant identifier");
      !s)
    return std::unexpected(std::move(s.error()));
  // Checked on the 64-bit value, before the cast to size_t could narrow it. With 11 names, 10 is
  // the last index accepted; the 11 in the text is a literal and has to change with kReplyTags.
  if (n >= std::size(kReplyTags))
    return std::unexpected(
        r.invalid_value_error(fmt::format("integer `{}`", n), "variant index 0 <= i < 11"));
  return static_cast<std::size_t>(n);
}

sj::Status read_reply(sj::Reader& r, GcReply& out) {
  return r.read_tagged_with(
      "gc_op", "internally tagged enum GcReply", [](sj::Reader& t) { return read_reply_tag(t); },
      [&](sj::Reader& m, std::size_t i) { return read_alternative(m, i, out); });
}

// GcOp is a std::variant, so argument-dependent lookup would not search this namespace for it. A
// struct declared here lets the strict_json templates find the read_json overload below; ReplyBox
// does the same for replies.
struct OpBox {
  GcOp op;
};
struct ReplyBox {
  GcReply reply;
};
sj::Status read_json(sj::Reader& r, OpBox& b) {
  return read_op(r, b.op);
}
sj::Status read_json(sj::Reader& r, ReplyBox& b) {
  return read_reply(r, b.reply);
}

// Uses the debug_render overload of the row type; no rows give "[]", two give "[a, b]".
template <class T>
std::string list_render(const std::vector<T>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += debug_render(rows[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view gc_op_name(const GcOp& op) {
  return kOpNames[op.index()];
}
std::string_view gc_reply_tag(const GcReply& r) {
  return kReplyTags[r.index()];
}

std::string write_gc_op(const GcOp& op) {
  return write_tagged(op, kOpNames);
}
std::string write_gc_reply(const GcReply& r) {
  return write_tagged(r, kReplyTags);
}

// The variant is moved out of the box because a returned member would otherwise be copied.
// read_gc_op_value starts from an already parsed document instead of text but ends in the same
// read_json, so the field lists apply to both.
sj::Result<GcOp> parse_gc_op_text(std::string_view text) {
  auto b = DORV_TRY(sj::parse<OpBox>(text));
  return std::move(b.op);
}
sj::Result<GcOp> read_gc_op_value(const nlohmann::ordered_json& value) {
  auto b = DORV_TRY(sj::from_document<OpBox>(value));
  return std::move(b.op);
}
sj::Result<GcReply> parse_gc_reply_text(std::string_view text) {
  auto b = DORV_TRY(sj::parse<ReplyBox>(text));
  return std::move(b.reply);
}
sj::Result<GcReply> read_gc_reply_value(const nlohmann::ordered_json& value) {
  auto b = DORV_TRY(sj::from_document<ReplyBox>(value));
  return std::move(b.reply);
}

std::string debug_render(const GcReply& r) {
  // std::visit needs a call for each alternative, so a new reply without one here stops the build.
  struct V {
    std::string operator()(const reply::WatchOk&) const { return "WatchOk"; }
    std::string operator()(const reply::RepoVisitOk&) const { return "RepoVisitOk"; }
    std::string operator()(const reply::ListOk& x) const {
      return "ListOk { rows: " + list_render(x.rows) + " }";
    }
    std::string operator()(const reply::PurgeOk& x) const {
      // Doubled braces are fmt's escape for a literal brace: the values 3 and 1 give "PurgeOk {
      // removed: 3, skipped: 1 }".
      return fmt::format("PurgeOk {{ removed: {}, skipped: {} }}", x.removed, x.skipped);
    }
    std::string operator()(const reply::PurgeStarted& x) const {
      return fmt::format("PurgeStarted {{ dispatched: {}, skipped: {} }}", x.dispatched, x.skipped);
    }
    std::string operator()(const reply::ReconcileOk& x) const {
      return fmt::format("ReconcileOk {{ inserted: {} }}", x.inserted);
    }
    std::string operator()(const reply::InsertOk& x) const {
      return fmt::format("InsertOk {{ inserted: {} }}", x.inserted);
    }
    std::string operator()(const reply::RepoVisitsOk& x) const {
      return "RepoVisitsOk { rows: " + list_render(x.rows) + " }";
    }
    std::string operator()(const reply::CreatedInsertOk& x) const {
      return fmt::format("CreatedInsertOk {{ inserted: {} }}", x.inserted);
    }
    std::string operator()(const reply::CreatedRowsOk& x) const {
      return "CreatedRowsOk { rows: " + list_render(x.rows) + " }";
    }
    std::string operator()(const reply::Error& x) const {
      // The message is free text, so quotes show where it starts and ends.
      return "Error { message: " + sj::quoted(x.message) + " }";
    }
  };
  return std::visit(V{}, r);
}

}  // namespace dorv::gc::registry
