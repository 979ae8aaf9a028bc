// The strict JSON readers on outside bytes: untyped documents as the settings files are read (their
// nesting budget, and the writer the settings writers use), and the typed launch records a worker,
// a resumed launch or a session listing reads from disk. The first byte picks the reader. Each must
// return, and what it accepts must survive a round trip: written and read back, it is the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"
#include "fuzz_support.hpp"
#include "strict_json/document.hpp"

namespace lp = dorv::launch_plan;

using dorv::fuzz::broken;

namespace {

// The settings documents: strict_json's untyped reader with the settings nesting budget.
void document(std::string_view text) {
  auto doc = strict_json::parse_document(text, strict_json::Options{512});
  if (!doc) {
    if (doc.error().message().empty()) broken("an error without a text");
    return;
  }
  auto again = strict_json::parse_document(strict_json::to_text(*doc), strict_json::Options{512});
  if (!again || *again != *doc) broken("compact text does not read back the same");
  // The settings writers serialise with nlohmann's pretty printer: a document the reader took is
  // valid UTF-8 throughout, so that printer never throws, and its text reads back the same.
  std::string pretty;
  try {
    pretty = doc->dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    broken("the settings writer refused a document the reader accepted");
  }
  auto third = strict_json::parse_document(pretty, strict_json::Options{513});
  if (!third || *third != *doc) broken("pretty text does not read back the same");
}

// A typed record: read, write, read again, write again; both texts are the same.
template <class Read, class Write>
void record(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) {
    if (first.error().message().empty()) broken("an error without a text");
    return;
  }
  auto out = write(*first);
  if (!out) return;  // a text that is not UTF-8 cannot be written: a refusal, not a fault
  auto second = read(*out);
  if (!second) broken("a written record does not read back");
  auto out2 = write(*second);
  if (!out2 || *out2 != *out) broken("a record does not write the same twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      document(text);
      break;
    case 1:
      record(text, lp::worker_launch_spec_from_slice, [](const lp::WorkerLaunchSpec& s) {
        return lp::worker_launch_spec_to_json(s, lp::Layout::Compact);
      });
      break;
    case 2:
      record(text, lp::launch_plan_from_slice, [](const lp::LaunchPlan& p) {
        return lp::launch_plan_to_json(p, lp::Layout::Indented);
      });
      break;
    case 3:
      record(text, lp::launch_record_from_slice, lp::launch_record_to_json);
      break;
    default:
      record(text, lp::launch_context_record_from_slice, lp::launch_context_record_to_json);
  }
  return 0;
}
