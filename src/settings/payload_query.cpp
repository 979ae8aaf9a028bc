#include "settings/payload_query.hpp"
#include "common/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "strict_json/document.hpp"

namespace dorv::payload_query {

namespace {

bool is_integer(const Json& v) {
  return v.is_number_integer();
}

bool matches(const Json& element, const PathSegment::Select& s) {
  if (!element.is_object()) return false;
  auto it = element.find(s.field);
  return it != element.end() && s.value && json_equal(*it, *s.value);
}

std::optional<std::size_t> index_of(std::string_view key, std::size_t length) {
  auto r = array_index(key, length);
  if (!r) return std::nullopt;
  return *r;
}

common::Result<std::uint64_t> set_at(Json& node, const std::vector<PathSegment>& segs,
                                     std::size_t i, const Json& value) {
  const bool last = i + 1 == segs.size();
  if (const auto* k = std::get_if<PathSegment::Key>(&segs[i].v)) {
    if (node.is_object()) {
      if (last) {
        strict_json::set_member(node, k->text, value);
        return 1;
      }
      auto it = node.find(k->text);
      if (it == node.end()) {
        strict_json::set_member(node, k->text, Json::object());
        it = node.find(k->text);
      } else if (it->is_null()) {
        *it = Json::object();
      }
      return set_at(*it, segs, i + 1, value);
    }
    if (node.is_array()) {
      auto idx = array_index(k->text, node.size());
      if (!idx) return std::unexpected(idx.error());
      if (last) {
        node[*idx] = value;
        return 1;
      }
      return set_at(node[*idx], segs, i + 1, value);
    }
    return common::fail(fmt::format("`{}` has no containing object", k->text));
  }
  const auto& s = std::get<PathSegment::Select>(segs[i].v);
  if (!node.is_array()) return 0;
  if (last)
    return common::fail(
        std::string("a selector must be followed by the field to set, e.g. #(name==\"x\").type"));
  std::uint64_t n = 0;
  for (auto& e : node) {
    if (!matches(e, s)) continue;
    auto r = set_at(e, segs, i + 1, value);
    if (!r) return r;
    n += *r;
    if (!s.all) break;
  }
  return n;
}

std::uint64_t remove_at(Json& node, const std::vector<PathSegment>& segs, std::size_t i) {
  const bool last = i + 1 == segs.size();
  if (const auto* k = std::get_if<PathSegment::Key>(&segs[i].v)) {
    if (node.is_object()) {
      if (last) return strict_json::remove_member(node, k->text) ? 1 : 0;
      auto it = node.find(k->text);
      return it == node.end() ? 0 : remove_at(*it, segs, i + 1);
    }
    if (node.is_array()) {
      auto idx = index_of(k->text, node.size());
      if (!idx) return 0;
      if (last) {
        node.erase(node.begin() + static_cast<std::ptrdiff_t>(*idx));
        return 1;
      }
      return remove_at(node[*idx], segs, i + 1);
    }
    return 0;
  }
  const auto& s = std::get<PathSegment::Select>(segs[i].v);
  if (!node.is_array()) return 0;
  std::uint64_t n = 0;
  for (std::size_t j = node.size(); j-- > 0;) {
    if (!matches(node[j], s)) continue;
    if (last) {
      node.erase(node.begin() + static_cast<std::ptrdiff_t>(j));
      ++n;
    } else {
      n += remove_at(node[j], segs, i + 1);
    }
    if (!s.all) break;
  }
  return n;
}

}  // namespace

common::Result<std::size_t> array_index(std::string_view key, std::size_t length) {
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + d;
  }
  if (!ok) return common::fail(fmt::format("`{}` is not an array index", key));
  if (v >= length)
    return common::fail(fmt::format("array index {} is past the end ({} items)", v, length));
  return static_cast<std::size_t>(v);
}

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (is_integer(a) != is_integer(b)) return false;
    if (!is_integer(a)) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

common::Result<PathSegment> parse_segment(std::string_view seg, std::string_view path) {
  if (seg.empty() || seg.front() != '#') return PathSegment{PathSegment::Key{std::string(seg)}};
  auto fail = [&](std::string_view what) {
    return common::fail(fmt::format("`{}`: `{}` {}", path, seg, what));
  };
  if (seg.substr(0, 2) != "#(") return fail("is not a selector; write `#(field==\"value\")`");
  bool all = false;
  std::size_t close;
  if (seg.size() >= 2 && seg.substr(seg.size() - 2) == ")#") {
    all = true;
    close = seg.size() - 2;
  } else if (seg.back() == ')') {
    close = seg.size() - 1;
  } else {
    return fail("is missing its closing `)`");
  }
  if (close < 2) return fail("is missing its opening `#(`");
  const std::string_view inner = seg.substr(2, close - 2);
  const auto eq = inner.find("==");
  if (eq == std::string_view::npos)
    return fail("must compare one field with `==`, e.g. #(name==\"x\")");
  const std::string_view field = common::ascii::trim(inner.substr(0, eq));
  const std::string_view value = common::ascii::trim(inner.substr(eq + 2));
  if (field.empty() || field.find_first_of("() #=") != std::string_view::npos)
    return fail("has an invalid field name");
  if (value.empty()) return fail("compares against nothing");
  Json literal = Json::parse(value, nullptr, false);
  if (literal.is_discarded())
    return common::fail(
        fmt::format("`{}`: `{}` value `{}` is not a JSON literal", path, seg, value));
  return PathSegment{PathSegment::Select{std::string(field), std::move(literal), all}};
}

const Json* get(const Json& root, const std::vector<PathSegment>& segments) {
  std::vector<const Json*> cur{&root};
  for (const auto& seg : segments) {
    std::vector<const Json*> next;
    for (const Json* v : cur) {
      if (const auto* k = std::get_if<PathSegment::Key>(&seg.v)) {
        if (v->is_object()) {
          auto it = v->find(k->text);
          if (it != v->end()) next.push_back(&*it);
        } else if (v->is_array()) {
          if (auto idx = index_of(k->text, v->size())) next.push_back(&(*v)[*idx]);
        }
      } else if (v->is_array()) {
        const auto& s = std::get<PathSegment::Select>(seg.v);
        for (const auto& e : *v) {
          if (!matches(e, s)) continue;
          next.push_back(&e);
          if (!s.all) break;
        }
      }
    }
    if (next.empty()) return nullptr;
    cur = std::move(next);
  }
  return cur.front();
}

common::Result<std::uint64_t> set(Json& root, const std::vector<PathSegment>& segments,
                                  const Json& value) {
  if (segments.empty()) return 0;
  return set_at(root, segments, 0, value);
}

std::uint64_t remove(Json& root, const std::vector<PathSegment>& segments) {
  if (segments.empty()) return 0;
  return remove_at(root, segments, 0);
}

}  // namespace dorv::payload_query
