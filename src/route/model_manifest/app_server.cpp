// The Codex CLI's own model list: `codex app-server` spoken to in line-delimited JSON-RPC, paged
// through `model/list`, bounded by one deadline, a line size, a page count and a byte total.
#include <chrono>
#include <set>
#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include "ravelproc/native_process.hpp"
#include "route/model_manifest/current.hpp"
#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"

namespace dorv::model_manifest {
namespace {

constexpr auto kDeadline = std::chrono::seconds(3);
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr std::size_t kMaxLine = 131072;
constexpr std::size_t kMaxTotal = 524288;
constexpr int kMaxPages = 8;
constexpr std::size_t kMaxCursor = 1024;

constexpr std::string_view kOpening =
    "{\"method\":\"initialize\",\"id\":0,\"params\":{\"clientInfo\":{\"name\":\"dorv\",\"title\":"
    "\"dorv\",\"version\":\"1\"}}}\n"
    "{\"method\":\"initialized\",\"params\":{}}\n"
    "{\"method\":\"model/list\",\"id\":1,\"params\":{\"limit\":100,\"includeHidden\":true}}\n";

struct RawPage {
  nlohmann::ordered_json data;
  std::optional<std::string> next_cursor;
};

// The page's models are kept as given for the filter; they must be a list.
strict_json::Status read_models(strict_json::Reader& r, nlohmann::ordered_json& out) {
  if (r.peek() != strict_json::Kind::array)
    return std::unexpected(r.invalid_type_error("a sequence"));
  return r.read(out);
}

constexpr auto page_fields = [](auto& v, auto& o) {
  v.custom("data", o.data, strict_json::required, read_models, strict_json::not_written);
  v("nextCursor", o.next_cursor, strict_json::optional);
};
constexpr strict_json::Fields kPage{"struct ModelList", page_fields};

strict_json::Status read_json(strict_json::Reader& r, RawPage& out) {
  out = {};
  return kPage.read(r, out);
}

}  // namespace

std::vector<std::string> low_effort_model_ids(const nlohmann::ordered_json& data) {
  std::vector<std::string> out;
  if (!data.is_array()) return out;
  for (const auto& m : data) {
    if (!m.is_object()) continue;
    if (auto h = m.find("hidden"); h != m.end() && !(h->is_boolean() && !h->get<bool>())) continue;
    auto efforts = m.find("supportedReasoningEfforts");
    if (efforts == m.end() || !efforts->is_array() || efforts->empty()) continue;
    bool low = false;
    for (const auto& e : *efforts) {
      if (!e.is_object()) continue;
      auto re = e.find("reasoningEffort");
      if (re != e.end() && re->is_string() && re->get<std::string>() == "low") {
        low = true;
        break;
      }
    }
    if (!low) continue;
    auto id = m.find("id");
    if (id != m.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

common::Result<ModelListPage> decode_model_list_page(const nlohmann::ordered_json& v) {
  auto page = strict_json::from_document<RawPage>(v);
  if (!page) return common::fail(page.error().message());
  return ModelListPage{low_effort_model_ids(page->data), std::move(page->next_cursor)};
}

common::Result<std::vector<std::string>> list_codex_models() {
  ravelproc::ProcessConfig config;
  config.command = ravelproc::ProcessCommand::args({"codex", "app-server"});
  config.capture = true;
  config.stderr_apart = true;
  config.stdin_mode = ravelproc::StdinMode::Piped;
  ravelproc::NativeProcess child(std::move(config));
  if (auto s = child.start(); !s) return common::fail(s.error().message());
  struct Killer {
    ravelproc::NativeProcess& c;
    ~Killer() { (void)c.kill(); }
  } killer{child};

  if (auto w = child.write_stdin(kOpening); !w) return common::fail(w.error().message());
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::size_t total = 0;
  for (int page = 1;; ++page) {
    nlohmann::ordered_json result;
    std::size_t line_len = 0;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline)
        return common::fail("Codex model/list timed out");
      auto got = child.read_line_timeout(ravelproc::StreamKind::Stdout, kPoll);
      if (got.kind == ravelproc::ReadOutcome::Kind::Timeout) continue;
      if (got.kind == ravelproc::ReadOutcome::Kind::Closed)
        return common::fail("Codex app-server closed before model/list");
      if (got.line.size() > kMaxLine) return common::fail("Codex model/list response is too large");
      auto doc = strict_json::parse_document(got.line);
      if (!doc || !doc->is_object()) continue;
      auto id = doc->find("id");
      if (id == doc->end() || !id->is_number_integer() || id->get<std::int64_t>() != page ||
          (id->is_number_integer() && !id->is_number_unsigned() && id->get<std::int64_t>() < 0))
        continue;
      if (auto r = doc->find("result"); r != doc->end()) {
        result = *r;
        line_len = got.line.size();
        break;
      }
      auto e = doc->find("error");
      return common::fail("Codex model/list failed: " +
                          strict_json::to_text(e == doc->end() ? nlohmann::ordered_json() : *e));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return common::fail("Codex model list timed out");
    total = total + line_len < total ? SIZE_MAX : total + line_len;
    if (total > kMaxTotal) return common::fail("Codex model list pages are too large");
    auto decoded = decode_model_list_page(result);
    if (!decoded) return std::unexpected(decoded.error());
    ids.insert(ids.end(), decoded->ids.begin(), decoded->ids.end());
    if (!decoded->next_cursor) return ids;
    const std::string& cursor = *decoded->next_cursor;
    if (cursor.empty() || cursor.size() > kMaxCursor || !seen.insert(cursor).second)
      return common::fail("Codex model list returned an invalid cursor");
    if (page >= kMaxPages) return common::fail("Codex model list exceeded the page limit");
    nlohmann::ordered_json next = {
        {"method", "model/list"},
        {"id", page + 1},
        {"params", {{"limit", 100}, {"includeHidden", true}, {"cursor", cursor}}}};
    if (auto w = child.write_stdin(strict_json::to_text(next) + "\n"); !w)
      return common::fail(w.error().message());
  }
}

}  // namespace dorv::model_manifest
