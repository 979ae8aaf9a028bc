/*
 * Turns the run facts of a session into the caps the role and router rules read. The result starts
 * from the strictest defaults and is loosened field by field, where the facts hold a value of the
 * expected type. Facts that did not load, or that have no usable entry for the current folder,
 * leave the defaults in place and add a notice saying why. Small readers for strings, numbers,
 * features and tasks keep malformed JSON from raising errors.
 */
#include "guards/block_bad_cmd_grind_caps/caps.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "guards/block_bad_cmd_command_tests/command_tests.hpp"

namespace dorv::block_bad_cmd_grind_caps {
using namespace block_bad_cmd_command_tests;

namespace {

// Ends each notice, and has to agree with the GrindCaps defaults, where parallel and ci are false.
constexpr std::string_view kStrictest = "applying the strictest /grind caps (sequential, no CI)";

// A missing key, a value of another type and a blank string all give none, so callers need not
// tell them apart.
std::optional<std::string> trimmed_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string t(common::ascii::trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> number_text(const nlohmann::json& v) {
  // Unsigned comes first because the library's integer test accepts unsigned values too, and
  // reading a very large one as signed would change it. Fractions give none.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<FeatureFacts> feature_of(const nlohmann::json& entry) {
  auto it = entry.find("feature");
  if (it == entry.end() || !it->is_object()) return std::nullopt;
  auto branch = trimmed_string(*it, "branch");
  // The branch is what makes a feature. Without it the whole object is ignored, even if it names a
  // pull request.
  if (!branch) return std::nullopt;
  FeatureFacts f{*branch, std::nullopt, trimmed_string(*it, "worktree")};
  if (auto pr = it->find("pr"); pr != it->end()) {
    if (auto n = number_text(*pr))
      f.pr = n;
    else if (pr->is_string())
      f.pr = number_from_reference(pr->get_ref<const std::string&>());
  }
  return f;
}

std::vector<GrindTask> tasks_of(const nlohmann::json& entry) {
  std::vector<GrindTask> out;
  auto it = entry.find("tasks");
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& t : *it) {
    if (!t.is_object()) continue;
    auto wt = t.find("worktree");
    auto files = t.find("files");
    // A task needs both a worktree string and a files array or it is dropped whole. Within the
    // array, entries that are not strings are skipped one by one, so `["a", 3]` gives just `a`.
    if (wt == t.end() || !wt->is_string() || files == t.end() || !files->is_array()) continue;
    GrindTask task{wt->get<std::string>(), {}};
    for (const auto& f : *files)
      if (f.is_string()) task.files.push_back(f.get<std::string>());
    out.push_back(std::move(task));
  }
  return out;
}

// An exact, case-sensitive comparison; a missing key or another type counts as not equal.
bool string_is(const nlohmann::json& obj, const char* key, std::string_view value) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

std::string_view feature_merge_text(FeatureMerge m) {
  switch (m) {
    case FeatureMerge::auto_merge:
      return "auto";
    case FeatureMerge::comment_only:
      return "comment only";
    case FeatureMerge::decide_later:
      // Leaves the switch for the shared return below, which also gives a text for a value outside
      // the enumerators.
      break;
  }
  return "decide later";
}

std::optional<std::string> meta_issue_of(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find("meta");
  if (it == obj.end()) return std::nullopt;
  if (auto n = number_text(*it)) return n;
  if (!it->is_string()) return std::nullopt;
  std::string_view t = common::ascii::trim(it->get_ref<const std::string&>());
  // Trimmed before and after the `#`, so `12`, `"#12"` and `" # 12 "` all give `12`. The text is
  // not checked for digits.
  if (t.starts_with("#")) t.remove_prefix(1);
  t = common::ascii::trim(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> facts_notice(const grind_facts::FactsOutcome& outcome) {
  using namespace grind_facts;
  if (std::holds_alternative<NoSessionId>(outcome))
    return fmt::format("grind run facts: no session id in the payload; {}", kStrictest);
  if (auto* n = std::get_if<NoFactsFile>(&outcome))
    return fmt::format("grind run facts: none at {}; {}", n->path.string(), kStrictest);
  if (auto* s = std::get_if<StaleFacts>(&outcome))
    return fmt::format("grind run facts: {} is older than 72h, ignored; {}", s->path.string(),
                       kStrictest);
  if (auto* u = std::get_if<UnreadableFacts>(&outcome))
    return fmt::format("grind run facts: {} is unreadable ({}); {}", u->path.string(), u->reason,
                       kStrictest);
  // Loaded facts need no notice.
  return std::nullopt;
}

GrindCaps grind_caps_from(const grind_facts::FactsOutcome& outcome, std::string_view cwd) {
  GrindCaps caps;
  const auto* loaded = std::get_if<grind_facts::LoadedFacts>(&outcome);
  if (!loaded) {
    caps.notice = facts_notice(outcome);
    return caps;
  }
  // Stands in when the outcome holds no document. It is static so the reference stays valid, and a
  // lookup in a null value finds nothing.
  static const nlohmann::json kNoFacts;
  const nlohmann::json& facts = loaded->facts ? *loaded->facts : kNoFacts;
  // Gathered from all repos before one is selected, so the list is filled even when no entry fits
  // the current folder.
  if (auto repos = facts.find("repos"); repos != facts.end() && repos->is_array())
    for (const auto& r : *repos)
      if (auto m = meta_issue_of(r)) caps.meta_issues.push_back(*m);
  auto selected = grind_facts::select_repo_facts(facts, cwd);
  if (!selected) {
    // Borrows the wording for unreadable facts, with the current folder in place of a file path.
    caps.notice =
        facts_notice(grind_facts::UnreadableFacts{std::string(cwd), selected.error().message()});
    return caps;
  }
  const nlohmann::json& e = *selected;
  caps.parallel = string_is(e, "mode", "parallel");
  // Needs a real boolean; the string `"true"` leaves local CI off.
  if (auto ci = e.find("ci"); ci != e.end() && ci->is_boolean()) caps.ci = ci->get<bool>();
  caps.plan_only = string_is(e, "phase", "plan");
  if (auto s = e.find("scripts"); s != e.end() && s->is_object()) {
    caps.lint_script = trimmed_string(*s, "lint");
    caps.test_script = trimmed_string(*s, "test");
  }
  caps.meta = meta_issue_of(e);
  caps.feature = feature_of(e);
  // Two spellings mean comment only. Another value, or none, keeps the decide-later default.
  if (string_is(e, "feature_merge", "auto"))
    caps.feature_merge = FeatureMerge::auto_merge;
  else if (string_is(e, "feature_merge", "comment") ||
           string_is(e, "feature_merge", "comment_only"))
    caps.feature_merge = FeatureMerge::comment_only;
  caps.tasks = tasks_of(e);
  return caps;
}

GrindCaps load_grind_caps(const std::optional<std::string>& session_id, std::string_view cwd) {
  return grind_caps_from(grind_facts::load_session_facts(session_id), cwd);
}

}  // namespace dorv::block_bad_cmd_grind_caps
