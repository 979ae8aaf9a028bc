// The daemon's wire records against golden texts: each input line is read by its record's reader
// and the result (the text written back, or the error) must match the golden line byte for byte.
// The golden file was written by an earlier reader and writer of these records, so a change of
// either that alters what goes over the wire or into a snapshot file shows here.
//
// Format: "[section]" picks the reader; "< text" is an input; the next line is "> text" (read,
// and written back as shown) or "! message" (refused with that error). DORV_UPDATE_GOLDEN=1
// rewrites the expected lines from the current code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/checkout_claims/checkout_claims.hpp"
#include "daemon/gh_broker/wire.hpp"
#include "daemon/wire/records.hpp"
#include "strict_json/document.hpp"
#include "strict_json/writer.hpp"

namespace wire = dorv::daemon::wire;
namespace cc = dorv::daemon::checkout_claims;
namespace cp = dorv::checkout_presence;
namespace gh = dorv::gh_broker::wire;

namespace {

// The macro has to expand to a string literal, which the compiler joins with the rest. The path
// therefore does not depend on the working directory, and an update writes into the source tree.
const char* const kGolden = DORV_TEST_SOURCE_DIR "/tests/daemon/wire/golden/records.txt";

// "> text" on success, "! message" on failure.
template <class T, class W>
std::string outcome(const strict_json::Result<T>& r, W&& write) {
  // These are the prefixes the golden file itself uses, so the returned text can be compared with
  // a golden line, or stored as one, unchanged.
  if (!r) return "! " + r.error().message();
  return "> " + write(*r);
}

// Turns a write failure into ordinary text, so a record that reads well but cannot be written
// shows as a mismatch on its line instead of dereferencing an empty result.
std::string written(const common::Result<std::string>& text) {
  return text ? *text : "write failed: " + text.error().message();
}

// The broker's documents: "> text" as written back, "! message" when refused.
template <class T, class W>
std::string broker_outcome(const common::Result<T>& r, W&& write) {
  // Does the work of outcome for readers that return a common::Result.
  if (!r) return "! " + r.error().message();
  return "> " + write(*r);
}

std::string checkout_request_text(const cc::CheckoutRequest& req) {
  // std::visit needs the same return type for every alternative, hence the explicit std::string.
  // The branch is picked at compile time, and the last else takes whatever is not named above it:
  // a new kind of request would land there and be written as a release if it has the same fields,
  // so give it a branch of its own.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cc::req::Present>)
          return cp::present_request(v.checkout, v.occupant);
        else if constexpr (std::is_same_v<T, cc::req::Who>)
          return cp::who_request(v.checkout, v.exclude_session);
        else if constexpr (std::is_same_v<T, cc::req::WhoAll>)
          return dorv::claim_record::checkout_request_line(v);
        else if constexpr (std::is_same_v<T, cc::req::Claim>)
          return cp::claim_request(v.checkout, v.session_id, v.restoring);
        else
          return cp::release_request(v.checkout, v.session_id, v.force);
      },
      req);
}

using Reader = std::function<std::string(const std::string&)>;

const std::map<std::string, Reader>& readers() {
  // Built on first use and kept until the program ends. The test holds a pointer to one entry
  // while it walks the lines of a section, which is sound because the table is never changed
  // afterwards.
  static const std::map<std::string, Reader> table = {
      {"request",
       [](const std::string& in) {
         return outcome(wire::deserialize_daemon_request(in),
                        [](const auto& v) { return written(wire::request_to_json(v)); });
       }},
      {"response",
       [](const std::string& in) {
         // A golden line for a response holds both the JSON and the description, split by " | ",
         // so a change to either one fails the case.
         return outcome(wire::deserialize_daemon_response(in), [](const auto& v) {
           return written(wire::response_to_json(v)) + " | " + wire::describe_response(v);
         });
       }},
      {"worker_client",
       [](const std::string& in) {
         return outcome(wire::deserialize_worker_client(in),
                        [](const auto& v) { return written(wire::worker_client_to_json(v)); });
       }},
      {"worker_server",
       [](const std::string& in) {
         return outcome(wire::deserialize_worker_server(in),
                        [](const auto& v) { return written(wire::worker_server_to_json(v)); });
       }},
      // The snapshot files are indented; the golden line shows their line feeds as "\n".
      {"snapshot",
       [](const std::string& in) {
         return outcome(wire::session_snapshot_from_json(in), [](const auto& v) {
           std::string text = wire::session_snapshot_json(v, strict_json::Style::pretty);
           std::string line;
           // A backslash already in the text is not doubled, so the result serves for comparing
           // and cannot be turned back into the snapshot without doubt.
           for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
           return line;
         });
       }},
      {"created_session",
       [](const std::string& in) -> std::string {
         // This reader takes a parsed value, so bad syntax is caught here and a bad record in the
         // next step. Both give a "! " line.
         auto doc = strict_json::parse_document(in);
         if (!doc) return "! " + doc.error().message();
         return outcome(wire::created_session_from_value(*doc),
                        [](const auto& v) { return strict_json::quoted(v.id); });
       }},
      {"checkout_request",
       [](const std::string& in) -> std::string {
         // Every refusal gives the same text, so a golden line in this section shows that a
         // request was refused but not why.
         auto req = cc::parse_checkout_request(in);
         if (!req) return "! refused";
         return "> " + checkout_request_text(*req);
       }},
      {"who_all_reply",
       [](const std::string& in) {
         return outcome(cc::parse_who_all_reply(in), [](const auto& all) {
           // The key is a pair of paths and cannot serve as a JSON object key, so each entry
           // becomes an array of worktree, common git directory and occupant. A reply without
           // entries gives [].
           strict_json::Writer w;
           w.begin_array();
           for (const auto& [key, occupant] : all) {
             w.begin_array();
             w.value(key.worktree.native());
             w.value(key.common_git_dir.native());
             w.value(occupant);
             w.end_array();
           }
           w.end_array();
           return w.take();
         });
       }},
      {"gh_read_request",
       [](const std::string& in) {
         return broker_outcome(gh::read_read_request(in), gh::write_read_request);
       }},
      {"gh_read_reply",
       [](const std::string& in) {
         return broker_outcome(gh::read_read_reply(in), gh::write_read_reply);
       }},
      {"gh_watch_request",
       [](const std::string& in) {
         return broker_outcome(gh::read_watch_request(in), gh::write_watch_request);
       }},
      {"gh_watch_reply",
       [](const std::string& in) {
         return broker_outcome(gh::read_watch_reply(in), gh::write_watch_reply);
       }},
      {"gh_invalidate",
       [](const std::string& in) {
         // Only the tags are written, so they are all of the request that this section compares.
         return broker_outcome(gh::read_invalidate_request(in), [](const auto& v) {
           strict_json::Writer w;
           w.value(v.tags);
           return w.take();
         });
       }},
      {"gh_listener",
       [](const std::string& in) {
         return broker_outcome(gh::read_daemon_listener(in), [](const auto& v) {
           strict_json::Writer w;
           w.begin_array();
           w.value(v.dashboard_port);
           w.value(v.dashboard_token);
           w.end_array();
           return w.take();
         });
       }},
  };
  return table;
}

std::vector<std::string> golden_lines() {
  // A file that cannot be opened gives no lines, which the first assertion of the test reports
  // together with the path.
  std::ifstream in(kGolden);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(DaemonWireGolden, RecordsReadAndWriteAsTheGoldenFileSays) {
  std::vector<std::string> lines = golden_lines();
  ASSERT_FALSE(lines.empty()) << kGolden;
  // Being set is enough: an empty value or "0" turns the update on as well.
  const bool update = std::getenv("DORV_UPDATE_GOLDEN") != nullptr;
  const Reader* reader = nullptr;
  std::size_t cases = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // In an update the insert below can move the strings and leave this reference dangling.
    // Nothing reads line after that point; code added there would need a copy.
    const std::string& line = lines[i];
    if (line.starts_with("[")) {
      // Cuts off the first and last character: "[request]" has 9, so 7 are taken from index 1.
      // White space after the bracket would spoil the name, and an unknown name ends the test.
      auto it = readers().find(line.substr(1, line.size() - 2));
      ASSERT_NE(it, readers().end()) << line;
      reader = &it->second;
      continue;
    }
    // Whatever is neither a section nor an input is passed over, so notes and blank lines may
    // stand between cases, and an update keeps them.
    if (!line.starts_with("< ")) continue;
    ASSERT_NE(reader, nullptr) << "input before any section: " << line;
    const std::string got = (*reader)(line.substr(2));
    ++cases;
    // The bound is tested first because an input may be the last line of the file. An input
    // followed directly by another has no result: a plain run fails there, an update inserts one.
    const bool has_expected =
        i + 1 < lines.size() && (lines[i + 1].starts_with("> ") || lines[i + 1].starts_with("! "));
    if (update) {
      if (has_expected)
        lines[i + 1] = got;
      else
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, got);
      // Steps over the result, replaced or inserted. With the input at index 3 the result is at 4,
      // and the loop's own increment goes on to 5.
      ++i;
      continue;
    }
    // A missing result ends the test, while a mismatch is only recorded, so one run shows the
    // differing lines together.
    ASSERT_TRUE(has_expected) << "no expected line after " << line;
    EXPECT_EQ(got, lines[i + 1]) << line;
    ++i;
  }
  // Without this, a file that has lines but no inputs would pass without checking a single record.
  EXPECT_GT(cases, 0u);
  if (update) {
    // Opened only after the whole walk, so an assertion that fails above leaves the old file as it
    // was. std::getline removed the line feeds, and each line gets one back here.
    std::ofstream out(kGolden, std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
  }
}

// Text that is not UTF-8 has no JSON form: the writer says so instead of sending a document the
// peer cannot read.
TEST(DaemonWireGolden, PathsThatAreNotTextAreRefusedByTheWriter) {
  // The byte 0xff occurs nowhere in valid UTF-8. Standing next to the good path "/ok", it still
  // makes the writer refuse the whole list.
  const std::string bad = "/w/\xff";
  auto paths = wire::response_to_json(wire::response::LiveCwds{{"/ok", bad}});
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().message(), "path contains invalid UTF-8 characters");
  wire::request::Create create;
  create.spec.plan.command = {"claude"};
  create.spec.plan.cwd = bad;
  auto spec = wire::request_to_json(create);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), "path contains invalid UTF-8 characters");
  // Only the working directory is replaced, so the success that follows shows it alone caused the
  // refusal.
  create.spec.plan.cwd = "/w";
  auto fine = wire::request_to_json(create);
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_TRUE(fine->starts_with(R"({"op":"create","spec":{"plan":{"command":["claude"])")) << *fine;
}
