#include "gateway/codex_bridge/usage.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace dorv::codex_bridge {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kKeptJsonLimit = 65'536;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::optional<std::uint64_t> count(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> nested_count(const Json& object, const char* outer, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(outer);
  if (it == object.end()) return std::nullopt;
  return count(*it, key);
}

}  // namespace

void UsageAccumulator::read_messages_usage(const Json& u) {
  const auto in = count(u, "input_tokens");
  const auto write = count(u, "cache_creation_input_tokens").value_or(0);
  const auto read = count(u, "cache_read_input_tokens").value_or(0);
  if (in || write != 0 || read != 0) {
    input_ = sat_add(sat_add(in.value_or(0), write), read);
    cached_ = read;
  }
  if (auto out = count(u, "output_tokens")) output_ = out;
}

void UsageAccumulator::read_openai_usage(const Json& u) {
  if (auto in = count(u, "input_tokens")) {
    input_ = in;
  } else if (auto p = count(u, "prompt_tokens")) {
    input_ = p;
  }
  if (auto c = nested_count(u, "input_tokens_details", "cached_tokens")) {
    cached_ = c;
  } else if (auto pc = nested_count(u, "prompt_tokens_details", "cached_tokens")) {
    cached_ = pc;
  }
}

void UsageAccumulator::observe(const Json& value) {
  if (!value.is_object()) return;
  const Json* usage = nullptr;
  const auto type = value.find("type");
  if (type != value.end() && *type == "message_start") {
    const auto m = value.find("message");
    if (m != value.end() && m->is_object() && m->contains("usage")) usage = &(*m)["usage"];
  } else if (value.contains("usage")) {
    usage = &value["usage"];
  }
  if (!usage || !usage->is_object()) return;
  const Json& u = *usage;
  switch (family_) {
    case UsageFamily::anthropic:
      read_messages_usage(u);
      break;
    case UsageFamily::deepseek: {
      const auto hit = count(u, "prompt_cache_hit_tokens");
      const auto miss = count(u, "prompt_cache_miss_tokens");
      if (hit && miss) {
        input_ = sat_add(*hit, *miss);
        cached_ = hit;
      } else {
        read_openai_usage(u);
      }
      if (auto out = count(u, "output_tokens")) {
        output_ = out;
      } else if (auto c = count(u, "completion_tokens")) {
        output_ = c;
      }
      break;
    }
    case UsageFamily::kimi:
    case UsageFamily::openrouter:
      if (count(u, "input_tokens") || count(u, "cache_creation_input_tokens") ||
          count(u, "cache_read_input_tokens")) {
        read_messages_usage(u);
        break;
      }
      read_messages_usage(u);
      read_openai_usage(u);
      if (auto c = count(u, "completion_tokens")) output_ = c;
      break;
  }
}

void UsageAccumulator::feed(std::string_view bytes) {
  if (mode_ == Mode::undecided) {
    const auto at = bytes.find_first_not_of("\t\n\f\r ");
    if (at != std::string_view::npos) mode_ = bytes[at] == '{' ? Mode::json : Mode::not_json;
  }
  if (mode_ == Mode::json) {
    if (kept_.size() + bytes.size() <= kKeptJsonLimit) {
      kept_.append(bytes);
    } else {
      kept_.clear();
      kept_.shrink_to_fit();
      mode_ = Mode::too_large;
    }
  }
  events_.feed(bytes, [&](const std::string& data) {
    auto v = Json::parse(data, nullptr, false);
    if (!v.is_discarded()) observe(v);
  });
}

std::optional<TurnUsage> UsageAccumulator::finish() {
  if (mode_ == Mode::json) {
    auto v = Json::parse(kept_, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    observe(v);
  }
  events_.flush([&](const std::string& data) {
    auto v = Json::parse(data, nullptr, false);
    if (!v.is_discarded()) observe(v);
  });
  const auto cached = cached_.value_or(0);
  if (!input_ || !output_ || cached > *input_) return std::nullopt;
  return TurnUsage{*input_, cached, *output_};
}

}  // namespace dorv::codex_bridge
