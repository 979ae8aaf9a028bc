/*
 * Applies one settings change after the user approves it in a window, and turns the outcome into
 * an exit code. The request is checked against a snapshot of the settings files and becomes a
 * complete proposed document plus a list of changed members for the window. After approval the
 * files are read again, once before and once under the settings lock, and must match the snapshot
 * byte for byte. That match is essential, because the proposed document replaces the whole file
 * and would otherwise undo edits made meanwhile. Audit records are added before and after the
 * write.
 */
#include "settings/settings_change/change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/rm_tool/extra_root.hpp"
#include "core/state_paths.hpp"
#include "settings/settings/edits.hpp"
#include "settings/settings_change/gui.hpp"
#include "strict_json/document.hpp"

namespace dorv::settings_change {

// The settings file as read before the window opens, compared again before the write.
struct SettingsTarget {
  // Kept as the caller gave it, because the later re-reads must start from the same unresolved
  // path to notice that a link now leads elsewhere.
  fs::path home;
  fs::path canonical_home;
  fs::path target;
  // An absent file is nullopt and an empty one is an empty string, so creating or deleting an
  // empty file while the window is open still counts as a change.
  std::optional<std::string> json_bytes;
  std::optional<std::string> toml_bytes;
  // Derived from the bytes above, which is why same_settings_target does not compare it.
  Document document;
};

// What the window is asked to approve.
struct ApprovalRequest {
  SettingsTarget snapshot;
  fs::path target;
  std::string reason;
  std::vector<SettingsChange> changes;
  std::chrono::steady_clock::time_point requested_at;
  bool protected_roots = false;
  // The full document to be written, not just the changed members; it is right only while the
  // files still equal `snapshot`.
  Document proposed;
};

namespace {

using O = OutcomeKind;

constexpr const char* kStale =
    "The settings target, contents, roots, or approval deadline changed. Review a new operation; "
    "settings unchanged.";
constexpr const char* kNoDesktop =
    "Settings approval needs a native desktop window. No approval was obtained; settings "
    "unchanged. Open a desktop session and retry.";
constexpr const char* kRootsPointer = "/safe_rm/extra_roots";

// Wraps an outcome as the error of a Result, while out() below builds a plain Outcome for
// functions that return one directly or as an optional, where a value means failure.
std::unexpected<Outcome> bad(OutcomeKind k, std::string m) {
  return std::unexpected(Outcome{k, std::move(m)});
}
Outcome out(OutcomeKind k, std::string m) {
  return Outcome{k, std::move(m)};
}

// U+0000..U+001F, U+007F..U+009F (the latter as UTF-8 C2 80..C2 9F).
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = s[i + 1];
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// One line without spaces; line feeds inside strings are escaped, so an audit record stays on one
// line. Invalid UTF-8 is replaced rather than thrown on, unlike in the strict form written to the
// settings file.
std::string compact(const Document& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Segments are plain key names, not escaped pointer text. The result points into `doc` and is
// valid only while `doc` is unchanged; a missing key or a parent that is not an object gives null.
const Document* at_pointer(const Document& doc, std::initializer_list<const char*> segs) {
  const Document* cur = &doc;
  for (auto* s : segs) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(s);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Splits first and unescapes as it goes, so an escaped slash stays inside its key: "/a~1b/c" gives
// "a/b" and "c". An escape other than ~0 or ~1 is an error.
common::Result<std::vector<std::string>, Outcome> decode_pointer(std::string_view pointer) {
  if (pointer.empty() || pointer.size() > kMaxPointerBytes || pointer[0] != '/')
    return bad(O::invalid, "Use a non-root JSON pointer such as /web_term/enabled");
  std::vector<std::string> segs;
  std::string cur;
  auto finish = [&]() -> std::optional<Outcome> {
    // An empty key covers "//", a trailing slash and the bare "/". The depth is tested before the
    // push, so the list never grows past the limit.
    if (cur.empty() || segs.size() >= kMaxPointerDepth)
      return out(O::invalid, "Settings keys must be non-empty and at most 16 levels deep");
    segs.push_back(std::move(cur));
    cur.clear();
    return std::nullopt;
  };
  for (size_t i = 1; i < pointer.size(); ++i) {
    char c = pointer[i];
    if (c == '/') {
      if (auto e = finish()) return std::unexpected(*e);
      continue;
    }
    if (c == '~') {
      if (i + 1 < pointer.size() && pointer[i + 1] == '0')
        cur += '~';
      else if (i + 1 < pointer.size() && pointer[i + 1] == '1')
        cur += '/';
      else
        return bad(O::invalid, "Invalid JSON pointer escape");
      // Skips the digit of the escape; the loop's own increment then moves past it.
      ++i;
      continue;
    }
    cur += c;
  }
  // The last key has no slash after it, so it is finished here.
  if (auto e = finish()) return std::unexpected(*e);
  // Checked on the decoded keys, because these names are what the window and the audit file show.
  for (const auto& s : segs)
    if (has_control(s)) return bad(O::invalid, "Control characters are not settings keys");
  return segs;
}

std::optional<Outcome> deadline_passed(const ApprovalRequest& req, const RunEnvironment& env) {
  // The comparison is strict: a decision that takes exactly kApprovalWindow still counts.
  if (env.now() - req.requested_at > kApprovalWindow) return out(O::stale, kStale);
  return std::nullopt;
}

}  // namespace

// The inverse of the unescaping in decode_pointer. Working character by character keeps the "~" of
// a new "~1" from being escaped again: "a/b~c" becomes "a~1b~0c".
std::string escape_pointer_segment(std::string_view name) {
  std::string s;
  for (char c : name) {
    if (c == '~')
      s += "~0";
    else if (c == '/')
      s += "~1";
    else
      s += c;
  }
  return s;
}

// Has three results: the contents, nullopt for a file that does not exist, or an error. Callers
// must not treat nullopt as a failure, since a first-time user has no files yet.
common::Result<std::optional<std::string>, Outcome> read_reviewable_file(const fs::path& path) {
  // Without blocking and regular files only: a FIFO here must not hang the approval.
  auto bytes = common::read_file(path, kMaxReviewFileBytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().code == ENOENT) return std::optional<std::string>{};
  if (bytes.error().code == EFBIG)
    return bad(O::invalid, "Settings document is too large to review safely");
  return bad(O::failed, bytes.error().message());
}

common::Result<SettingsTarget, Outcome> read_settings_target(const fs::path& home) {
  SettingsTarget t;
  t.home = home;
  std::error_code ec;
  t.canonical_home = fs::canonical(home, ec);
  if (ec) return bad(O::failed, ec.message());
  auto dorv_dir = home / ".dorv";
  auto st = fs::symlink_status(dorv_dir / "settings.json", ec);
  // Only the settings file itself may not be a link. The .dorv folder may be one and is resolved
  // below, so that `target` names the real location.
  if (!ec && fs::is_symlink(st))
    return bad(O::invalid, "Settings approval requires a regular settings file, not a symlink");
  ec.clear();
  auto resolved_dir = fs::canonical(dorv_dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) return bad(O::failed, ec.message());
    // Without a folder yet, the target is the path it will have once it is created under the
    // resolved home.
    resolved_dir = t.canonical_home / ".dorv";
  }
  t.target = resolved_dir / "settings.json";
  auto json = read_reviewable_file(t.target);
  if (!json) return std::unexpected(json.error());
  // The TOML is read even when the JSON exists. It does not affect the document then, but its
  // bytes are part of the later comparison.
  auto toml = read_reviewable_file(dorv_dir / "settings.toml");
  if (!toml) return std::unexpected(toml.error());
  t.json_bytes = std::move(*json);
  t.toml_bytes = std::move(*toml);
  // An existing JSON file wins even if blank, the same precedence as in load_user_settings, so the
  // window shows changes against the settings in effect.
  const std::optional<std::string>& text = t.json_bytes ? t.json_bytes : t.toml_bytes;
  constexpr const char* kInvalid =
      "Existing settings are invalid; repair them before requesting a change";
  if (!text) {
    t.document = Document::object();
    return t;
  }
  if (!common::utf8::valid(*text)) return bad(O::invalid, kInvalid);
  if (common::utf8::trim_white_space(*text).empty()) {
    t.document = Document::object();
    return t;
  }
  auto doc = t.json_bytes ? settings::parse_settings_json(t.target, *text)
                          : settings::convert_legacy_toml(dorv_dir / "settings.toml", *text);
  if (!doc) return bad(O::invalid, kInvalid);
  t.document = std::move(*doc);
  return t;
}

// Compares the resolved paths as well as the contents, so a home or .dorv link that now points
// elsewhere is noticed even when the files there hold the same bytes.
bool same_settings_target(const SettingsTarget& a, const SettingsTarget& b) {
  return a.canonical_home == b.canonical_home && a.target == b.target &&
         a.json_bytes == b.json_bytes && a.toml_bytes == b.toml_bytes;
}

// Walks two documents side by side and records the highest points where they differ. From {"a":1}
// to {"a":1,"b":{"c":2}} it records a single entry, /b, with no before value, because it descends
// only where both sides are objects. Arrays are recorded whole.
void collect_changes(const std::string& prefix, const Document* before, const Document* after,
                     std::vector<SettingsChange>& outv) {
  if (!before && !after) return;
  if (before && after && *before == *after) return;
  if (before && after && before->is_object() && after->is_object()) {
    // The set merges the keys of both sides, so a key present in both is visited once and the
    // entries come out in sorted order.
    std::set<std::string> names;
    for (const auto& [k, v] : before->items()) names.insert(k);
    for (const auto& [k, v] : after->items()) names.insert(k);
    for (const auto& name : names) {
      auto b = before->find(name);
      auto a = after->find(name);
      collect_changes(prefix + "/" + escape_pointer_segment(name),
                      b == before->end() ? nullptr : &*b, a == after->end() ? nullptr : &*a, outv);
    }
    return;
  }
  SettingsChange c{prefix, {}, {}};
  if (before) c.before = *before;
  if (after) c.after = *after;
  outv.push_back(std::move(c));
}

// Returns a rebuilt array holding the path and reason as check_extra_root gives them back, not the
// caller's text. This normalised form is what gets shown, stored and compared again after
// approval.
common::Result<Document, Outcome> validate_extra_roots(const Document& value,
                                                       const fs::path& home) {
  if (!value.is_array() || value.size() > kMaxRoots)
    return bad(O::invalid, "Deletion roots must be a JSON array with at most 32 entries");
  Document result = Document::array();
  std::set<std::string> seen;
  for (const auto& el : value) {
    // Exactly two members, together with both names being found below, rules out extra fields that
    // the rebuilt entry would silently lose.
    if (!el.is_object() || el.size() != 2)
      return bad(O::invalid, "Every deletion root needs only path and reason fields");
    auto p = el.find("path");
    auto r = el.find("reason");
    if (p == el.end() || r == el.end() || !p->is_string() || !r->is_string())
      return bad(O::invalid, "Every deletion root needs a string path and non-empty reason");
    auto checked = rm_tool::check_extra_root(p->get<std::string>(), r->get<std::string>(), home);
    if (!checked) return bad(O::invalid, checked.error().message());
    auto path_text = checked->path.string();
    // Duplicates are detected on the checked path, so two spellings that the check turns into the
    // same path are refused as well.
    if (!seen.insert(path_text).second)
      return bad(O::invalid, "Duplicate deletion roots are not a distinct authorization");
    Document entry = Document::object();
    // The member order is fixed because ordered JSON objects compare unequal when their keys are
    // in a different order, and the recheck after approval relies on equality.
    entry["path"] = path_text;
    entry["reason"] = checked->reason;
    result.push_back(std::move(entry));
  }
  return result;
}

std::optional<Outcome> validate_resulting_settings(const Document& proposed) {
  if (!settings::parse_provider_settings(proposed))
    return out(O::invalid, "The resulting settings fail validation; nothing was changed");
  return std::nullopt;
}

// Adds one record and drops the oldest lines beyond the limit by rewriting the whole file. It does
// no locking of its own, so the caller must hold the settings lock or simultaneous records can be
// lost. A returned value means failure; nullopt means that the record is stored.
std::optional<Outcome> append_audit(const fs::path& dir, const ApprovalRequest& req,
                                    std::string_view outcome) {
  auto path = dir / "settings-audit.jsonl";
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (!ec && fs::is_symlink(st))
    return out(O::invalid, "Settings audit must be a regular file, not a symlink");
  auto existing = read_reviewable_file(path);
  if (!existing) return existing.error();
  std::string text = existing->value_or("");
  if (!common::utf8::valid(text))
    return out(O::invalid, "Settings audit is invalid; repair it before requesting a change");
  // The views point into `text`, which must stay alive and unchanged until the kept lines have
  // been copied.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a line feed is kept and ends the loop. After a final line feed `rest` is
    // empty, so "a\n" gives one line and no blank second one.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // One place is left for the new record, so the file ends with at most kAuditLines lines.
  size_t keep = std::min(lines.size(), kAuditLines - 1);
  std::string content;
  for (size_t i = lines.size() - keep; i < lines.size(); ++i) {
    content.append(lines[i]);
    content.push_back('\n');
  }
  Document line = Document::object();
  line["time"] = static_cast<std::uint64_t>(common::unix_seconds_now());
  line["pid"] = static_cast<std::uint64_t>(::getpid());
  line["target"] = req.target.string();
  Document keys = Document::array();
  // Only the names of the changed members are logged, not their values.
  for (const auto& c : req.changes) keys.push_back(c.pointer);
  line["keys"] = std::move(keys);
  line["protected_roots"] = req.protected_roots;
  line["outcome"] = std::string(outcome);
  content += compact(line);
  content.push_back('\n');
  if (auto w = state_paths::write_file_atomic(path, content); !w)
    return out(O::failed, w.error().message());
  return std::nullopt;
}

// The order of the steps matters: all validation comes before the window, so the user is asked
// only about a change that could be saved, and whatever may change while the window is open is
// checked again afterwards. Nothing is written to disk before approval.
Outcome evaluate_approved_settings_change(const SettingsChangeRequest& request,
                                          const RunEnvironment& env) {
  auto home = main::home_dir();
  if (!home) return out(O::invalid, "Cannot resolve the user settings directory");
  auto snapshot = read_settings_target(*home);
  if (!snapshot) return snapshot.error();

  bool roots = std::holds_alternative<RootsRequest>(request);
  const std::string& value_text =
      roots ? std::get<RootsRequest>(request).value : std::get<SetRequest>(request).value;
  const std::string& reason =
      roots ? std::get<RootsRequest>(request).reason : std::get<SetRequest>(request).reason;
  auto trimmed_reason = common::utf8::trim_white_space(reason);
  // The length and control character tests use the untrimmed reason, so a line feed at its end is
  // refused rather than trimmed away.
  if (value_text.size() > kMaxValueBytes || trimmed_reason.empty() ||
      reason.size() > kMaxReasonBytes || has_control(reason))
    return out(O::invalid,
               "Provide a bounded JSON value and a non-empty reason (at most 1024 bytes)");

  auto parsed = strict_json::parse_document(value_text, strict_json::Options{kMaxValueNesting});
  if (!parsed) return out(O::invalid, "The proposed settings value must be valid JSON");
  Document value = std::move(*parsed);
  if (roots) {
    // The checked array replaces the input, so the window shows the normalised roots and not the
    // text typed by the caller.
    auto v = validate_extra_roots(value, *home);
    if (!v) return v.error();
    value = std::move(*v);
  }
  auto segs =
      decode_pointer(roots ? std::string(kRootsPointer) : std::get<SetRequest>(request).pointer);
  if (!segs) return segs.error();

  Document proposed = snapshot->document;
  Document* cur = &proposed;
  // Walks to the parent of the last key in a copy, creating missing objects on the way:
  // /web_term/enabled with true on {} gives {"web_term":{"enabled":true}}. A parent that exists
  // but is no object is refused instead of being overwritten.
  for (size_t i = 0; i + 1 < segs->size(); ++i) {
    if (!cur->is_object()) return out(O::invalid, "Settings key parents must be objects");
    auto& seg = (*segs)[i];
    if (!cur->contains(seg)) (*cur)[seg] = Document::object();
    cur = &(*cur)[seg];
  }
  if (!cur->is_object()) return out(O::invalid, "Settings key parents must be objects");
  (*cur)[segs->back()] = value;

  // The results are compared rather than the pointer, because replacing all of /safe_rm could
  // change the roots without naming them.
  if (!roots) {
    auto* before = at_pointer(snapshot->document, {"safe_rm", "extra_roots"});
    auto* after = at_pointer(proposed, {"safe_rm", "extra_roots"});
    bool same = (!before && !after) || (before && after && *before == *after);
    if (!same)
      return out(O::invalid,
                 "Ordinary settings changes must preserve safe_rm.extra_roots exactly; use `dorv "
                 "settings roots` for separate approval");
  }
  if (auto v = validate_resulting_settings(proposed)) return *v;

  ApprovalRequest req;
  req.reason = std::string(trimmed_reason);
  collect_changes("", &snapshot->document, &proposed, req.changes);
  // Setting a value that is already there ends here, without a window or an audit record.
  if (req.changes.empty())
    return out(O::invalid, "The proposed operation does not change any settings");
  // Adds up both sides of every change, since the window receives the old values as well as the
  // new ones.
  size_t bytes = 0;
  for (const auto& c : req.changes) {
    if (c.before) bytes += compact(*c.before).size();
    if (c.after) bytes += compact(*c.after).size();
  }
  if (req.changes.size() > kMaxChanges || bytes > kMaxChangeBytes ||
      compact(proposed).size() > kMaxDocumentBytes)
    return out(O::invalid, "The proposed change is too large to review safely");

  // The target is copied before the snapshot is moved into the request; after the move `snapshot`
  // must not be used again.
  req.target = snapshot->target;
  req.snapshot = std::move(*snapshot);
  req.protected_roots = roots;
  req.proposed = std::move(proposed);
  // The clock starts just before the window opens, so the time the user spends deciding counts
  // against the deadline.
  req.requested_at = env.now();

  ApprovalView view{req.target, req.reason, req.changes, req.requested_at, roots};
  // With no approve function set, the answer is "unavailable", so a missing window can never pass
  // for consent.
  auto decision = env.approve ? env.approve(view) : Decision::unavailable;
  if (decision == Decision::declined) return out(O::declined, "");
  if (decision == Decision::unavailable) return out(O::no_desktop, kNoDesktop);

  if (auto s = deadline_passed(req, env)) return *s;
  // This first comparison ends a stale request before a folder is created or the lock is waited
  // for.
  auto again = read_settings_target(req.snapshot.home);
  if (!again) return again.error();
  if (!same_settings_target(req.snapshot, *again)) return out(O::stale, kStale);
  auto dir = req.target.parent_path();
  if (auto made = settings::create_private_dirs(dir); !made)
    return out(O::failed, made.error().message());
  // Held until the function returns, so the last comparison, the audit records and the write all
  // happen under one lock.
  auto lock = settings::lock_settings_file(dir / "settings.lock");
  if (!lock) return out(O::failed, lock.error().message());
  // Another process may have saved while this one waited for the lock, so only this read, made
  // under the lock, settles that the snapshot still holds.
  auto third = read_settings_target(req.snapshot.home);
  if (!third) return third.error();
  if (!same_settings_target(req.snapshot, *third)) return out(O::stale, kStale);
  if (roots) {
    auto* approved = at_pointer(req.proposed, {"safe_rm", "extra_roots"});
    if (!approved) return out(O::stale, kStale);
    // The check depends on more than the settings text, so it runs again. If its result now
    // differs from the approved array, the approval no longer covers what would be stored.
    auto recheck = validate_extra_roots(*approved, req.snapshot.home);
    if (!recheck) return recheck.error();
    if (*recheck != *approved) return out(O::stale, kStale);
  }
  if (auto v = validate_resulting_settings(req.proposed)) return *v;
  // Waiting for the lock may have used up the remaining time, so the deadline is tested once more
  // right before the first write.
  if (auto s = deadline_passed(req, env)) return *s;
  // The approval must be on record before the settings change; if it cannot be stored, nothing is
  // written.
  if (auto a = append_audit(dir, req, "approved")) return *a;
  // When the snapshot came from the TOML, this creates settings.json with the converted contents,
  // and that file takes precedence from then on. After a failed write the audit record is a best
  // effort, and the write error is what gets reported.
  if (auto w = settings::write_settings_file(req.target, req.proposed); !w) {
    (void)append_audit(dir, req, "write_failed");
    return out(O::failed, "Could not replace the approved settings document");
  }
  // The settings are already replaced here, so a failed record is only logged; reporting a failure
  // would wrongly suggest that nothing had changed.
  if (append_audit(dir, req, "saved"))
    common::log::write_prefixed("[dorv settings] ", common::log::Level::plain,
                                "Settings saved, but the completion audit could not be written");
  return out(O::success, req.target.string());
}

// Exit codes let scripts tell the cases apart: 0 saved, 3 declined by the user, 2 a request or
// file that must be corrected, 1 for the rest. Saved and declined go to standard output, the
// others to the log.
int report_outcome(const Outcome& o, const fs::path&) {
  switch (o.kind) {
    case O::success:
      std::fprintf(stdout, "saved settings: %s\n", o.message.c_str());
      std::fflush(stdout);
      return 0;
    case O::declined:
      std::fputs("cancelled; settings unchanged\n", stdout);
      std::fflush(stdout);
      return 3;
    case O::invalid:
      common::log::write_prefixed("[dorv settings] ", common::log::Level::plain, o.message);
      return 2;
    case O::no_desktop:
    case O::failed:
    case O::stale:
      common::log::write_prefixed("[dorv settings] ", common::log::Level::plain, o.message);
      return 1;
  }
  return 1;
}

// Turns standard exceptions, such as those from JSON or file system calls, into a failed outcome
// with exit code 1. The lock, if taken, is released as the stack unwinds.
int run_approved_settings_change(const SettingsChangeRequest& request, const RunEnvironment& env) {
  try {
    return report_outcome(evaluate_approved_settings_change(request, env), {});
  } catch (const std::exception& e) {
    return report_outcome(Outcome{O::failed, e.what()}, {});
  }
}

// The entry point with the real window; the overload above takes the clock and the approval
// function from its caller.
int run_approved_settings_change(const SettingsChangeRequest& request) {
  RunEnvironment env;
  env.approve = [](const ApprovalView& v) { return gui::ask_approval_in_window(v); };
  return run_approved_settings_change(request, env);
}

}  // namespace dorv::settings_change
