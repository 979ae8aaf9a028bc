#include "sessions/session_history/recovery.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "route/provider_catalog/selection.hpp"
#include "sessions/session_history/picker.hpp"
#include "sessions/session_history/recover.hpp"
#include "strict_json/fields.hpp"

namespace dorv::session_history::recover {
namespace fs = std::filesystem;
using transcript::estimate_tokens;
using transcript::TranscriptEntry;

namespace {

constexpr auto file_fields = [](auto& v, auto& o) {
  v("context", o.context);
  v("lineage", o.lineage);
};
constexpr strict_json::Fields kFile{"struct RecoveryFile", file_fields};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool tool_results_only(const nlohmann::json& content) {
  if (!content.is_array()) return false;
  for (const auto& b : content) {
    if (!b.is_object()) return false;
    auto t = b.find("type");
    if (t == b.end() || !t->is_string() || t->get_ref<const std::string&>() != "tool_result")
      return false;
  }
  return true;
}

bool keeps_state_outside(const Route& r) {
  const auto* v = std::get_if<launch_plan::RouteViaClaude>(&r);
  return v && (v->provider == "Unified gateway" || v->provider == "Codex");
}

bool is_antigravity(const Route& r) {
  return std::holds_alternative<launch_plan::RouteAntigravity>(r);
}

constexpr std::string_view kCheckpointNative =
    "a compact checkpoint can only be resumed with --resume-mode portable or auto";

std::string outside_text(const Route& r) {
  return fmt::format(
      "{} sessions keep conversation state outside Claude's transcript; resume with "
      "--resume-mode portable",
      launch_plan::route_label(r));
}

}  // namespace

strict_json::Status read_json(strict_json::Reader& r, RecoveryFile& v) {
  return kFile.read(r, v);
}

std::string encode_recovery_file(const RecoveryFile& file) {
  strict_json::Writer w;
  kFile.write(w, file);
  return w.take();
}

common::Result<RecoveryFile> decode_recovery_file(std::string_view text) {
  auto r = strict_json::parse<RecoveryFile>(text);
  if (!r) return common::fail(r.error().message());
  return std::move(*r);
}

common::Result<RecoveryContext> build_recovery_context(const std::vector<TranscriptEntry>& entries,
                                                       const std::string& source,
                                                       const std::optional<std::string>& wanted,
                                                       std::uint64_t budget) {
  const auto chain = transcript::main_chain(entries);
  if (chain.empty()) return common::fail("the selected transcript has no conversation to recover");
  const auto cps = transcript::compact_checkpoints(chain);
  const transcript::CompactCheckpoint* cp = nullptr;
  if (wanted) {
    for (const auto& c : cps)
      if (c.uuid == *wanted) {
        cp = &c;
        break;
      }
    if (!cp) return common::fail(fmt::format("checkpoint {} is not on the active branch", *wanted));
  } else if (!cps.empty()) {
    cp = &cps.back();
  }
  const std::size_t start = cp ? cp->chain_index + 1 : 0;
  const std::string header = fmt::format(
      "{}\nThis session was recovered by dorv from Claude session {}. Earlier history was "
      "truncated: what follows is a compact summary and the most recent complete turns, not the "
      "full conversation. Ask before relying on details that are not here.",
      kRecoveryMarker, source);
  std::optional<std::string> summary;
  if (cp)
    summary = "## Compact summary\n\n" + std::string(common::utf8::trim_white_space(cp->summary));
  const std::uint64_t fixed = estimate_tokens(header) + (summary ? estimate_tokens(*summary) : 0);
  if (budget < fixed)
    return common::fail(fmt::format(
        "even the compact summary (~{} tokens) exceeds the destination budget of {} tokens", fixed,
        budget));
  std::uint64_t room = budget - fixed;

  std::vector<std::vector<const TranscriptEntry*>> turns;
  for (std::size_t i = start; i < chain.size(); ++i) {
    const auto* e = chain[i];
    if (e->entry_type == "user") {
      const bool joins = e->is_meta || e->is_compact_summary || tool_results_only(transcript::content_of(*e));
      if (!joins || turns.empty()) turns.emplace_back();
      turns.back().push_back(e);
    } else if (e->entry_type == "assistant") {
      if (turns.empty()) turns.emplace_back();
      turns.back().push_back(e);
    }
  }
  struct Rendered {
    std::string text;
    std::uint64_t cost;
  };
  std::vector<Rendered> rendered;
  std::uint64_t all_costs = 0;
  for (const auto& turn : turns) {
    std::vector<std::string> lines;
    for (const auto* e : turn)
      if (auto l = transcript::render_entry_line(*e)) lines.push_back(std::move(*l));
    std::string text = join(lines, "\n\n");
    if (text.empty()) continue;
    const auto cost = estimate_tokens(text);
    all_costs += cost;
    rendered.push_back({std::move(text), cost});
  }
  std::vector<std::string> taken;
  std::uint64_t taken_costs = 0;
  for (auto it = rendered.rbegin(); it != rendered.rend(); ++it) {
    if (it->cost > room) break;
    room -= it->cost;
    taken_costs += it->cost;
    taken.push_back(it->text);
  }
  std::reverse(taken.begin(), taken.end());
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < start; ++i)
    before += estimate_tokens(transcript::content_text(transcript::content_of(*chain[i])));

  std::vector<std::string> sections{header};
  if (summary) sections.push_back(*summary);
  if (!taken.empty()) sections.push_back("## Most recent turns\n\n" + join(taken, "\n\n"));
  RecoveryContext out;
  out.context = join(sections, "\n\n");
  out.lineage.recovered_from = source;
  if (cp) out.lineage.checkpoint = cp->uuid;
  out.lineage.truncated_tokens = all_costs + before - taken_costs;
  out.context_tokens = estimate_tokens(out.context);
  return out;
}

common::Result<ResumePlan> plan_resume(const ResumeRequest& q) {
  const bool over = q.budget < q.session_tokens;
  const bool differ = q.launch_route && *q.launch_route != q.session_route;
  const bool launch_outside = q.launch_route && keeps_state_outside(*q.launch_route);
  const bool cp = q.checkpoint.has_value();
  using M = ResumeMode;
  if (is_antigravity(q.session_route)) {
    if (q.launch_route && !is_antigravity(*q.launch_route))
      return common::fail(
          "Antigravity sessions cannot be resumed on another provider; run `dorv -c` without a "
          "provider flag or use `dorv --antigravity -c`");
    if (q.mode == M::Portable || cp)
      return common::fail(
          "Antigravity sessions keep conversation history in Google's native store and only "
          "support native resume");
    return PlanNative{q.session_id};
  }
  if (keeps_state_outside(q.session_route)) {
    if (q.mode == M::Native && cp) return common::fail(std::string(kCheckpointNative));
    if (q.mode == M::Native) return common::fail(outside_text(q.session_route));
    return PlanPortable{q.session_id, q.checkpoint};
  }
  if (q.mode == M::Portable) return PlanPortable{q.session_id, q.checkpoint};
  if (q.mode == M::Native) {
    if (cp) return common::fail(std::string(kCheckpointNative));
    if (launch_outside) return common::fail(outside_text(*q.launch_route));
    if (over)
      return common::fail(fmt::format(
          "the selected session (~{} tokens) exceeds the destination budget of {} tokens; use "
          "--resume-mode portable",
          q.session_tokens, q.budget));
    if (differ) return PlanFork{q.session_id};
    return PlanNative{q.session_id};
  }
  if (over || cp || launch_outside) return PlanPortable{q.session_id, q.checkpoint};
  if (differ) return PlanFork{q.session_id};
  return PlanNative{q.session_id};
}

std::string projects_folder_name(const fs::path& dir) {
  const std::string text = common::utf8::lossy(dir.string());
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = common::utf8::decode(text, i);
    if (!cp) {
      ++i;
      out.push_back('-');
      continue;
    }
    const char32_t c = *cp;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += c > 0xFFFF ? "--" : "-";
    }
  }
  return out;
}

common::Result<void, common::IoError> import_agent_sessions(const fs::path& state,
                                                            const fs::path& config,
                                                            const fs::path& cwd) {
  const std::string key = normalize_cwd_key(cwd);
  if (load_cwd_index(state, key).imported) return {};
  const fs::path projects = config / "projects";
  std::vector<fs::path> folders{projects / projects_folder_name(cwd)};
  std::error_code ec;
  const fs::path canon = fs::canonical(cwd, ec);
  const fs::path second = ec ? projects : projects / projects_folder_name(canon);
  if (second != folders.front()) folders.push_back(second);
  auto found = collect_transcript_entries(
      TranscriptWalk<SessionEntry>(folders, key, [](const fs::path& p, const std::string& k) {
        return transcript::summarize_transcript_for_cwd(p, k);
      }));
  return upsert_session_entries(state, key, std::move(found));
}

std::vector<transcript::SessionEntryDetail> list_recent_sessions(const fs::path& state,
                                                                 std::string_view key) {
  const CwdIndex index = load_cwd_index(state, key);
  std::vector<transcript::SessionEntryDetail> out;
  for (const SessionEntry* e : sessions_by_recency(index)) {
    if (out.size() >= 30) break;
    if (auto d = transcript::load_session_detail(*e)) out.push_back(std::move(*d));
  }
  return out;
}

common::Result<std::optional<std::string>, Refusal> import_earlier_sessions(
    ContinueOptions& o, const ContinueRequest& q, const Chooser& choose) {
  auto refuse = [](std::string text) { return std::unexpected(Refusal{std::move(text)}); };
  const bool numbered = o.index.has_value() || o.last;
  if (!numbered && !q.interactive) return std::optional<std::string>{};
  if (auto r = import_agent_sessions(q.state, q.claude_config, q.cwd); !r)
    common::log::warning("could not import earlier sessions: {}", r.error().message());
  const std::string key = normalize_cwd_key(q.cwd);
  auto offered = list_recent_sessions(q.state, key);
  if (offered.empty()) {
    if (numbered) return refuse("no earlier Claude sessions were found for this directory");
    return std::optional<std::string>{};
  }
  SessionChoice choice;
  if (numbered) {
    const std::uint64_t n = o.index.value_or(0);
    if (n >= offered.size())
      return refuse(fmt::format(
          "no session {} here: only {} earlier Claude session(s) found (0 is the newest)", n,
          offered.size()));
    choice.session_id = offered[n].entry.session_id;
  } else {
    auto picked = choose(offered);
    if (!picked) return refuse("session picker failed: " + picked.error().message());
    if (!*picked) return refuse("cancelled");
    choice = std::move(**picked);
  }
  const transcript::SessionEntryDetail* chosen = nullptr;
  for (const auto& d : offered)
    if (d.entry.session_id == choice.session_id) chosen = &d;
  if (!chosen) return refuse("the selected session disappeared");
  const SessionEntry& s = chosen->entry;

  ResumeRequest rq;
  rq.session_id = s.session_id;
  rq.session_route = s.route;
  rq.launch_route = o.launch_route;
  rq.session_tokens = chosen->tokens_since_compact;
  rq.mode = o.mode;
  if (choice.kind == SessionChoice::Kind::Checkpoint) {
    rq.mode = ResumeMode::Portable;
    rq.checkpoint = choice.checkpoint;
  } else if (choice.kind == SessionChoice::Kind::RecentHistory) {
    rq.mode = ResumeMode::Portable;
  }
  const auto model = o.model ? o.model : s.model;
  rq.budget =
      recovery_budget(model ? provider_catalog::known_context_window(*model) : std::nullopt);
  auto plan = plan_resume(rq);
  if (!plan) return refuse(plan.error().message());
  if (!o.launch_route) o.adopt_route = s.route;
  o.index.reset();
  o.last = false;
  const std::string title = s.title.value_or("untitled session");
  const std::string label = launch_plan::route_label(o.launch_route ? *o.launch_route : s.route);
  if (const auto* n = std::get_if<PlanNative>(&*plan)) {
    o.resume_session = n->session_id;
    return std::optional<std::string>(fmt::format("[dorv] resuming \"{}\" ({})", title, label));
  }
  if (const auto* f = std::get_if<PlanFork>(&*plan)) {
    o.resume_session = f->session_id;
    o.append_backend_args.push_back("--fork-session");
    return std::optional<std::string>(
        fmt::format("[dorv] resuming \"{}\" as a fork on {}", title, label));
  }
  const auto& p = std::get<PlanPortable>(*plan);
  auto parsed = transcript::read_transcript_file(s.transcript_path);
  if (!parsed) return refuse("could not read the selected transcript: " + parsed.error().message());
  auto ctx = build_recovery_context(parsed->entries, s.session_id, p.checkpoint, rq.budget);
  if (!ctx) return refuse(ctx.error().message());
  auto uuid = new_session_uuid();
  if (!uuid) return refuse(uuid.error().message());
  const std::string bytes = encode_recovery_file({ctx->context, ctx->lineage});
  const fs::path file = history_dir(q.state) / "recovery" / (*uuid + ".json");
  if (auto w = state_paths::write_file_atomic(file, bytes); !w)
    return refuse("could not write the recovery file: " + w.error().message());
  o.recovery_file = file;
  o.append_backend_args.push_back("--session-id");
  o.append_backend_args.push_back(*uuid);
  return std::optional<std::string>(
      fmt::format("[dorv] recovering \"{}\" into a new session on {} (~{} tokens of history, "
                  "truncated)",
                  title, label, picker::compact_token_count(ctx->context_tokens)));
}

}  // namespace dorv::session_history::recover
