#include "workflow/grind_reconcile.hpp"

#include <nlohmann/json.hpp>

namespace dorv::grind_reconcile {
std::set<std::uint64_t> issue_numbers(const std::vector<nlohmann::json>& items) {
  std::set<std::uint64_t> out;
  for (const auto& v : items) {
    if (!v.is_object()) continue;
    auto it = v.find("number");
    if (it == v.end() || !it->is_number_integer()) continue;
    if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)
      out.insert(it->get<std::uint64_t>());
  }
  return out;
}

std::set<std::uint64_t> flagged_numbers(const std::vector<std::pair<std::uint64_t, bool>>& e) {
  std::set<std::uint64_t> out;
  for (auto [n, flag] : e)
    if (flag) out.insert(n);
  return out;
}

std::vector<CommentRecord> comment_records(
    const std::vector<nlohmann::json>& comments,
    std::optional<std::int64_t> (*parse_time)(std::string_view)) {
  std::vector<CommentRecord> out;
  for (const auto& c : comments) {
    CommentRecord r;
    if (c.is_object()) {
      if (auto b = c.find("body"); b != c.end() && b->is_string()) r.body = b->get<std::string>();
      if (auto t = c.find("createdAt"); t != c.end() && t->is_string() && parse_time)
        r.created_at_ms = parse_time(t->get<std::string>());
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> parent_query_aliases(const std::vector<std::uint64_t>& numbers) {
  std::vector<std::string> out;
  for (auto n : numbers) {
    auto s = std::to_string(n);
    out.push_back("i" + s + ":issue(number:" + s + "){parent{number state}}");
  }
  return out;
}

std::vector<std::string> issue_refs(const std::set<std::uint64_t>& numbers) {
  std::vector<std::string> out;
  for (auto n : numbers) out.push_back("#" + std::to_string(n));
  return out;
}
}  // namespace dorv::grind_reconcile
