/*
 * Gives launch enum values their wire spellings from the tables in enums.hpp and holds a few rules
 * over the launch records. The functions share no mutable state, so their order of calls does not
 * matter. One decides whether a variable name falls under a scrub key, one copies a worker spec
 * without its environment values, and the default redaction policy takes its patterns from the
 * list function beside it.
 */
#include "core/launch_plan/enums.hpp"

#include "common/ascii.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::launch_plan {

std::string_view scrub_mode_name(ScrubMode mode) {
  return enum_name(mode);
}
std::string_view conversation_route_name(ConversationRoute route) {
  return enum_name(route);
}
std::string_view launch_route_name(LaunchContextRoute route) {
  return enum_name(route);
}
std::string_view context_source_name(Source source) {
  return enum_name(source);
}
std::string_view effort_level_name(EffortLevel level) {
  return enum_name(level);
}
std::string_view model_source_name(ModelSelectionSource source) {
  return enum_name(source);
}
std::string_view setting_source_name(SettingSource source) {
  return enum_name(source);
}

std::string_view harness_backend_name(HarnessKind harness) {
  // Indexed by the enumerator's value, so the words must stay in HarnessKind order: DeepSeek is 2
  // and gives "dsh", not the wire spelling "DeepSeek".
  static constexpr std::string_view kNames[] = {"claude", "codex", "dsh", "opencode", "agy"};
  return kNames[static_cast<std::size_t>(harness)];
}

bool scrub_key_matches(std::string_view key, ScrubMode mode, std::string_view name) {
  switch (mode) {
    case ScrubMode::AnyCase:
      return common::ascii::iequals(key, name);
    case ScrubMode::OsSemantics:
      // Environment names are case-sensitive on this platform.
      return key == name;
    case ScrubMode::Prefix:
      // The key "AWS_" matches "aws_region", whose first 4 characters agree once case is ignored;
      // the name "AWS" is too short.
      return name.size() >= key.size() && common::ascii::iequals(key, name.substr(0, key.size()));
  }
  return false;
}

std::vector<std::string> redaction_pattern_names() {
  return {"openrouter", "anthropic", "openai", "github", "aws",  "slack",
          "google",     "stripe",    "jwt",    "pem",    "vault"};
}

WorkerLaunchSpec without_environment_values(const WorkerLaunchSpec& spec) {
  WorkerLaunchSpec kept = spec;
  // The braced list of pointers compiles only while the three lists have one type. Names and their
  // order stay; the caller's spec is untouched.
  for (auto* env : {&kept.client_env, &kept.login_env, &kept.plan.soul_env}) {
    for (auto& pair : *env) pair.second.clear();
  }
  return kept;
}

Policy default_redaction_policy() {
  return Policy{false, std::string(kDefaultRedactionReason), redaction_pattern_names()};
}

}  // namespace dorv::launch_plan
