#include "runner/checkout_presence/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agents/command/builder.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "core/process_scan/scan.hpp"
#include "core/state_paths.hpp"
#include "runner/runner/captured_run.hpp"
#include "strict_json/fields.hpp"

namespace dorv::checkout_presence {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
Connection::~Connection() {
  close();
}
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

common::Result<std::string> git_line(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> cmd = {"git", "-C", dir.string()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto r = runner::run_captured_with_timeout(cmd, 10s);
  if (!r) return std::unexpected(r.error());
  if (r->error) return common::fail(*r->error);
  if (r->exit_code != 0)
    return common::fail(fmt::format("git {} failed: {}", fmt::join(args, " "),
                                       common::utf8::trim_white_space(r->stderr_bytes)));
  return std::string(common::utf8::trim_white_space(r->stdout_bytes));
}

// The replies the clients read, each variant's members through its field list over one Reply;
// an occupant reads through its own list, the one the present request writes.
constexpr auto present_reply_fields = [](auto& v, auto& o) { v("others", o.occupants); };
constexpr auto who_reply_fields = [](auto& v, auto& o) { v("occupants", o.occupants); };
constexpr auto released_reply_fields = [](auto& v, auto& o) { v("released", o.released); };
constexpr auto refused_reply_fields = [](auto& v, auto& o) {
  v("reason", o.reason);
  v("holder", o.holder, strict_json::defaulted);
};
constexpr strict_json::Fields kPresentReply{"struct variant CheckoutReply::Present",
                                            present_reply_fields};
constexpr strict_json::Fields kWhoReply{"struct variant CheckoutReply::Who", who_reply_fields};
constexpr strict_json::Fields kReleasedReply{"struct variant CheckoutReply::Released",
                                             released_reply_fields};
constexpr strict_json::Fields kRefusedReply{"struct variant CheckoutReply::Refused",
                                            refused_reply_fields};
constexpr std::string_view kReplyOps[] = {"present", "who",      "who_all",
                                          "claimed", "released", "refused"};

// The daemon's port from daemon.json; its other members are not the client's.
struct DaemonPort {
  std::uint16_t port = 0;
};
constexpr auto daemon_port_fields = [](auto& v, auto& o) { v("port", o.port); };
constexpr strict_json::Fields kDaemonPort{"struct DaemonInfo", daemon_port_fields};

std::string run_part(const CheckoutOccupant& o) {
  return o.run ? " " + *o.run : std::string();
}

}  // namespace

common::Result<std::optional<CheckoutKey>> checkout_key_for_path(const fs::path& dir) {
  const fs::path root = path_norm::find_git_root(dir);
  std::error_code ec;
  if (root.empty() || !fs::exists(root / ".git", ec)) return std::optional<CheckoutKey>{};
  auto top = git_line(dir, {"rev-parse", "--show-toplevel"});
  if (!top) return std::unexpected(top.error());
  auto common_dir = git_line(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common_dir) return std::unexpected(common_dir.error());
  CheckoutKey k;
  k.worktree = fs::canonical(*top, ec);
  if (ec) return common::fail(*top + ": " + ec.message());
  k.common_git_dir = fs::canonical(*common_dir, ec);
  if (ec) return common::fail(*common_dir + ": " + ec.message());
  return std::optional<CheckoutKey>(std::move(k));
}

std::string checkout_session_id() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return fmt::format("dorv-{}-{}", pid, process_scan::process_start_secs(pid).value_or(0));
}

CheckoutOccupant launch_occupant(std::string tool, std::optional<std::string> run) {
  CheckoutOccupant o;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  o.session_id = checkout_session_id();
  o.pid = pid;
  o.tool = std::move(tool);
  o.run = std::move(run);
  o.started_at = process_scan::process_start_secs(pid).value_or(0);
  return o;
}

std::string present_request(const CheckoutKey& key, const CheckoutOccupant& occupant) {
  return claim_record::checkout_request_line(claim_record::req::Present{key, occupant});
}
std::string who_request(const CheckoutKey& key, const std::optional<std::string>& exclude) {
  return claim_record::checkout_request_line(claim_record::req::Who{key, exclude});
}
std::string claim_request(const CheckoutKey& key, std::string_view session, bool restoring) {
  return claim_record::checkout_request_line(
      claim_record::req::Claim{key, std::string(session), restoring});
}
std::string release_request(const CheckoutKey& key, std::string_view session, bool force) {
  return claim_record::checkout_request_line(
      claim_record::req::Release{key, std::string(session), force});
}

common::Result<Reply> parse_reply(std::string_view line) {
  Reply out;
  strict_json::Reader r(line);
  auto s = r.read_tagged("checkout_op", kReplyOps, "internally tagged enum CheckoutReply",
                         [&](strict_json::Reader& m, std::size_t op) -> strict_json::Status {
                           out.op = std::string(kReplyOps[op]);
                           switch (op) {
                             case 0:
                               return kPresentReply.read(m, out);
                             case 1:
                               return kWhoReply.read(m, out);
                             case 4:
                               return kReleasedReply.read(m, out);
                             case 5:
                               return kRefusedReply.read(m, out);
                             default:  // who_all and claimed: nothing the clients read
                               return {};
                           }
                         });
  if (s) s = r.finish();
  if (!s) return common::fail(s.error().message());
  return out;
}

common::Result<SentRequest> send_checkout_request(const fs::path& state,
                                                  std::string_view request_json) {
  auto text = common::read_file(state / "daemon.json", common::kMiB);
  if (!text) return common::fail(text.error().message());
  DaemonPort info;
  strict_json::Reader reader(*text);
  if (auto s = kDaemonPort.read(reader, info); !s)
    return common::fail("daemon.json has no port: " + s.error().message());
  const auto port = info.port;
  Connection c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (c.fd() < 0) return common::fail(std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS)
      return common::fail(fmt::format("connect to the daemon failed: {}", std::strerror(errno)));
    pollfd p{c.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1)
      return common::fail(std::string("connect to the daemon timed out"));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0)
      return common::fail(fmt::format("connect to the daemon failed: {}", std::strerror(err)));
  }
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
  timeval tv{2, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string line(request_json);
  line += '\n';
  for (std::size_t at = 0; at < line.size();) {
    const auto n = ::send(c.fd(), line.data() + at, line.size() - at, MSG_NOSIGNAL);
    if (n <= 0)
      return common::fail(fmt::format("write to the daemon failed: {}", std::strerror(errno)));
    at += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[8192];
  while (reply.find('\n') == std::string::npos) {
    const auto n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0)
      return common::fail(fmt::format("read from the daemon failed: {}", std::strerror(errno)));
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > (16u << 20)) return common::fail(std::string("checkout reply too long"));
  }
  if (auto nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl);
  if (common::utf8::trim_white_space(reply).empty())
    return common::fail(std::string("the daemon closed the connection without a reply"));
  return SentRequest{std::move(c), std::move(reply)};
}

common::Result<Announced> announce_presence(const fs::path& state, const CheckoutKey& key,
                                            const CheckoutOccupant& occupant) {
  auto sent = send_checkout_request(state, present_request(key, occupant));
  if (!sent) return std::unexpected(sent.error());
  auto r = parse_reply(sent->reply);
  if (!r) return std::unexpected(r.error());
  if (r->op == "refused") return common::fail(r->reason);
  if (r->op != "present") return common::fail(std::string("unexpected checkout presence reply"));
  return Announced{std::move(sent->conn), std::move(r->occupants)};
}

common::Result<void, ClaimError> claim_checkout(const fs::path& state, const CheckoutKey& key,
                                                std::string_view session, bool restoring) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  constexpr std::string_view kTail =
      "; choose a new worktree, wait for the claim to release, or cancel";
  while (true) {
    auto sent = send_checkout_request(state, claim_request(key, session, restoring));
    if (!sent) return std::unexpected(ClaimError{ClaimErrorKind::other, sent.error().message()});
    auto r = parse_reply(sent->reply);
    if (!r) return std::unexpected(ClaimError{ClaimErrorKind::other, r.error().message()});
    if (r->op == "claimed") return {};
    if (r->op != "refused")
      return std::unexpected(ClaimError{ClaimErrorKind::other, "unexpected checkout claim reply"});
    if (r->holder)
      return std::unexpected(ClaimError{
          ClaimErrorKind::already_held,
          fmt::format("{}; held by session {} ({}{}){}", r->reason, r->holder->session_id,
                      r->holder->tool, run_part(*r->holder), kTail)});
    if (r->reason.find("grace period") != std::string::npos &&
        std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    return std::unexpected(ClaimError{ClaimErrorKind::other, r->reason + std::string(kTail)});
  }
}

std::optional<CheckoutOccupant> claiming_occupant(const std::vector<CheckoutOccupant>& who) {
  for (const auto& o : who)
    if (o.claimed) return o;
  return std::nullopt;
}

common::Result<std::optional<CheckoutOccupant>> find_claiming_occupant(
    const fs::path& state, const fs::path& dir, const std::optional<std::string>& exclude) {
  auto key = checkout_key_for_path(dir);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::optional<CheckoutOccupant>{};
  auto sent = send_checkout_request(state, who_request(**key, exclude));
  if (!sent) return std::unexpected(sent.error());
  auto r = parse_reply(sent->reply);
  if (!r) return std::unexpected(r.error());
  if (r->op != "who") return common::fail(std::string("unexpected checkout query reply"));
  return claiming_occupant(r->occupants);
}

fs::path claim_intent_path(const fs::path& state, std::string_view session) {
  return state / "checkout-claims" / common::hex::encode(session);
}

common::Result<void> set_claim_intent(const fs::path& path, bool on) {
  if (on) {
    auto w = state_paths::write_file_atomic(path, "claimed");
    if (!w) return common::fail(w.error().message());
    return {};
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return common::fail(path.string() + ": " + ec.message());
  return {};
}

CheckoutPresence::~CheckoutPresence() {
  stop();
}

bool CheckoutPresence::sleep_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

void CheckoutPresence::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (message_) common::log::plain("{}", *message_);
  std::error_code ec;
  fs::remove(intent_, ec);
}

void CheckoutPresence::run(fs::path state, CheckoutKey key, CheckoutOccupant occupant,
                           Connection conn, std::atomic<bool>* interrupt, EnsureDaemon ensure) {
  common::set_thread_name("dorv-checkout-presence");
  auto stopping = [this] {
    std::lock_guard lock(mu_);
    return stop_;
  };
  while (!stopping()) {
    timeval tv{0, 500'000};
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b = 0;
    const auto n = ::recv(conn.fd(), &b, 1, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // The daemon let the connection go: announce again, restoring the claim when it was held.
    auto delay = 500ms;
    while (!stopping()) {
      std::string error;
      bool disable = false;
      if (auto e = ensure ? ensure(state) : EnsureOutcome{}; !e.ok) {
        error = e.error;
        disable = e.disable;
      } else if (auto a = announce_presence(state, key, occupant); !a) {
        error = a.error().message();
      } else {
        std::error_code ec;
        if (!fs::exists(intent_, ec)) {
          conn = std::move(a->conn);
          break;
        }
        auto c = claim_checkout(state, key, occupant.session_id, true);
        if (c) {
          conn = std::move(a->conn);
          break;
        }
        if (c.error().kind == ClaimErrorKind::already_held) {
          if (interrupt) interrupt->store(true);
          message_ = "checkout claim lost after daemon restart: " + c.error().text +
                     "; stopped this session";
          return;
        }
        error = c.error().text;
      }
      if (disable) {
        message_ = "checkout presence was disabled during this session: " + error;
        return;
      }
      unsigned char r = 128;
      (void)::getrandom(&r, 1, 0);
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(delay * (0.75 + r / 510.0));
      if (!sleep_unless_stopped(wait)) return;
      delay = std::min<std::chrono::milliseconds>(delay * 2, 30s);
    }
  }
}

common::Result<std::unique_ptr<CheckoutPresence>, ClaimError> start_checkout_presence(
    const fs::path& state, const fs::path& cwd, std::string tool, std::optional<std::string> run,
    bool claim, std::atomic<bool>& interrupt, EnsureDaemon ensure) {
  auto key = checkout_key_for_path(cwd);
  if (!key) return std::unexpected(ClaimError{ClaimErrorKind::other, key.error().message()});
  if (!*key) {
    if (!claim) return std::unique_ptr<CheckoutPresence>{};
    return std::unexpected(
        ClaimError{ClaimErrorKind::not_found, "checkout claim requires a Git worktree"});
  }
  auto occupant = launch_occupant(std::move(tool), std::move(run));
  auto announced = announce_presence(state, **key, occupant);
  if (!announced)
    return std::unexpected(ClaimError{ClaimErrorKind::other, announced.error().message()});
  for (const auto& o : announced->others)
    common::log::note("session {} is also active in this checkout ({}{}){}", o.session_id, o.tool,
                      run_part(o), o.claimed ? " [CLAIMED]" : "");
  auto out = std::make_unique<CheckoutPresence>();
  out->session_ = occupant.session_id;
  out->intent_ = claim_intent_path(state, occupant.session_id);
  if (claim) {
    if (auto c = claim_checkout(state, **key, occupant.session_id, false); !c)
      return std::unexpected(c.error());
    if (auto w = set_claim_intent(out->intent_, true); !w)
      return std::unexpected(ClaimError{ClaimErrorKind::other, w.error().message()});
  }
  auto* self = out.get();
  self->thread_ = std::jthread([self, state, k = **key, occupant, conn = std::move(announced->conn),
                                &interrupt, ensure = std::move(ensure)]() mutable {
    self->run(state, k, occupant, std::move(conn), &interrupt, ensure);
  });
  return out;
}

}  // namespace dorv::checkout_presence
