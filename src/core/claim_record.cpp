#include "core/claim_record.hpp"

#include "strict_json/writer.hpp"

namespace dorv::claim_record {

void serialize_started_at(strict_json::Writer& w, std::uint64_t started_at) {
  w.value(started_at);
}

void write_checkout_occupant(strict_json::Writer& w, const CheckoutOccupant& occupant) {
  w.begin_object();
  w.field("session_id", occupant.session_id);
  w.field("pid", occupant.pid);
  w.field("tool", occupant.tool);
  w.field("run", occupant.run);
  w.key("started_at");
  serialize_started_at(w, occupant.started_at);
  w.field("claimed", occupant.claimed);
  w.end_object();
}

}  // namespace dorv::claim_record
