#include "guards/block_bad_cmd_verify_ratio/ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "core/file_lock.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_verify_ratio {

namespace fs = std::filesystem;
namespace sf = block_bad_cmd_state_files;

namespace {

constexpr std::string_view kVersion = "dorv-verify-ratio-v1";

constexpr strict_json::Field kTotalFields[] = {{"calls"}, {"ms"}};
constexpr strict_json::Record kTotalRecord{"struct Total", kTotalFields};

struct RawPending {
  std::string id;
  std::string kind;
  std::uint64_t start_ms = 0;
};
constexpr strict_json::Field kPendingFields[] = {{"id"}, {"kind"}, {"start_ms"}};
constexpr strict_json::Record kPendingRecord{"struct Pending", kPendingFields};

struct RawLedger {
  std::string window;
  std::uint32_t quiet = 0;
  std::map<std::string, Total> totals;
  std::vector<RawPending> pending;
  bool noted = false;
  bool escalated = false;
  std::vector<std::string> edit_pkgs;
  bool last_verify = false;
  std::uint32_t wide_single = 0;
  std::vector<std::string> seen;
};
using strict_json::Presence;
constexpr strict_json::Field kLedgerFields[] = {{"window"},
                                                {"quiet"},
                                                {"totals", Presence::defaulted},
                                                {"pending", Presence::defaulted},
                                                {"noted", Presence::defaulted},
                                                {"escalated", Presence::defaulted},
                                                {"edit_pkgs", Presence::defaulted},
                                                {"last_verify", Presence::defaulted},
                                                {"wide_single", Presence::defaulted},
                                                {"seen", Presence::defaulted}};
constexpr strict_json::Record kLedgerRecord{"struct Ledger", kLedgerFields};

}  // namespace

strict_json::Status read_json(strict_json::Reader& r, Total& t) {
  return r.read_record(kTotalRecord, [&](strict_json::Reader& r, std::size_t f) {
    return f == 0 ? r.read(t.calls) : r.read(t.ms);
  });
}
void write_json(strict_json::Writer& w, const Total& t) {
  w.begin_object();
  w.field("calls", t.calls);
  w.field("ms", t.ms);
  w.end_object();
}
namespace {
strict_json::Status read_json(strict_json::Reader& r, RawPending& p) {
  return r.read_record(kPendingRecord, [&](strict_json::Reader& r, std::size_t f) {
    return f == 0 ? r.read(p.id) : f == 1 ? r.read(p.kind) : r.read(p.start_ms);
  });
}
strict_json::Status read_json(strict_json::Reader& r, RawLedger& l) {
  return r.read_record(kLedgerRecord, [&](strict_json::Reader& r, std::size_t f) {
    switch (f) {
      case 0:
        return r.read(l.window);
      case 1:
        return r.read(l.quiet);
      case 2:
        return r.read(l.totals);
      case 3:
        return r.read(l.pending);
      case 4:
        return r.read(l.noted);
      case 5:
        return r.read(l.escalated);
      case 6:
        return r.read(l.edit_pkgs);
      case 7:
        return r.read(l.last_verify);
      case 8:
        return r.read(l.wide_single);
      default:
        return r.read(l.seen);
    }
  });
}
}  // namespace

std::string_view kind_name(VerifyKind k) {
  return kKindNames[static_cast<std::size_t>(k)];
}

std::optional<VerifyKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<VerifyKind>(i);
  return std::nullopt;
}

std::string encode_ledger(const Ledger& l) {
  strict_json::Writer w;
  w.begin_object();
  w.field("window", l.window);
  w.field("quiet", l.quiet);
  w.key("totals");
  w.begin_object();
  for (std::size_t i = 0; i < l.totals.size(); ++i)
    if (l.totals[i]) w.field(kKindNames[i], *l.totals[i]);
  w.end_object();
  w.key("pending");
  w.begin_array();
  for (const auto& p : l.pending) {
    w.begin_object();
    w.field("id", p.id);
    w.field("kind", kind_name(p.kind));
    w.field("start_ms", p.start_ms);
    w.end_object();
  }
  w.end_array();
  w.field("noted", l.noted);
  w.field("escalated", l.escalated);
  w.field("edit_pkgs", l.edit_pkgs);
  w.field("last_verify", l.last_verify);
  w.field("wide_single", l.wide_single);
  w.field("seen", l.seen);
  w.end_object();
  return w.take();
}

std::optional<Ledger> decode_ledger(std::string_view text) {
  auto raw = strict_json::parse<RawLedger>(text);
  if (!raw) return std::nullopt;
  Ledger l;
  l.window = std::move(raw->window);
  l.quiet = raw->quiet;
  for (auto& [name, total] : raw->totals) {
    auto k = kind_from_name(name);
    if (!k) return std::nullopt;
    l.totals[static_cast<std::size_t>(*k)] = total;
  }
  for (auto& p : raw->pending) {
    auto k = kind_from_name(p.kind);
    if (!k) return std::nullopt;
    l.pending.push_back(Pending{std::move(p.id), *k, p.start_ms});
  }
  l.noted = raw->noted;
  l.escalated = raw->escalated;
  l.edit_pkgs = std::move(raw->edit_pkgs);
  l.last_verify = raw->last_verify;
  l.wide_single = raw->wide_single;
  l.seen = std::move(raw->seen);
  return l;
}

fs::path ledger_path(const fs::path& state_dir, std::string_view session_id) {
  return sf::session_state_path(state_dir, "verify-ratio", kVersion, session_id);
}

fs::path lock_path(const fs::path& ledger) {
  fs::path name = ledger.filename();
  name.replace_extension("lock");
  return ledger.parent_path().parent_path() / "verify-ratio-locks" / name;
}

LedgerLock::~LedgerLock() {
  if (fd_ < 0) return;
  file_lock::unlock(fd_);
  ::close(fd_);
}

std::optional<LedgerLock> lock_ledger(const fs::path& ledger, std::chrono::milliseconds wait) {
  const fs::path lock = lock_path(ledger);
  std::error_code ec;
  fs::create_directories(lock.parent_path(), ec);
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  LedgerLock held(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = file_lock::try_lock(fd, file_lock::Mode::exclusive);
    if (!got) return std::nullopt;
    if (*got) return held;
    if (std::chrono::steady_clock::now() + pause > deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

LoadedLedger load_ledger(const fs::path& ledger) {
  auto text = sf::read_state_file(ledger);
  if (!text) return {};
  LoadedLedger out;
  out.read = true;
  if (auto l = decode_ledger(*text)) out.ledger = std::move(*l);
  return out;
}

bool save_ledger(const fs::path& ledger, const Ledger& value, bool first_save) {
  if (!sf::write_state_atomically(ledger, encode_ledger(value), first_save)) return false;
  if (first_save) sf::prune_state_dir(ledger.parent_path(), std::chrono::system_clock::now());
  return true;
}

std::optional<std::string> payload_tool_use_id(const nlohmann::ordered_json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* key : {"tool_use_id", "toolUseId"}) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

void record_tool_finish(const fs::path& state_dir, std::string_view session_id,
                        std::string_view tool_use_id, std::uint64_t now) {
  const fs::path path = ledger_path(state_dir, session_id);
  auto lock = lock_ledger(path);
  auto loaded = load_ledger(path);
  if (!loaded.read) return;
  auto& pending = loaded.ledger.pending;
  auto it = std::find_if(pending.begin(), pending.end(),
                         [&](const Pending& p) { return p.id == tool_use_id; });
  if (it == pending.end()) return;
  auto& total = loaded.ledger.totals[static_cast<std::size_t>(it->kind)];
  if (!total) total = Total{};
  const std::uint64_t spent = now > it->start_ms ? now - it->start_ms : 0;
  total->ms = total->ms > UINT64_MAX - spent ? UINT64_MAX : total->ms + spent;
  pending.erase(it);
  save_ledger(path, loaded.ledger, false);
}

void on_post_tool_use(const nlohmann::ordered_json& payload,
                      const std::optional<std::string>& session_id) {
  auto id = payload_tool_use_id(payload);
  if (!id || !session_id || session_id->empty()) return;
  auto state = state_paths::state_dir();
  if (!state) return;
  record_tool_finish(*state, *session_id, *id, common::unix_ms_now());
}

std::optional<std::uint32_t> wall_share_percent(const Totals& t) {
  auto ms = [&](VerifyKind k) {
    const auto& x = t[static_cast<std::size_t>(k)];
    return x ? x->ms : 0;
  };
  auto add = [](std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  };
  std::uint64_t v = add(add(ms(VerifyKind::lint), ms(VerifyKind::build)),
                        add(ms(VerifyKind::test), ms(VerifyKind::ci)));
  std::uint64_t all = add(v, ms(VerifyKind::other));
  if (all < 600000) return std::nullopt;
  const unsigned __int128 share = static_cast<unsigned __int128>(v) * 100 / all;
  return share > UINT32_MAX ? 100u : static_cast<std::uint32_t>(share);
}

std::string duration_text(std::uint64_t ms) {
  if (ms < 60000) return fmt::format("{}.{}s", ms / 1000, (ms % 1000) / 100);
  return fmt::format("{}m{:02}s", ms / 60000, (ms / 1000) % 60);
}

std::optional<std::string> session_breakdown(const fs::path& state_dir,
                                             std::string_view session_id) {
  auto loaded = load_ledger(ledger_path(state_dir, session_id));
  if (!loaded.read) return std::nullopt;
  const Totals& t = loaded.ledger.totals;
  std::uint64_t total = 0;
  for (std::size_t i = 1; i < t.size(); ++i)
    if (t[i]) total = total > UINT64_MAX - t[i]->ms ? UINT64_MAX : total + t[i]->ms;
  std::string out = fmt::format("{:<6} {:>6} {:>10} {:>7}\n", "kind", "calls", "wall", "bash%");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Total x = t[i].value_or(Total{});
    const bool edit = i == 0;
    std::string wall = edit ? "-" : duration_text(x.ms);
    std::string share =
        edit || total == 0
            ? std::string("-")
            : fmt::format("{}%", static_cast<std::uint64_t>(static_cast<unsigned __int128>(x.ms) *
                                                            100 / total));
    out += fmt::format("{:<6} {:>6} {:>10} {:>7}\n", kKindNames[i], x.calls, wall, share);
  }
  out += "bash wall time: " + duration_text(total) + "\n";
  if (auto p = wall_share_percent(t)) out += fmt::format("verification share: {}%\n", *p);
  return out;
}

}  // namespace dorv::block_bad_cmd_verify_ratio
