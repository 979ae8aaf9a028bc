#include "core/claim_record.hpp"

#include "strict_json/fields.hpp"

namespace dorv::claim_record {

namespace {
using strict_json::defaulted;
constexpr auto occupant_fields = [](auto& v, auto& o) {
  v("session_id", o.session_id);
  v("pid", o.pid, defaulted);
  v("tool", o.tool, defaulted);
  v("run", o.run, defaulted);
  v("started_at", o.started_at, defaulted);
  v("claimed", o.claimed, defaulted);
};
constexpr strict_json::Fields kOccupant{"struct CheckoutOccupant", occupant_fields};
}  // namespace

void serialize_started_at(strict_json::Writer& w, std::uint64_t started_at) {
  w.value(started_at);
}

void write_checkout_occupant(strict_json::Writer& w, const CheckoutOccupant& occupant) {
  kOccupant.write(w, occupant);
}

strict_json::Status read_json(strict_json::Reader& r, CheckoutOccupant& out) {
  return kOccupant.read(r, out);
}

}  // namespace dorv::claim_record
