// Typed reading of a ~1 MiB document of session-like records against nlohmann's DOM parse of
// the same bytes. Target: the typed reader is not slower. The ratio is printed as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace sj = strict_json;

namespace {

// document() writes one array of records and keeps it as a string, and every benchmark parses that
// same string. The two read_json overloads let the strict reader fill Route and Session directly:
// the field tables name the keys, and the switches send each field's number to a member. The other
// parses build a generic JSON tree instead, once with nlohmann's parser and once with the strict
// reader. Table order, switch cases and the keys written by document() have to stay in step.
struct Route {
  std::size_t provider = 0;
  std::string model;
  std::uint16_t port = 0;
};

// Mirrors the keys document() writes, apart from unknown_extra, which has no member here.
struct Session {
  std::string id;
  std::uint32_t pid = 0;
  std::uint64_t started_ms = 0;
  std::string cwd;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> note;
  Route route;
  bool attachable = false;
  double cpu_pct = 0;
};

// document() picks from this list with i % 5, so the 5 has to follow its length; with fewer
// entries that index would run past the end.
constexpr std::string_view kProviders[] = {"claude", "codex", "deepseek", "kimi", "openrouter"};
// The position of an entry is the case number in the matching read_json: provider is 0, model 1,
// and port falls to the default. Inserting or moving an entry means renumbering the switch.
constexpr sj::Field kRouteFields[] = {{"provider"}, {"model"}, {"port"}};
constexpr sj::Field kSessionFields[] = {{"id"},
                                        {"pid"},
                                        {"started_ms"},
                                        {"cwd"},
                                        {"args"},
                                        {"env", sj::Presence::defaulted},
                                        {"note", sj::Presence::optional},
                                        {"route"},
                                        {"attachable"},
                                        {"cpu_pct"}};

sj::Status read_json(sj::Reader& r, Route& out) {
  return r.read_record({"struct Route", kRouteFields}, [&](sj::Reader& r, std::size_t f) {
    switch (f) {
      case 0: {
        auto v = r.read_variant(kProviders);
        // A lambda without a declared return type needs the same type from every return, so the
        // error is wrapped in sj::Status explicitly, as is the success below.
        if (!v) return sj::Status(std::unexpected(v.error()));
        out.provider = *v;
        return sj::Status{};
      }
      case 1:
        return r.read(out.model);
      default:
        return r.read(out.port);
    }
  });
}

sj::Status read_json(sj::Reader& r, Session& out) {
  return r.read_record({"struct Session", kSessionFields}, [&](sj::Reader& r, std::size_t f) {
    switch (f) {
      case 0:
        return r.read(out.id);
      case 1:
        return r.read(out.pid);
      case 2:
        return r.read(out.started_ms);
      case 3:
        return r.read(out.cwd);
      case 4:
        return r.read(out.args);
      case 5:
        return r.read(out.env);
      case 6:
        return r.read(out.note);
      case 7:
        // Leads to the Route overload above, which reads the nested object with its own field
        // table.
        return r.read(out.route);
      case 8:
        return r.read(out.attachable);
      default:
        return r.read(out.cpu_pct);
    }
  });
}

// The text is built on the first call and kept for the whole process. Each benchmark calls this
// before its loop, so building is not timed.
const std::string& document() {
  static const std::string text = [] {
    sj::Writer w;
    w.begin_array();
    // The size is checked before each record, so the text ends past 1,048,576 bytes by no more
    // than the last record and the closing bracket.
    for (int i = 0; w.str().size() < (1u << 20); ++i) {
      w.begin_object();
      w.field("id", "session-" + std::to_string(100000 + i * 7919));
      w.field("pid", 1000 + i);
      w.field("started_ms", std::uint64_t{1766000000000} + static_cast<std::uint64_t>(i) * 137);
      w.field("cwd", "/home/user/src/project-" + std::to_string(i % 50) + "/worktrees/feature");
      w.key("args");
      // The last argument contains quotes, a tab and backslashes, so each record has a string that
      // must be escaped on writing and unescaped on reading.
      w.value(std::vector<std::string>{"--model", "sonnet", "--resume",
                                       "\"quoted\" text\twith\\escapes"});
      w.key("env");
      w.value(std::vector<std::pair<std::string, std::string>>{
          {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "en_US.UTF-8"}});
      if (i % 3 == 0) w.field("note", "caf\xc3\xa9 \xe2\x9c\x93 note");
      w.key("route");
      w.begin_object();
      w.field("provider", kProviders[i % 5]);
      w.field("model", "model-" + std::to_string(i % 9));
      w.field("port", 40000 + i % 2000);
      w.end_object();
      w.field("attachable", i % 2 == 0);
      w.field("cpu_pct", (i % 1000) / 7.0);
      // No entry in kSessionFields matches this key, so the typed reader has to get past a nested
      // value in each record, while the tree parses store it.
      w.field("unknown_extra", nlohmann::ordered_json{{"k", {1, 2, 3}}});
      w.end_object();
    }
    w.end_array();
    return w.take();
  }();
  return text;
}

void BM_TypedRead(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto sessions = sj::parse<std::vector<Session>>(text);
    if (!sessions) state.SkipWithError(sessions.error().message().c_str());
    benchmark::DoNotOptimize(sessions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Runs the strict reader into a generic tree. Set beside the typed run it shows what filling
// structs changes, and beside nlohmann's parse what the reader itself changes.
void BM_UntypedStrictParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    sj::Reader r(text);
    nlohmann::ordered_json doc;
    auto s = r.read(doc);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Both parses of the same bytes in each iteration; the counter is DOM time over typed time
// (above 1 means the typed reader is faster).
void BM_Ratio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& text = document();
  // Both sums run over all iterations, so the counter is a ratio of totals, not a mean of ratios:
  // 30 ms of DOM time against 20 ms of typed time gives 1.5.
  Clock::duration typed{}, dom{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sessions = sj::parse<std::vector<Session>>(text);
    // Ends the typed interval and starts the DOM one. Both results live until the end of the
    // iteration, so freeing them falls in neither interval.
    auto t1 = Clock::now();
    auto doc = nlohmann::json::parse(text);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(sessions);
    benchmark::DoNotOptimize(doc);
    typed += t1 - t0;
    dom += t2 - t1;
  }
  // Converting to double seconds first keeps the fraction, which dividing two integer durations
  // would cut off.
  state.counters["dom_over_typed"] =
      std::chrono::duration<double>(dom).count() / std::chrono::duration<double>(typed).count();
  state.counters["document_bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UntypedStrictParse)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
