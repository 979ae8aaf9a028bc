#pragma once
// The holder of a checkout claim as it travels in checkout requests and replies, and the
// requests themselves: the session's client writes them and the daemon reads them through the
// same field lists.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::claim_record {

struct CheckoutOccupant {
  std::string session_id;
  std::uint32_t pid = 0;
  std::string tool;
  std::optional<std::string> run;
  std::uint64_t started_at = 0;
  bool claimed = false;
  friend bool operator==(const CheckoutOccupant&, const CheckoutOccupant&) = default;
};

// Appends the occupant: six members in order, `run` as null when there is none.
void write_checkout_occupant(strict_json::Writer& w, const CheckoutOccupant& occupant);
void serialize_started_at(strict_json::Writer& w, std::uint64_t started_at);
inline void write_json(strict_json::Writer& w, const CheckoutOccupant& occupant) {
  write_checkout_occupant(w, occupant);
}
// Reads what write_json writes: `session_id` is required, the other members may be absent.
strict_json::Status read_json(strict_json::Reader& r, CheckoutOccupant& out);

// Which checkout: its worktree and the repository's common git folder.
struct CheckoutKey {
  std::filesystem::path worktree;
  std::filesystem::path common_git_dir;
  friend bool operator==(const CheckoutKey&, const CheckoutKey&) = default;
};
strict_json::Status read_json(strict_json::Reader& r, CheckoutKey& out);
void write_json(strict_json::Writer& w, const CheckoutKey& key);

namespace req {
struct Present {
  CheckoutKey checkout;
  CheckoutOccupant occupant;
};
struct Who {
  CheckoutKey checkout;
  std::optional<std::string> exclude_session;
};
struct WhoAll {};
struct Claim {
  CheckoutKey checkout;
  std::string session_id;
  bool restoring = false;
};
struct Release {
  CheckoutKey checkout;
  std::string session_id;
  bool force = false;
};
}  // namespace req
using CheckoutRequest = std::variant<req::Present, req::Who, req::WhoAll, req::Claim, req::Release>;

// One compact line without its line feed: "checkout_op" first, then the request's members.
std::string checkout_request_line(const CheckoutRequest& request);
// One whole line holding a CheckoutRequest object (white space may follow it).
std::optional<CheckoutRequest> parse_checkout_request(std::string_view line);

}  // namespace dorv::claim_record
