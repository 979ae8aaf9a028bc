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

using strict_json::Reader;
using strict_json::Status;
using strict_json::Writer;

Status read_path(Reader& r, std::filesystem::path& out) {
  std::string s;
  if (auto st = r.read(s); !st) return st;
  out = std::move(s);
  return {};
}
void write_path(Writer& w, std::string_view key, const std::filesystem::path& p) {
  w.field(key, p.native());
}
constexpr auto key_fields = [](auto& v, auto& o) {
  v.custom("worktree", o.worktree, strict_json::required, read_path, write_path);
  v.custom("common_git_dir", o.common_git_dir, strict_json::required, read_path, write_path);
};
constexpr strict_json::Fields kKey{"struct CheckoutKey", key_fields};

constexpr auto present_fields = [](auto& v, auto& o) {
  v("checkout", o.checkout);
  v("occupant", o.occupant);
};
constexpr auto who_fields = [](auto& v, auto& o) {
  v("checkout", o.checkout);
  v("exclude_session", o.exclude_session, strict_json::defaulted);
};
constexpr auto claim_fields = [](auto& v, auto& o) {
  v("checkout", o.checkout);
  v("session_id", o.session_id);
  v("restoring", o.restoring, strict_json::defaulted);
};
constexpr auto release_fields = [](auto& v, auto& o) {
  v("checkout", o.checkout);
  v("session_id", o.session_id);
  v("force", o.force, strict_json::defaulted);
};
constexpr std::string_view kOps[] = {"present", "who", "who_all", "claim", "release"};
constexpr std::string_view kNames[] = {"Present", "Who", "WhoAll", "Claim", "Release"};
constexpr auto kRequests = strict_json::tagged<CheckoutRequest>(
    "checkout_op", "CheckoutRequest", kOps, kNames, present_fields, who_fields,
    strict_json::no_fields, claim_fields, release_fields);
}  // namespace

strict_json::Status read_json(strict_json::Reader& r, CheckoutKey& out) {
  return kKey.read(r, out);
}
void write_json(strict_json::Writer& w, const CheckoutKey& key) {
  kKey.write(w, key);
}

std::string checkout_request_line(const CheckoutRequest& request) {
  strict_json::Writer w;
  (void)kRequests.write(w, request);  // no member of a request fails to write
  return w.take();
}

std::optional<CheckoutRequest> parse_checkout_request(std::string_view line) {
  strict_json::Reader r(line);
  CheckoutRequest out;
  if (r.peek() != strict_json::Kind::object) return std::nullopt;
  if (!kRequests.read(r, out) || !r.finish()) return std::nullopt;
  return out;
}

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
