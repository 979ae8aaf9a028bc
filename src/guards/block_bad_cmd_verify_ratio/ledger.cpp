#include "guards/block_bad_cmd_verify_ratio/ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "core/file_lock.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_verify_ratio {

namespace fs = std::filesystem;
namespace sf = block_bad_cmd_state_files;

namespace {

constexpr std::string_view kVersion = "dorv-verify-ratio-v1";

// A kind is stored by its name; a name this build does not know makes the ledger unreadable.
strict_json::Status read_kind(strict_json::Reader& r, VerifyKind& out) {
  std::string name;
  if (auto s = r.read(name); !s) return s;
  auto k = kind_from_name(name);
  if (!k) return std::unexpected(r.custom("unknown verify kind `" + name + "`"));
  out = *k;
  return {};
}
void write_kind(strict_json::Writer& w, std::string_view key, VerifyKind k) {
  w.field(key, kind_name(k));
}

// The totals are an object by kind name, in kind order, holding only the kinds seen.
strict_json::Status read_totals(strict_json::Reader& r, Totals& out) {
  std::map<std::string, Total> by_name;
  if (auto s = r.read(by_name); !s) return s;
  for (auto& [name, total] : by_name) {
    auto k = kind_from_name(name);
    if (!k) return std::unexpected(r.custom("unknown verify kind `" + name + "`"));
    out[static_cast<std::size_t>(*k)] = total;
  }
  return {};
}
void write_totals(strict_json::Writer& w, std::string_view key, const Totals& totals) {
  w.key(key);
  w.begin_object();
  for (std::size_t i = 0; i < totals.size(); ++i)
    if (totals[i]) w.field(kKindNames[i], *totals[i]);
  w.end_object();
}

constexpr auto total_fields = [](auto& v, auto& o) {
  v("calls", o.calls);
  v("ms", o.ms);
};
constexpr strict_json::Fields kTotal{"struct Total", total_fields};

constexpr auto pending_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v.custom("kind", o.kind, strict_json::required, read_kind, write_kind);
  v("start_ms", o.start_ms);
};
constexpr strict_json::Fields kPending{"struct Pending", pending_fields};

constexpr auto ledger_fields = [](auto& v, auto& o) {
  v("window", o.window);
  v("quiet", o.quiet);
  v.custom("totals", o.totals, strict_json::defaulted, read_totals, write_totals);
  v("pending", o.pending, strict_json::defaulted);
  v("noted", o.noted, strict_json::defaulted);
  v("escalated", o.escalated, strict_json::defaulted);
  v("edit_pkgs", o.edit_pkgs, strict_json::defaulted);
  v("last_verify", o.last_verify, strict_json::defaulted);
  v("wide_single", o.wide_single, strict_json::defaulted);
  v("seen", o.seen, strict_json::defaulted);
};
constexpr strict_json::Fields kLedger{"struct Ledger", ledger_fields};

}  // namespace

std::string_view kind_name(VerifyKind k) {
  return kKindNames[static_cast<std::size_t>(k)];
}

std::optional<VerifyKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<VerifyKind>(i);
  return std::nullopt;
}

strict_json::Status read_json(strict_json::Reader& r, Total& t) {
  return kTotal.read(r, t);
}
void write_json(strict_json::Writer& w, const Total& t) {
  kTotal.write(w, t);
}
strict_json::Status read_json(strict_json::Reader& r, Pending& p) {
  return kPending.read(r, p);
}
void write_json(strict_json::Writer& w, const Pending& p) {
  kPending.write(w, p);
}
strict_json::Status read_json(strict_json::Reader& r, Ledger& l) {
  return kLedger.read(r, l);
}

std::string encode_ledger(const Ledger& l) {
  strict_json::Writer w;
  kLedger.write(w, l);
  return w.take();
}

std::optional<Ledger> decode_ledger(std::string_view text) {
  auto ledger = strict_json::parse<Ledger>(text);
  if (!ledger) return std::nullopt;
  return std::move(*ledger);
}

fs::path ledger_path(const fs::path& state_dir, std::string_view session_id) {
  return sf::session_state_path(state_dir, "verify-ratio", kVersion, session_id);
}

fs::path lock_path(const fs::path& ledger) {
  // The usual `<state>/<folder>/<name>.<ext>` is cut as text, into the same path the parts below
  // give; any other shape goes through the path's parts.
  const std::string& s = ledger.native();
  const auto file_at = s.rfind('/');
  if (file_at != std::string::npos && file_at > 0 && file_at + 1 < s.size()) {
    const std::string_view file = std::string_view(s).substr(file_at + 1);
    const auto dot = file.rfind('.');
    const auto folder_at = s.rfind('/', file_at - 1);
    if (dot != std::string_view::npos && dot > 0 && file != ".." && folder_at != std::string::npos &&
        folder_at > 0 && s[folder_at - 1] != '/' && folder_at + 1 < file_at) {
      const std::string_view folder =
          std::string_view(s).substr(folder_at + 1, file_at - folder_at - 1);
      if (folder != "." && folder != "..") {
        std::string out = s.substr(0, folder_at);
        out += "/verify-ratio-locks/";
        out += file.substr(0, dot);
        out += ".lock";
        return fs::path(std::move(out));
      }
    }
  }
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
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    // The folder is made the first time only, rather than looked up before every lock.
    std::error_code ec;
    fs::create_directories(lock.parent_path(), ec);
    fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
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
