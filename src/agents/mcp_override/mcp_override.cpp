#include "agents/mcp_override/mcp_override.hpp"

#include <nlohmann/json.hpp>

namespace dorv::mcp_override {
namespace {

bool is_control(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return (c < 32 && c != '\t' && c != '\n') || c == 127;
}

bool any_of(std::string_view s, auto pred) {
  for (char c : s)
    if (pred(c)) return true;
  return false;
}

std::string escaped_basic(std::string_view s, bool multiline) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += multiline ? "\n" : "\\n";
        break;
      default:
        if (is_control(c)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string render(const nlohmann::ordered_json& v) {
  if (v.is_string()) return toml_string(v.get<std::string>());
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!e.is_string()) continue;
      if (!first) out += ",";
      out += toml_string(e.get<std::string>());
      first = false;
    }
    return out + "]";
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [k, e] : v.items()) {
    auto kv = toml_key_value(k, e);
    if (!kv) continue;
    if (!first) out += ",";
    out += *kv;
    first = false;
  }
  return out + "}";
}

std::string escape_gt(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '>')
      out += "\\u003E";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string toml_string(std::string_view s) {
  bool control = any_of(s, is_control);
  bool backslash = s.find('\\') != std::string_view::npos;
  bool newline = s.find('\n') != std::string_view::npos;
  bool dquote = s.find('"') != std::string_view::npos;
  bool squote = s.find('\'') != std::string_view::npos;
  bool gt = s.find('>') != std::string_view::npos;
  if (!control && !backslash && !newline && !dquote) return "\"" + std::string(s) + "\"";
  if (!control && !newline && !squote && !gt) return "'" + std::string(s) + "'";
  std::string lead = newline ? "\n" : "";
  if (!control && !backslash && s.find("\"\"\"") == std::string_view::npos) {
    std::string body(s);
    // A closing quote right before the delimiter would merge into it.
    if (!body.empty() && body.back() == '"') body.insert(body.size() - 1, "\\");
    return "\"\"\"" + lead + body + "\"\"\"";
  }
  if (!control && !gt && s.find("'''") == std::string_view::npos && !s.ends_with('\''))
    return "'''" + lead + std::string(s) + "'''";
  if (newline) return "\"\"\"" + lead + escaped_basic(s, true) + "\"\"\"";
  return "\"" + escaped_basic(s, false) + "\"";
}

std::optional<std::string> toml_key_value(std::string_view key, const nlohmann::ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string(key) + "=" + toml_string(v.get<std::string>());
}

std::optional<std::vector<std::string>> mcp_override_arg(const nlohmann::ordered_json& entry,
                                                         std::string_view field,
                                                         std::string_view server) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(std::string(field));
  if (it == entry.end()) return std::nullopt;
  if (!it->is_string() && !it->is_array() && !it->is_object()) return std::nullopt;
  return std::vector<std::string>{
      "-c", "mcp_servers." + std::string(server) + "." + std::string(field) + "=" +
                escape_gt(render(*it))};
}

}  // namespace dorv::mcp_override
