#include "core/terminal_capabilities/json.hpp"

#include "strict_json/writer.hpp"

namespace ravelproc::pty {
// Found by argument-dependent lookup when the reader meets these records.
strict_json::Status read_json(strict_json::Reader& r, GraphicsCapability& out);
strict_json::Status read_json(strict_json::Reader& r, TerminalGraphicsCapabilities& out);
}  // namespace ravelproc::pty

namespace dorv::terminal_capabilities {
namespace sj = strict_json;
namespace pty = ravelproc::pty;
namespace {

constexpr std::string_view kProtocols[] = {"sixel", "kitty", "iterm2-file"};
constexpr std::string_view kStatuses[] = {"supported", "unsupported", "unknown", "blocked"};
constexpr std::string_view kSources[] = {"probe", "strong-host-signal", "terminfo", "weak-env",
                                         "user-override"};

constexpr sj::Field kCapsFields[] = {{"is_tty"},
                                     {"term", sj::Presence::optional},
                                     {"terminal_program", sj::Presence::optional},
                                     {"graphics"}};
constexpr sj::Record kCaps{"struct TerminalCapabilities", kCapsFields, false, false};
constexpr sj::Field kGraphicsFields[] = {{"protocols"}, {"preferred", sj::Presence::optional}};
constexpr sj::Record kGraphics{"struct TerminalGraphicsCapabilities", kGraphicsFields, false,
                               false};
constexpr sj::Field kCapabilityFields[] = {
    {"protocol"}, {"status"}, {"evidence"}, {"source"}, {"risks"}};
constexpr sj::Record kCapability{"struct GraphicsCapability", kCapabilityFields, false, false};

template <class E>
sj::Status read_enum(sj::Reader& r, E& out, std::span<const std::string_view> names) {
  auto i = r.read_variant(names);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

}  // namespace

std::string to_json_text(const pty::TerminalCapabilities& c) {
  sj::Writer w;
  w.begin_object();
  w.key("is_tty");
  w.value(c.is_tty);
  w.key("term");
  w.value(c.term);
  w.key("terminal_program");
  w.value(c.terminal_program);
  w.key("graphics");
  w.begin_object();
  w.key("protocols");
  w.begin_array();
  for (const auto& p : c.graphics.protocols) {
    w.begin_object();
    w.key("protocol");
    w.value(pty::to_string(p.protocol));
    w.key("status");
    w.value(pty::to_string(p.status));
    w.key("evidence");
    w.value(p.evidence);
    w.key("source");
    w.value(pty::to_string(p.source));
    w.key("risks");
    w.value(p.risks);
    w.end_object();
  }
  w.end_array();
  w.key("preferred");
  if (c.graphics.preferred)
    w.value(pty::to_string(*c.graphics.preferred));
  else
    w.null();
  w.end_object();
  w.end_object();
  return w.take();
}

sj::Status read_json(sj::Reader& r, pty::TerminalCapabilities& out) {
  return r.read_record(kCaps, [&](sj::Reader& r, std::size_t field) -> sj::Status {
    switch (field) {
      case 0:
        return r.read(out.is_tty);
      case 1:
        return r.read(out.term);
      case 2:
        return r.read(out.terminal_program);
      default:
        return r.read(out.graphics);
    }
  });
}

sj::Result<pty::TerminalCapabilities> from_json_text(std::string_view text) {
  return sj::parse<pty::TerminalCapabilities>(text);
}

}  // namespace dorv::terminal_capabilities

namespace ravelproc::pty {

strict_json::Status read_json(strict_json::Reader& r, GraphicsCapability& out) {
  using namespace dorv::terminal_capabilities;
  return r.read_record(kCapability, [&](strict_json::Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        return read_enum(r, out.protocol, kProtocols);
      case 1:
        return read_enum(r, out.status, kStatuses);
      case 2:
        return r.read(out.evidence);
      case 3:
        return read_enum(r, out.source, kSources);
      default:
        return r.read(out.risks);
    }
  });
}

strict_json::Status read_json(strict_json::Reader& r, TerminalGraphicsCapabilities& out) {
  using namespace dorv::terminal_capabilities;
  return r.read_record(kGraphics,
                       [&](strict_json::Reader& r, std::size_t field) -> strict_json::Status {
                         if (field == 0) return r.read(out.protocols);
                         auto null = r.take_null();
                         if (!null) return std::unexpected(std::move(null.error()));
                         if (*null) return {};
                         GraphicsProtocol p{};
                         if (auto s = read_enum(r, p, kProtocols); !s) return s;
                         out.preferred = p;
                         return {};
                       });
}

// read_json of TerminalCapabilities for the parse<> helper, which looks in the record's namespace.
strict_json::Status read_json(strict_json::Reader& r, TerminalCapabilities& out) {
  return dorv::terminal_capabilities::read_json(r, out);
}

}  // namespace ravelproc::pty
