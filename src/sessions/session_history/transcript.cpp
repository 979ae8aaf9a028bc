#include "sessions/session_history/transcript.hpp"

#include <algorithm>
#include <fstream>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "sessions/session_history/transcript_text.hpp"
#include "sessions/transcript.hpp"

namespace dorv::session_history::transcript {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> text_at(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag_at(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string_view trimmed(std::string_view s) {
  return common::utf8::trim_white_space(s);
}

void parse_line(std::string_view line, Parsed& out) {
  line = trimmed(line);
  if (line.empty()) return;
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded()) {
    ++out.skipped;
    return;
  }
  if (auto e = parse_transcript_entry(value)) {
    out.entries.push_back(std::move(*e));
  } else {
    ++out.skipped;
  }
}

bool all_tool_results(const json& content) {
  if (!content.is_array()) return false;
  return std::all_of(content.begin(), content.end(), [](const json& b) {
    if (!b.is_object()) return false;
    auto t = b.find("type");
    return t != b.end() && t->is_string() && t->get_ref<const std::string&>() == "tool_result";
  });
}

}  // namespace

std::optional<TranscriptEntry> parse_transcript_entry(const json& v) {
  if (!v.is_object()) return std::nullopt;
  TranscriptEntry e;
  e.entry_type = text_at(v, "type").value_or("");
  e.uuid = text_at(v, "uuid");
  e.parent_uuid = text_at(v, "parentUuid");
  e.subtype = text_at(v, "subtype");
  e.timestamp = text_at(v, "timestamp");
  e.cwd = text_at(v, "cwd");
  e.session_id = text_at(v, "sessionId");
  e.summary = text_at(v, "summary");
  e.leaf_uuid = text_at(v, "leafUuid");
  if (auto m = v.find("message"); m != v.end() && m->is_object()) {
    e.model = text_at(*m, "model");
    if (auto c = m->find("content"); c != m->end()) e.content = std::make_shared<const json>(*c);
  }
  e.is_compact_summary = flag_at(v, "isCompactSummary");
  e.is_sidechain = flag_at(v, "isSidechain");
  e.is_meta = flag_at(v, "isMeta");
  return e;
}

Parsed parse_transcript_lines(std::string_view text) {
  Parsed out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parse_line(line, out);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

common::Result<Parsed> read_transcript_file(const fs::path& path, Caps caps) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return common::fail(fmt::format("{}: {}", path.string(), ec.message()));
  if (size > caps.max_file_bytes)
    return common::fail(fmt::format("{}: transcript of {} bytes is over the {}-byte limit",
                                    path.string(), size, caps.max_file_bytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail(fmt::format("{}: cannot be opened", path.string()));
  Parsed out;
  std::string pending;
  bool over = false;
  std::uint64_t line_no = 0;
  // One line is held at a time; a line past the cap is dropped as it streams by and counted.
  auto finish_line = [&]() -> common::Result<void> {
    ++line_no;
    if (over) {
      ++out.skipped;
    } else {
      if (!common::utf8::valid(pending))
        return common::fail(fmt::format("{}: line {} is not valid UTF-8", path.string(), line_no));
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      parse_line(pending, out);
    }
    pending.clear();
    over = false;
    return {};
  };
  std::vector<char> buf(64 * 1024);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    std::string_view chunk(buf.data(), static_cast<std::size_t>(in.gcount()));
    for (;;) {
      const auto nl = chunk.find('\n');
      const auto piece = chunk.substr(0, nl);
      if (!over && pending.size() + piece.size() > caps.max_line_bytes) {
        over = true;
        pending.clear();
      }
      if (!over) pending.append(piece);
      if (nl == std::string_view::npos) break;
      if (auto r = finish_line(); !r) return std::unexpected(r.error());
      chunk.remove_prefix(nl + 1);
    }
  }
  if (in.bad()) return common::fail(fmt::format("{}: read failed", path.string()));
  if (!pending.empty() || over)
    if (auto r = finish_line(); !r) return std::unexpected(r.error());
  return out;
}

std::unordered_map<std::string_view, const TranscriptEntry*> index_entries_by_uuid(
    const std::vector<TranscriptEntry>& entries) {
  std::unordered_map<std::string_view, const TranscriptEntry*> map;
  for (const auto& e : entries)
    if (e.uuid) map[*e.uuid] = &e;
  return map;
}

Chain main_chain(const std::vector<TranscriptEntry>& entries) {
  const TranscriptEntry* leaf = nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if ((it->entry_type == "user" || it->entry_type == "assistant") && !it->is_sidechain &&
        it->uuid) {
      leaf = &*it;
      break;
    }
  Chain chain;
  if (!leaf) return chain;
  const auto map = index_entries_by_uuid(entries);
  std::unordered_set<std::string_view> seen;
  for (const TranscriptEntry* cur = leaf; cur != nullptr;) {
    if (!seen.insert(*cur->uuid).second) break;
    chain.push_back(cur);
    if (!cur->parent_uuid) break;
    auto p = map.find(*cur->parent_uuid);
    if (p == map.end()) break;
    cur = p->second;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::optional<std::string> latest_chain_model(const std::vector<TranscriptEntry>& entries) {
  const auto chain = main_chain(entries);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if ((*it)->model) return (*it)->model;
  return std::nullopt;
}

std::optional<std::string> summary_title(const std::vector<TranscriptEntry>& entries) {
  std::unordered_set<std::string_view> on_chain;
  for (const auto* e : main_chain(entries))
    if (e->uuid) on_chain.insert(*e->uuid);
  if (!on_chain.empty())
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->entry_type == "summary" && it->leaf_uuid && on_chain.count(*it->leaf_uuid))
        return it->summary;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->entry_type == "summary") return it->summary;
  return std::nullopt;
}

std::optional<std::string> first_user_prompt(const Chain& chain) {
  for (const auto* e : chain) {
    if (e->entry_type != "user" || e->is_meta || e->is_compact_summary) continue;
    const std::string text = content_text(content_of(*e));
    const auto t = trimmed(text);
    if (t.empty() || t.front() == '<') continue;
    return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> first_prompt_title(const std::vector<TranscriptEntry>& entries,
                                              std::size_t max_chars) {
  auto prompt = first_user_prompt(main_chain(entries));
  if (!prompt) return std::nullopt;
  return shorten_title(*prompt, max_chars);
}

std::string shorten_title(std::string_view text, std::size_t max_chars) {
  const std::string cleaned = dorv::transcript::clean_text(text);
  std::string joined;
  std::size_t i = 0;
  while (i < cleaned.size()) {
    while (i < cleaned.size() && cleaned[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < cleaned.size() && cleaned[i] != ' ') ++i;
    if (i > start) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(cleaned, start, i - start);
    }
  }
  std::size_t chars = 0;
  for (std::size_t at = 0; at < joined.size(); at += common::utf8::sequence_length(joined, at))
    ++chars;
  if (chars <= max_chars) return joined;
  if (max_chars == 0) return "…";
  return std::string(common::utf8::first_chars(joined, max_chars - 1)) + "…";
}

const json& content_of(const TranscriptEntry& entry) {
  static const json kNone;
  return entry.content ? *entry.content : kNone;
}

std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& block : content)
    if (auto t = content_block_text(block)) {
      if (!first) out.push_back('\n');
      out += *t;
      first = false;
    }
  return out;
}

std::vector<CompactCheckpoint> compact_checkpoints(const Chain& chain) {
  std::vector<CompactCheckpoint> out;
  for (std::size_t i = 0; i < chain.size(); ++i)
    if (chain[i]->is_compact_summary)
      out.push_back(
          {chain[i]->uuid.value_or(""), content_text(content_of(*chain[i])), chain[i]->timestamp, i});
  return out;
}

std::uint64_t estimate_tokens(std::string_view text) {
  return (text.size() + 2) / 3;
}

std::uint64_t tokens_since_last_compact(const std::vector<TranscriptEntry>& entries) {
  const auto chain = main_chain(entries);
  const auto cps = compact_checkpoints(chain);
  const std::size_t start = cps.empty() ? 0 : cps.back().chain_index;
  std::uint64_t sum = 0;
  for (std::size_t i = start; i < chain.size(); ++i)
    sum += estimate_tokens(content_text(content_of(*chain[i])));
  return sum;
}

std::optional<std::string> render_entry_line(const TranscriptEntry& e) {
  const std::string text = content_text(content_of(e));
  const auto t = trimmed(text);
  if (t.empty()) return std::nullopt;
  std::string_view label = "Assistant";
  if (e.entry_type == "user") {
    if (e.is_meta || e.is_compact_summary || all_tool_results(content_of(e))) return std::nullopt;
    label = "User";
  }
  return fmt::format("{}: {}", label, t);
}

std::optional<std::string> last_timestamp(const std::vector<TranscriptEntry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->timestamp) return it->timestamp;
  return std::nullopt;
}

Route route_for_model(const std::optional<std::string>& model) {
  if (!model) return launch_plan::RouteClaude{};
  const std::string m = common::ascii::lower(*model);
  if (m.find("deepseek") != std::string::npos) return launch_plan::RouteViaClaude{"DeepSeek"};
  if (m.find("gpt") != std::string::npos || m.find("codex") != std::string::npos ||
      m.starts_with("dorv-claude-"))
    return launch_plan::RouteViaClaude{"Codex"};
  if (m.find("kimi") != std::string::npos || m.find("moonshot") != std::string::npos)
    return launch_plan::RouteViaClaude{"Kimi"};
  return launch_plan::RouteClaude{};
}

std::optional<SessionEntry> summarize_transcript_for_cwd(const fs::path& path,
                                                         std::string_view key) {
  // A file name of raw bytes cannot be kept in the history's text.
  if (!common::utf8::valid(path.string())) return std::nullopt;
  auto parsed = read_transcript_file(path);
  if (!parsed) return std::nullopt;
  const auto& entries = parsed->entries;
  const TranscriptEntry* last_cwd = nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->cwd) {
      last_cwd = &*it;
      break;
    }
  if (!last_cwd || normalize_cwd_key(*last_cwd->cwd) != key) return std::nullopt;
  SessionEntry s;
  for (const auto& e : entries)
    if (e.session_id) {
      s.session_id = *e.session_id;
      break;
    }
  if (s.session_id.empty()) {
    if (!path.has_filename()) return std::nullopt;
    s.session_id = common::utf8::lossy(path.stem().string());
  }
  s.transcript_path = path.string();
  s.model = latest_chain_model(entries);
  s.route = route_for_model(s.model);
  s.route_inferred = true;
  s.title = summary_title(entries);
  if (!s.title) s.title = first_prompt_title(entries, 80);
  s.last_activity = last_timestamp(entries);
  s.compact_checkpoints = compact_checkpoints(main_chain(entries)).size();
  return s;
}

std::optional<SessionEntryDetail> load_session_detail(const SessionEntry& entry) {
  if (std::holds_alternative<launch_plan::RouteAntigravity>(entry.route))
    return SessionEntryDetail{entry, {}, 0};
  auto parsed = read_transcript_file(entry.transcript_path);
  if (!parsed) return std::nullopt;
  return SessionEntryDetail{entry, compact_checkpoints(main_chain(parsed->entries)),
                            tokens_since_last_compact(parsed->entries)};
}

}  // namespace dorv::session_history::transcript
