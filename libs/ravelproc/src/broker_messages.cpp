/*
 * Converts the broker's message structs to and from the Protocol Buffers wire format. Encoding
 * runs a wire::Writer over a string; decoding loops over a wire::Reader, checks the wire type of a
 * known field before storing it, and gives up at the first error. Unknown field numbers are passed
 * over, except inside cache manifest entries, where their raw bytes are kept. A submessage is
 * encoded to its own string and then embedded, and is decoded through a nested reader or with a
 * depth one above its parent's. The two directions share no state, so their field numbers and
 * types must be kept in step by hand.
 */
#include "ravelproc/broker_messages.hpp"
#include "common/error.hpp"

namespace ravelproc::broker {

using wire::Field;
using wire::Reader;
using wire::WireType;
using wire::Writer;

namespace {

// Lets the decoders check a field's wire type before they touch its contents. Reading the value of
// a Len field, or the bytes of a Varint field, would store something the sender never wrote. The
// name serves the error report.
common::Result<void, DecodeError> want(const Reader& r, const Field& f, WireType t,
                                       std::string_view name) {
  return r.expect(f, t, name);
}

// Builds the two-field submessage that stands for one map pair, key as field 1 and value as field
// 2. decode_map_entry is its inverse, and the caller picks the outer field number.
std::string encode_map_entry(std::string_view k, std::string_view v) {
  std::string e;
  Writer w(e);
  w.bytes_field(1, k);
  w.bytes_field(2, v);
  return e;
}

// Reads one key/value pair from a submessage of the parent. A missing key or value stays an empty
// string, a repeated one is overwritten by the last, and other field numbers are ignored. No pair
// is returned unless the whole entry could be read.
common::Result<std::pair<std::string, std::string>, DecodeError> decode_map_entry(
    const Reader& parent, const Field& f, std::string_view name) {
  auto nr = parent.nested(f, name);
  if (!nr) return std::unexpected(nr.error());
  std::pair<std::string, std::string> kv;
  while (!nr->done()) {
    auto e = nr->next();
    if (!e) return std::unexpected(e.error());
    if (e->number == 1 || e->number == 2) {
      // The check runs against the nested reader, not the parent, because the field came from
      // there. It precedes the assignment, so a key sent as a varint ends the decode.
      DORV_TRY(want(*nr, *e, WireType::Len, e->number == 1 ? "key" : "value"));
      (e->number == 1 ? kv.first : kv.second) = std::string(e->bytes);
    }
  }
  return kv;
}

}  // namespace

// ---- Frame ----

void Frame::encode_to(std::string& out) const {
  // The field list here has to match encoded_len and decode. A field added only here would still
  // be sent, but encode would reserve too little and decode would drop it.
  Writer w(out);
  w.uint_field(1, envelope_version);
  w.int_field(2, kind);
  w.uint_field(3, payload_protocol);
  w.bytes_field(4, payload);
  w.uint_field(5, request_id);
  w.int_field(6, payload_encoding);
  w.uint_field(7, deadline_unix_ms);
  w.bytes_field(8, traceparent);
  w.bytes_field(9, tracestate);
}

// Reserves the computed size first so the string need not grow while a large payload is written.
// The size is only a capacity hint, and the result is whatever encode_to wrote.
std::string Frame::encode() const {
  std::string s;
  s.reserve(encoded_len());
  encode_to(s);
  return s;
}

// Computes the encoded size without building the bytes. Zero numbers and empty strings count as
// nothing, as they are left out of the encoding; a frame with only defaults has length 0.
std::size_t Frame::encoded_len() const {
  using wire::len_field_size;
  using wire::varint_size;
  std::size_t n = 0;
  // The tag is counted as one byte, which holds for field numbers up to 15 because the number is
  // shifted left by three bits and must stay below 128. A request_id of 300 adds 1 + 2 = 3 bytes.
  // A field numbered 16 or more would need a two-byte tag and could not use this helper.
  auto vi = [&](std::uint64_t v) {
    if (v) n += 1 + varint_size(v);
  };
  auto by = [&](std::uint32_t f, const std::string& s) {
    if (!s.empty()) n += len_field_size(f, s.size());
  };
  vi(envelope_version);
  // Signed values are widened to 64 bits with their sign before being viewed as unsigned, the way
  // the wire format stores them. A kind of -1 therefore takes a ten-byte varint plus its tag, 11
  // bytes, whereas 1 takes 2.
  vi(static_cast<std::uint64_t>(static_cast<std::int64_t>(kind)));
  vi(payload_protocol);
  by(4, payload);
  vi(request_id);
  vi(static_cast<std::uint64_t>(static_cast<std::int64_t>(payload_encoding)));
  vi(deadline_unix_ms);
  by(8, traceparent);
  by(9, tracestate);
  return n;
}

// Starts from a default Frame and overwrites members as their fields turn up, so order does not
// matter, absent fields keep their defaults and the last of several duplicates wins. Empty input
// yields a default Frame, not an error. Neither envelope_version nor kind is judged here; that is
// left to the caller.
common::Result<Frame, DecodeError> Frame::decode(std::string_view data) {
  Frame fr;
  Reader r(data, "Frame");
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    switch (f->number) {
      case 1:
        DORV_TRY(want(r, *f, WireType::Varint, "envelope_version"));
        fr.envelope_version = f->as_u32();
        break;
      case 2:
        DORV_TRY(want(r, *f, WireType::Varint, "kind"));
        // Stored as a plain integer, not as FrameKind, so a kind with no enumerator still decodes
        // and reaches the caller unchanged.
        fr.kind = f->as_i32();
        break;
      case 3:
        DORV_TRY(want(r, *f, WireType::Varint, "payload_protocol"));
        fr.payload_protocol = f->as_u32();
        break;
      case 4:
        DORV_TRY(want(r, *f, WireType::Len, "payload"));
        // The bytes are copied out of the reader's view, so the Frame can outlive the buffer
        // behind data.
        fr.payload = std::string(f->bytes);
        break;
      case 5:
        DORV_TRY(want(r, *f, WireType::Varint, "request_id"));
        fr.request_id = f->value;
        break;
      case 6:
        DORV_TRY(want(r, *f, WireType::Varint, "payload_encoding"));
        fr.payload_encoding = f->as_i32();
        break;
      case 7:
        DORV_TRY(want(r, *f, WireType::Varint, "deadline_unix_ms"));
        fr.deadline_unix_ms = f->value;
        break;
      case 8:
        DORV_TRY(want(r, *f, WireType::Len, "traceparent"));
        fr.traceparent = std::string(f->bytes);
        break;
      case 9:
        DORV_TRY(want(r, *f, WireType::Len, "tracestate"));
        fr.tracestate = std::string(f->bytes);
        break;
      default:
        break;
    }
  }
  return fr;
}

// Fills in what a request needs to be matched with its answer. Deadline, encoding and trace
// members keep their defaults, and a caller that wants them sets them on the returned frame. The
// payload is taken by value and moved, so passing an rvalue avoids a copy.
Frame request_frame(std::uint32_t payload_protocol, std::string payload, std::uint64_t request_id) {
  Frame f;
  f.envelope_version = 1;
  f.kind = static_cast<std::int32_t>(FrameKind::Request);
  f.payload_protocol = payload_protocol;
  f.payload = std::move(payload);
  f.request_id = request_id;
  return f;
}

// Answers a given request: request_id is repeated so the sender can pair the two, and the protocol
// number and trace members carry over. The request's payload_encoding and deadline_unix_ms are not
// copied, so a response with an encoded payload must have its payload_encoding set afterwards.
Frame response_frame(const Frame& request, std::string payload) {
  Frame f;
  f.envelope_version = 1;
  f.kind = static_cast<std::int32_t>(FrameKind::Response);
  f.payload_protocol = request.payload_protocol;
  f.payload = std::move(payload);
  f.request_id = request.request_id;
  f.traceparent = request.traceparent;
  f.tracestate = request.tracestate;
  return f;
}

// ---- greeting ----

std::string Hello::encode() const {
  std::string s;
  Writer w(s);
  w.uint_field(1, min_protocol);
  w.uint_field(2, max_protocol);
  w.bytes_field(3, service_name);
  w.bytes_field(4, client_version);
  w.bytes_field(5, field5);
  w.uint_field(6, field6);
  w.bytes_field(7, field7);
  w.bytes_field(8, field8);
  w.uint_field(9, field9);
  w.uint_field(10, client_pid);
  w.bytes_field(11, sdk_name);
  w.bytes_field(12, sdk_version);
  w.bytes_field(13, field13);
  w.bytes_field(14, field14);
  w.uint_field(15, field15);
  return s;
}

// Works in two steps: the switch picks the destination member for the field number, then the
// shared code below checks the type and stores. A new field needs just a case here, plus its line
// in encode.
common::Result<Hello, DecodeError> Hello::decode(std::string_view data) {
  Hello h;
  Reader r(data, "Hello");
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    // At most one of these is set per field, and its type decides which wire type is demanded.
    // They are reset for each field because they are declared inside the loop; a pointer left over
    // from the previous round would let an unknown field overwrite that member.
    std::string* str = nullptr;
    std::uint64_t* u64 = nullptr;
    std::uint32_t* u32 = nullptr;
    switch (f->number) {
      case 1:
        u32 = &h.min_protocol;
        break;
      case 2:
        u32 = &h.max_protocol;
        break;
      case 3:
        str = &h.service_name;
        break;
      case 4:
        str = &h.client_version;
        break;
      case 5:
        str = &h.field5;
        break;
      case 6:
        u64 = &h.field6;
        break;
      case 7:
        str = &h.field7;
        break;
      case 8:
        str = &h.field8;
        break;
      case 9:
        u64 = &h.field9;
        break;
      case 10:
        u32 = &h.client_pid;
        break;
      case 11:
        str = &h.sdk_name;
        break;
      case 12:
        str = &h.sdk_version;
        break;
      case 13:
        str = &h.field13;
        break;
      case 14:
        str = &h.field14;
        break;
      case 15:
        u64 = &h.field15;
        break;
      default:
        break;
    }
    if (str) {
      // All string fields share the name "field" in errors, since the switch records only the
      // destination and not which member it was.
      DORV_TRY(want(r, *f, WireType::Len, "field"));
      *str = std::string(f->bytes);
    } else if (u64 || u32) {
      DORV_TRY(want(r, *f, WireType::Varint, "field"));
      if (u64) *u64 = f->value;
      if (u32) *u32 = f->as_u32();
    }
  }
  return h;
}

std::string Negotiated::encode() const {
  std::string s;
  Writer w(s);
  w.uint_field(1, negotiated_protocol);
  w.bytes_field(2, daemon_version);
  w.bytes_field(3, backend_pipe);
  // Uses put_bytes, which writes the field even for an empty string. An empty warning thus keeps
  // its place, and the list comes back with the same length and order.
  for (const auto& x : warnings) w.put_bytes(4, x);
  w.uint_field(5, server_capabilities);
  w.uint_field(6, keepalive_interval_secs);
  w.bytes_field(7, handle_passed_token);
  w.uint_field(8, connection_id);
  return s;
}

// The depth comes from the enclosing HelloReply and is handed to the Reader, so nesting is counted
// from the outermost message and not restarted at this one.
common::Result<Negotiated, DecodeError> Negotiated::decode(std::string_view data, int depth) {
  Negotiated n;
  Reader r(data, "Negotiated", depth);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    switch (f->number) {
      case 1:
        DORV_TRY(want(r, *f, WireType::Varint, "negotiated_protocol"));
        n.negotiated_protocol = f->as_u32();
        break;
      case 2:
        DORV_TRY(want(r, *f, WireType::Len, "daemon_version"));
        n.daemon_version = std::string(f->bytes);
        break;
      case 3:
        DORV_TRY(want(r, *f, WireType::Len, "backend_pipe"));
        n.backend_pipe = std::string(f->bytes);
        break;
      case 4:
        DORV_TRY(want(r, *f, WireType::Len, "warnings"));
        // A repeated field arrives as several fields with the same number, so each one is appended
        // where the other members are overwritten.
        n.warnings.emplace_back(f->bytes);
        break;
      case 5:
        DORV_TRY(want(r, *f, WireType::Varint, "server_capabilities"));
        n.server_capabilities = f->value;
        break;
      case 6:
        DORV_TRY(want(r, *f, WireType::Varint, "keepalive_interval_secs"));
        n.keepalive_interval_secs = f->value;
        break;
      case 7:
        DORV_TRY(want(r, *f, WireType::Len, "handle_passed_token"));
        n.handle_passed_token = std::string(f->bytes);
        break;
      case 8:
        DORV_TRY(want(r, *f, WireType::Varint, "connection_id"));
        n.connection_id = f->value;
        break;
      default:
        break;
    }
  }
  return n;
}

std::string Refused::encode() const {
  std::string s;
  Writer w(s);
  w.bytes_field(1, reason);
  w.uint_field(2, daemon_min_protocol);
  w.uint_field(3, daemon_max_protocol);
  w.int_field(4, code);
  // Details go out one submessage per pair, in their stored order. For {"a","1"} and {"b","2"}
  // field 5 appears twice.
  for (const auto& [k, v] : details) w.message_field(5, encode_map_entry(k, v));
  w.uint_field(6, retry_after_ms);
  return s;
}

common::Result<Refused, DecodeError> Refused::decode(std::string_view data, int depth) {
  Refused x;
  Reader r(data, "Refused", depth);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    switch (f->number) {
      case 1:
        DORV_TRY(want(r, *f, WireType::Len, "reason"));
        x.reason = std::string(f->bytes);
        break;
      case 2:
        DORV_TRY(want(r, *f, WireType::Varint, "daemon_min_protocol"));
        x.daemon_min_protocol = f->as_u32();
        break;
      case 3:
        DORV_TRY(want(r, *f, WireType::Varint, "daemon_max_protocol"));
        x.daemon_max_protocol = f->as_u32();
        break;
      case 4:
        DORV_TRY(want(r, *f, WireType::Varint, "code"));
        // The code is kept exactly as sent, including negative or unknown values. Code that wants
        // a value within the known range passes it through normalize_refusal_code.
        x.code = f->as_i32();
        break;
      case 5: {
        auto kv = decode_map_entry(r, *f, "details");
        if (!kv) return std::unexpected(kv.error());
        // Pairs are collected in a list, not a map, so a repeated key is kept as a second pair and
        // the order of arrival survives.
        x.details.push_back(std::move(*kv));
        break;
      }
      case 6:
        DORV_TRY(want(r, *f, WireType::Varint, "retry_after_ms"));
        x.retry_after_ms = f->value;
        break;
      default:
        break;
    }
  }
  return x;
}

// A variant holds one alternative at a time, so at most one of the two fields is written. When it
// holds neither, the output is empty, and decoding that gives back a reply whose result was never
// set.
std::string HelloReply::encode() const {
  std::string s;
  Writer w(s);
  if (auto* n = std::get_if<Negotiated>(&result)) w.message_field(1, n->encode());
  if (auto* rf = std::get_if<Refused>(&result)) w.message_field(2, rf->encode());
  return s;
}

// Callers must be ready for a reply without a result: empty input, or input with only unknown
// fields, decodes successfully and leaves result at its default.
common::Result<HelloReply, DecodeError> HelloReply::decode(std::string_view data) {
  HelloReply h;
  Reader r(data, "HelloReply");
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    if (f->number == 1 || f->number == 2) {
      // The later member of the one-of group wins.
      DORV_TRY(want(r, *f, WireType::Len, "result"));
      if (f->number == 1) {
        // Passing depth + 1 keeps the nesting count running, because the inner decode builds a
        // fresh Reader on the bytes and would otherwise know nothing of its parent.
        auto n = Negotiated::decode(f->bytes, r.depth() + 1);
        if (!n) return std::unexpected(n.error());
        // Replaces the whole result. A second Negotiated does not merge with the first, so members
        // set only in the earlier one are gone.
        h.result = std::move(*n);
      } else {
        auto rf = Refused::decode(f->bytes, r.depth() + 1);
        if (!rf) return std::unexpected(rf.error());
        h.result = std::move(*rf);
      }
    }
  }
  return h;
}

std::string HandoffAck::encode() const {
  std::string s;
  Writer w(s);
  w.bytes_field(1, token);
  w.bool_field(2, accepted);
  w.bytes_field(3, error_detail);
  w.uint_field(4, correlation_id);
  return s;
}

// A missing accepted field leaves the member at its default. An encoder that omits zero values
// sends nothing for a refusal, so absence of field 2 is an ordinary case here and not an error.
common::Result<HandoffAck, DecodeError> HandoffAck::decode(std::string_view data) {
  HandoffAck a;
  Reader r(data, "HandoffAck");
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    switch (f->number) {
      case 1:
        DORV_TRY(want(r, *f, WireType::Len, "token"));
        a.token = std::string(f->bytes);
        break;
      case 2:
        DORV_TRY(want(r, *f, WireType::Varint, "accepted"));
        a.accepted = f->as_bool();
        break;
      case 3:
        DORV_TRY(want(r, *f, WireType::Len, "error_detail"));
        a.error_detail = std::string(f->bytes);
        break;
      case 4:
        DORV_TRY(want(r, *f, WireType::Varint, "correlation_id"));
        a.correlation_id = f->value;
        break;
      default:
        break;
    }
  }
  return a;
}

// ---- daemon description ----

std::string Endpoint::encode() const {
  std::string s;
  Writer w(s);
  w.bytes_field(1, namespace_id);
  w.bytes_field(2, path);
  return s;
}

// Either member may be missing and then stays empty; no check demands that namespace_id or path be
// present.
common::Result<Endpoint, DecodeError> Endpoint::decode(std::string_view data, int depth) {
  Endpoint e;
  Reader r(data, "Endpoint", depth);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    if (f->number == 1) {
      DORV_TRY(want(r, *f, WireType::Len, "namespace_id"));
      e.namespace_id = std::string(f->bytes);
    } else if (f->number == 2) {
      DORV_TRY(want(r, *f, WireType::Len, "path"));
      e.path = std::string(f->bytes);
    }
  }
  return e;
}

// With with_legacy false, field 3 is left out entirely and the other fields are unchanged.
// CacheManifest::encode uses that form. The order of writes fixes the exact bytes, which matters
// to anything that compares or hashes the encoding, while decode accepts any order.
void DaemonProcess::encode_to(std::string& out, bool with_legacy) const {
  Writer w(out);
  w.uint_field(1, pid);
  w.bytes_field(2, exe_path);
  // Written only when the optional is set, so a reader can tell a process without an endpoint from
  // one whose endpoint has empty members.
  if (ipc_endpoint) w.message_field(4, ipc_endpoint->encode());
  w.uint_field(5, started_at_unix_ms);
  w.bytes_field(6, boot_id);
  // Presence carries meaning here, so a set value of 0 is written too, as tag byte 0x38 followed
  // by 0x00. With uint_field a timeout of 0 would vanish and come back as "not set".
  if (idle_timeout_secs) w.put_varint(7, *idle_timeout_secs);
  w.bytes_field(8, exe_hash_algorithm);
  w.bytes_field(9, exe_hash);
  // The legacy digest goes last and is always written, also when it is all zeros.
  if (with_legacy) w.put_bytes(3, legacy_exe_sha256);
}

std::string DaemonProcess::encode(bool with_legacy) const {
  std::string s;
  // A starting capacity that spares a few reallocations for a typical record; longer paths simply
  // make the string grow.
  s.reserve(160);
  encode_to(s, with_legacy);
  return s;
}

// Encodes the record and measures it, so it cannot drift from encode_to the way a separate sum
// could, at the cost of a full encoding per call. Keep the string instead of calling both when the
// bytes are needed as well.
std::size_t DaemonProcess::encoded_len(bool with_legacy) const {
  return encode(with_legacy).size();
}

common::Result<DaemonProcess, DecodeError> DaemonProcess::decode(std::string_view data, int depth) {
  DaemonProcess d;
  Reader r(data, "DaemonProcess", depth);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    switch (f->number) {
      case 1:
        DORV_TRY(want(r, *f, WireType::Varint, "pid"));
        d.pid = f->as_u32();
        break;
      case 2:
        DORV_TRY(want(r, *f, WireType::Len, "exe_path"));
        d.exe_path = std::string(f->bytes);
        break;
      case 3:
        DORV_TRY(want(r, *f, WireType::Len, "legacy_exe_sha256"));
        // Stored at whatever length was sent; a digest of the wrong size is not rejected here.
        d.legacy_exe_sha256 = std::string(f->bytes);
        break;
      case 4: {
        DORV_TRY(want(r, *f, WireType::Len, "ipc_endpoint"));
        auto e = Endpoint::decode(f->bytes, r.depth() + 1);
        if (!e) return std::unexpected(e.error());
        d.ipc_endpoint = std::move(*e);
        break;
      }
      case 5:
        DORV_TRY(want(r, *f, WireType::Varint, "started_at_unix_ms"));
        d.started_at_unix_ms = f->value;
        break;
      case 6:
        DORV_TRY(want(r, *f, WireType::Len, "boot_id"));
        d.boot_id = std::string(f->bytes);
        break;
      case 7:
        DORV_TRY(want(r, *f, WireType::Varint, "idle_timeout_secs"));
        // Assigning sets the optional even when the value is 0, which mirrors the put_varint in
        // encode_to.
        d.idle_timeout_secs = f->as_u32();
        break;
      case 8:
        DORV_TRY(want(r, *f, WireType::Len, "exe_hash_algorithm"));
        d.exe_hash_algorithm = std::string(f->bytes);
        break;
      case 9:
        DORV_TRY(want(r, *f, WireType::Len, "exe_hash"));
        d.exe_hash = std::string(f->bytes);
        break;
      default:
        break;
    }
  }
  return d;
}

// ---- service definitions ----

std::string HttpServerCapability::encode() const {
  std::string s;
  Writer w(s);
  w.bytes_field(1, bind_addr);
  w.bytes_field(2, health_path);
  w.bytes_field(3, display_name);
  return s;
}

common::Result<HttpServerCapability, DecodeError> HttpServerCapability::decode(
    std::string_view data, int depth) {
  HttpServerCapability h;
  Reader r(data, "HttpServerCapability", depth);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    // Maps the field number to its destination, with null for an unknown number, so one type check
    // and one copy serve all three strings.
    std::string* dst = f->number == 1   ? &h.bind_addr
                       : f->number == 2 ? &h.health_path
                       : f->number == 3 ? &h.display_name
                                        : nullptr;
    if (dst) {
      DORV_TRY(want(r, *f, WireType::Len, "field"));
      *dst = std::string(f->bytes);
    }
  }
  return h;
}

// The flag can hold back http_server even when it is set, which gives the encoding of a definition
// without that field. It cannot force the field out when the optional is empty.
std::string ServiceDefinition::encode(bool with_http_server) const {
  std::string s;
  Writer w(s);
  w.bytes_field(1, service_name);
  w.bytes_field(2, binary_path);
  w.int_field(3, isolation);
  w.bytes_field(4, explicit_instance);
  w.bytes_field(5, per_version_binary_dir);
  w.bytes_field(6, min_version);
  // Empty strings in the list are written as well, so the number of entries survives a round trip.
  for (const auto& v : version_allow_list) w.put_bytes(7, v);
  for (const auto& [k, v] : labels) w.message_field(8, encode_map_entry(k, v));
  if (with_http_server && http_server) w.message_field(10, http_server->encode());
  return s;
}

// Decoding checks only wire types. A definition without service_name or binary_path, or with an
// unknown isolation number, still succeeds, so such rules must be enforced by the caller.
common::Result<ServiceDefinition, DecodeError> ServiceDefinition::decode(std::string_view data) {
  ServiceDefinition d;
  Reader r(data, "ServiceDefinition");
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    switch (f->number) {
      case 1:
        DORV_TRY(want(r, *f, WireType::Len, "service_name"));
        d.service_name = std::string(f->bytes);
        break;
      case 2:
        DORV_TRY(want(r, *f, WireType::Len, "binary_path"));
        d.binary_path = std::string(f->bytes);
        break;
      case 3:
        DORV_TRY(want(r, *f, WireType::Varint, "isolation"));
        d.isolation = f->as_i32();
        break;
      case 4:
        DORV_TRY(want(r, *f, WireType::Len, "explicit_instance"));
        d.explicit_instance = std::string(f->bytes);
        break;
      case 5:
        DORV_TRY(want(r, *f, WireType::Len, "per_version_binary_dir"));
        d.per_version_binary_dir = std::string(f->bytes);
        break;
      case 6:
        DORV_TRY(want(r, *f, WireType::Len, "min_version"));
        d.min_version = std::string(f->bytes);
        break;
      case 7:
        DORV_TRY(want(r, *f, WireType::Len, "version_allow_list"));
        d.version_allow_list.emplace_back(f->bytes);
        break;
      case 8: {
        auto kv = decode_map_entry(r, *f, "labels");
        if (!kv) return std::unexpected(kv.error());
        // As with refusal details, duplicate label keys are kept in order and not merged.
        d.labels.push_back(std::move(*kv));
        break;
      }
      case 10: {
        DORV_TRY(want(r, *f, WireType::Len, "http_server"));
        auto h = HttpServerCapability::decode(f->bytes, r.depth() + 1);
        if (!h) return std::unexpected(h.error());
        d.http_server = std::move(*h);
        break;
      }
      default:
        break;
    }
  }
  return d;
}

// ---- cache manifest ----

std::string CacheManifest::encode() const {
  // The fields are written in ascending number, and self_sha256 goes out just as the struct holds
  // it; encoding neither computes nor checks it. Whoever sets it has to do so before calling this.
  std::string s;
  Writer w(s);
  w.bytes_field(1, service_name);
  w.bytes_field(2, service_version);
  w.bytes_field(3, field3);
  w.uint_field(4, created_at_unix_ms);
  w.uint_field(5, field5);
  for (const auto& e : entries) {
    std::string m;
    Writer ew(m);
    ew.bytes_field(1, e.path);
    ew.uint_field(2, e.entry_kind);
    // Puts back the unknown fields that decode saved, tags included, so rewriting a manifest does
    // not lose what another writer added to an entry. They follow path and entry_kind even if they
    // stood before them in the input.
    ew.raw(e.other_fields);
    w.message_field(10, m);
  }
  // The daemon record is embedded without the legacy digest. A manifest whose daemon carries field
  // 3 decodes with it, but encoding it again drops that field.
  if (daemon) w.message_field(20, daemon->encode(false));
  // The bytes are an already encoded submessage that is passed through as it is; the same holds
  // for the elements of field50 and for field104.
  if (field30) w.message_field(30, *field30);
  w.bytes_field(40, field40);
  for (const auto& m : field50) w.message_field(50, m);
  for (const auto& x : field51) w.put_bytes(51, x);
  if (http_server) w.message_field(60, http_server->encode());
  w.bytes_field(70, field70);
  w.uint_field(100, schema_version);
  w.bytes_field(101, media_type);
  w.bytes_field(102, self_sha256);
  if (host) {
    std::string m;
    Writer hw(m);
    hw.bytes_field(1, host->host_name);
    hw.bytes_field(2, host->machine_id);
    hw.bytes_field(3, host->boot_id);
    hw.uint_field(4, host->volume_serial);
    hw.bytes_field(5, host->field5);
    w.message_field(103, m);
  }
  if (field104) w.message_field(104, *field104);
  w.uint_field(105, field105);
  return s;
}

// Follows the pattern of the other decoders, with lists appended to and single members
// overwritten. Unknown fields at this level are dropped, unlike those inside an entry, so a decode
// followed by an encode is not byte for byte the same for every input.
common::Result<CacheManifest, DecodeError> CacheManifest::decode(std::string_view data) {
  CacheManifest c;
  Reader r(data, "CacheManifest");
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    // These helpers join the type check and the store. They return a Result because a failure
    // inside a lambda can only leave the lambda; the DORV_TRY at the call passes it on from
    // decode. They capture the current field by reference, so they are created anew in each round.
    auto str = [&](std::string& dst, std::string_view name) -> common::Result<void, DecodeError> {
      DORV_TRY(want(r, *f, WireType::Len, name));
      dst = std::string(f->bytes);
      return {};
    };
    auto u64 = [&](std::uint64_t& dst, std::string_view name) -> common::Result<void, DecodeError> {
      DORV_TRY(want(r, *f, WireType::Varint, name));
      dst = f->value;
      return {};
    };
    switch (f->number) {
      case 1:
        DORV_TRY(str(c.service_name, "service_name"));
        break;
      case 2:
        DORV_TRY(str(c.service_version, "service_version"));
        break;
      case 3:
        DORV_TRY(str(c.field3, "field3"));
        break;
      case 4:
        DORV_TRY(u64(c.created_at_unix_ms, "created_at_unix_ms"));
        break;
      case 5:
        DORV_TRY(u64(c.field5, "field5"));
        break;
      case 10: {
        auto nr = r.nested(*f, "CacheManifestEntry");
        if (!nr) return std::unexpected(nr.error());
        CacheManifestEntry e;
        while (!nr->done()) {
          auto ef = nr->next();
          if (!ef) return std::unexpected(ef.error());
          if (ef->number == 1) {
            DORV_TRY(want(*nr, *ef, WireType::Len, "path"));
            e.path = std::string(ef->bytes);
          } else if (ef->number == 2) {
            DORV_TRY(want(*nr, *ef, WireType::Varint, "entry_kind"));
            e.entry_kind = ef->as_u32();
          } else {
            // The field is saved in its raw form, and several unknown fields line up one after
            // another in order of arrival. Encode can then write the string back without
            // understanding it.
            e.other_fields.append(ef->raw);
          }
        }
        // Added only after the whole entry has been read. An error midway returns from decode, so
        // no partial entry can be seen.
        c.entries.push_back(std::move(e));
        break;
      }
      case 20: {
        DORV_TRY(want(r, *f, WireType::Len, "daemon"));
        auto d = DaemonProcess::decode(f->bytes, r.depth() + 1);
        if (!d) return std::unexpected(d.error());
        c.daemon = std::move(*d);
        break;
      }
      case 30:
        DORV_TRY(want(r, *f, WireType::Len, "field30"));
        c.field30 = std::string(f->bytes);
        break;
      case 40:
        DORV_TRY(str(c.field40, "field40"));
        break;
      case 50:
        DORV_TRY(want(r, *f, WireType::Len, "field50"));
        c.field50.emplace_back(f->bytes);
        break;
      case 51:
        DORV_TRY(want(r, *f, WireType::Len, "field51"));
        c.field51.emplace_back(f->bytes);
        break;
      case 60: {
        DORV_TRY(want(r, *f, WireType::Len, "http_server"));
        auto h = HttpServerCapability::decode(f->bytes, r.depth() + 1);
        if (!h) return std::unexpected(h.error());
        c.http_server = std::move(*h);
        break;
      }
      case 70:
        DORV_TRY(str(c.field70, "field70"));
        break;
      case 100:
        DORV_TRY(want(r, *f, WireType::Varint, "schema_version"));
        c.schema_version = f->as_u32();
        break;
      case 101:
        DORV_TRY(str(c.media_type, "media_type"));
        break;
      case 102:
        DORV_TRY(str(c.self_sha256, "self_sha256"));
        break;
      case 103: {
        auto nr = r.nested(*f, "host");
        if (!nr) return std::unexpected(nr.error());
        // A fresh host is filled and then assigned, so a repeated field 103 replaces the earlier
        // host as a whole.
        ManifestHost h;
        while (!nr->done()) {
          auto hf = nr->next();
          if (!hf) return std::unexpected(hf.error());
          if (hf->number == 4) {
            DORV_TRY(want(*nr, *hf, WireType::Varint, "volume_serial"));
            h.volume_serial = hf->value;
          } else if (hf->number >= 1 && hf->number <= 5) {
            DORV_TRY(want(*nr, *hf, WireType::Len, "field"));
            // The index is the field number less one: number 1 gives host_name and number 5 gives
            // field5 at index 4. The null at index 3 stands for volume_serial, which the branch
            // above has already taken, so it is not dereferenced. Changing the branches or the
            // range means changing this table.
            std::string* dst[] = {&h.host_name, &h.machine_id, &h.boot_id, nullptr, &h.field5};
            *dst[hf->number - 1] = std::string(hf->bytes);
          }
        }
        c.host = std::move(h);
        break;
      }
      case 104:
        DORV_TRY(want(r, *f, WireType::Len, "field104"));
        c.field104 = std::string(f->bytes);
        break;
      case 105:
        DORV_TRY(u64(c.field105, "field105"));
        break;
      default:
        break;
    }
  }
  return c;
}

// Keeps codes 0 to 9 and turns anything else into 0, so a later switch need not deal with codes
// from a newer or faulty peer. For example 9 stays 9, while 10 and -1 become 0.
std::int32_t normalize_refusal_code(std::int32_t code) {
  return code >= 10 || code < 0 ? 0 : code;
}

}  // namespace ravelproc::broker
