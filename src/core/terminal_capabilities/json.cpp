#include "core/terminal_capabilities/json.hpp"

#include "strict_json/fields.hpp"

namespace ravelproc::pty {
// Found by argument-dependent lookup when the reader or the writer meets these records.
strict_json::Status read_json(strict_json::Reader& r, GraphicsCapability& out);
strict_json::Status read_json(strict_json::Reader& r, TerminalGraphicsCapabilities& out);
void write_json(strict_json::Writer& w, const GraphicsCapability& in);
void write_json(strict_json::Writer& w, const TerminalGraphicsCapabilities& in);
}  // namespace ravelproc::pty

namespace dorv::terminal_capabilities {
namespace sj = strict_json;
namespace pty = ravelproc::pty;
namespace {

constexpr std::string_view kProtocols[] = {"sixel", "kitty", "iterm2-file"};
constexpr std::string_view kStatuses[] = {"supported", "unsupported", "unknown", "blocked"};
constexpr std::string_view kSources[] = {"probe", "strong-host-signal", "terminfo", "weak-env",
                                         "user-override"};

template <class E>
sj::Status read_enum(sj::Reader& r, E& out, std::span<const std::string_view> names) {
  auto i = r.read_variant(names);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

// An enumeration member by its name.
template <class E, const auto& Names>
struct Named {
  static sj::Status read(sj::Reader& r, E& out) { return read_enum(r, out, Names); }
  static void write(sj::Writer& w, std::string_view key, E e) { w.field(key, pty::to_string(e)); }
};

sj::Status read_preferred(sj::Reader& r, std::optional<pty::GraphicsProtocol>& out) {
  auto null = r.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return {};
  pty::GraphicsProtocol p{};
  if (auto s = read_enum(r, p, kProtocols); !s) return s;
  out = p;
  return {};
}
void write_preferred(sj::Writer& w, std::string_view key,
                     const std::optional<pty::GraphicsProtocol>& p) {
  w.key(key);
  if (p)
    w.value(pty::to_string(*p));
  else
    w.null();
}

constexpr auto capability_fields = [](auto& v, auto& o) {
  using Protocol = Named<pty::GraphicsProtocol, kProtocols>;
  using Status = Named<pty::CapabilityStatus, kStatuses>;
  using Source = Named<pty::CapabilitySource, kSources>;
  v.custom("protocol", o.protocol, sj::required, Protocol::read, Protocol::write);
  v.custom("status", o.status, sj::required, Status::read, Status::write);
  v("evidence", o.evidence);
  v.custom("source", o.source, sj::required, Source::read, Source::write);
  v("risks", o.risks);
};
constexpr auto graphics_fields = [](auto& v, auto& o) {
  v("protocols", o.protocols);
  v.custom("preferred", o.preferred, sj::optional, read_preferred, write_preferred);
};
constexpr auto caps_fields = [](auto& v, auto& o) {
  v("is_tty", o.is_tty);
  v("term", o.term, sj::optional);
  v("terminal_program", o.terminal_program, sj::optional);
  v("graphics", o.graphics);
};
constexpr sj::Shape kObjectOnly{.allow_array = false};
constexpr sj::Fields kCapability{"struct GraphicsCapability", capability_fields, kObjectOnly};
constexpr sj::Fields kGraphics{"struct TerminalGraphicsCapabilities", graphics_fields, kObjectOnly};
constexpr sj::Fields kCaps{"struct TerminalCapabilities", caps_fields, kObjectOnly};

}  // namespace

std::string to_json_text(const pty::TerminalCapabilities& c) {
  sj::Writer w;
  kCaps.write(w, c);
  return w.take();
}

sj::Status read_json(sj::Reader& r, pty::TerminalCapabilities& out) {
  return kCaps.read(r, out);
}

sj::Result<pty::TerminalCapabilities> from_json_text(std::string_view text) {
  return sj::parse<pty::TerminalCapabilities>(text);
}

}  // namespace dorv::terminal_capabilities

namespace ravelproc::pty {

strict_json::Status read_json(strict_json::Reader& r, GraphicsCapability& out) {
  return dorv::terminal_capabilities::kCapability.read(r, out);
}
void write_json(strict_json::Writer& w, const GraphicsCapability& in) {
  dorv::terminal_capabilities::kCapability.write(w, in);
}

strict_json::Status read_json(strict_json::Reader& r, TerminalGraphicsCapabilities& out) {
  return dorv::terminal_capabilities::kGraphics.read(r, out);
}
void write_json(strict_json::Writer& w, const TerminalGraphicsCapabilities& in) {
  dorv::terminal_capabilities::kGraphics.write(w, in);
}

// read_json of TerminalCapabilities for the parse<> helper, which looks in the record's namespace.
strict_json::Status read_json(strict_json::Reader& r, TerminalCapabilities& out) {
  return dorv::terminal_capabilities::read_json(r, out);
}

}  // namespace ravelproc::pty
