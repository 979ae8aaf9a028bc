#pragma once
// The holder of a checkout claim as it travels in checkout requests and replies.
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace dorv::claim_record
