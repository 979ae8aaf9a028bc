#pragma once
// One field list per record, read and written from the same place.
//
// A record names each of its keys once, in a visitor that both the reader and the writer walk:
//
//   constexpr auto launch_fields = [](auto& v, auto& o) {
//     v("id", o.id);                                              // required, always written
//     v("port", o.port, strict_json::defaulted);                  // absent keeps the default
//     v("note", o.note, strict_json::optional_omitted);           // absent: none; none: left out
//     v("tags", o.tags, strict_json::defaulted_omit_empty);       // absent: empty; empty: left out
//     v.custom("args", o.args, strict_json::defaulted, read_args, write_args);
//   };
//   constexpr strict_json::Fields kLaunch{"struct Launch", launch_fields};
//
//   strict_json::Status read_json(strict_json::Reader& r, Launch& out) {
//     return kLaunch.read(r, out);
//   }
//   void write_json(strict_json::Writer& w, const Launch& in) { kLaunch.write(w, in); }
//
// Reading is Reader::read_record over the visitor's keys (declaration order for "missing field"
// and the positional form); writing is one object with the keys in the same order. A custom field
// reads through `Status read(Reader&, M&)` and writes through `void write(Writer&, key, const M&)`,
// which writes the key itself (or leaves the member out).
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace strict_json {

// How one key is read (its presence) and written (always, or left out when absent).
struct FieldOptions {
  Presence presence = Presence::required;
  bool omit_absent = false;  // an empty std::optional is not written
  bool omit_empty = false;   // false, or an empty string or container, is not written
};

inline constexpr FieldOptions required{};
inline constexpr FieldOptions defaulted{Presence::defaulted};
inline constexpr FieldOptions optional{Presence::optional};
// Absent reads as the default (none), and none is not written.
inline constexpr FieldOptions defaulted_omitted{Presence::defaulted, true};
inline constexpr FieldOptions optional_omitted{Presence::optional, true};
// Absent reads as false (or empty), and false (or empty) is not written: a switch or a list that
// only shows when set.
inline constexpr FieldOptions defaulted_omit_empty{Presence::defaulted, false, true};

namespace fields_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Lists the keys with their presence, for Reader::read_record.
struct Collect {
  std::vector<Field> out;
  template <class M>
  void operator()(std::string_view name, M&, FieldOptions o = {}) {
    out.push_back({name, o.presence});
  }
  template <class M, class R, class W>
  void custom(std::string_view name, M&, FieldOptions o, R&&, W&&) {
    out.push_back({name, o.presence});
  }
};

// Reads the value of the key at `want` into its member.
struct ReadAt {
  Reader& r;
  std::size_t want;
  std::size_t at = 0;
  Status status{};
  template <class M>
  void operator()(std::string_view, M& m, FieldOptions = {}) {
    if (at++ == want) status = r.read(m);
  }
  template <class M, class R, class W>
  void custom(std::string_view, M& m, FieldOptions, R&& read, W&&) {
    if (at++ == want) status = read(r, m);
  }
};

// Writes every key in order.
struct WriteAll {
  Writer& w;
  template <class M>
  void operator()(std::string_view name, const M& m, FieldOptions o = {}) {
    if constexpr (is_optional<M>::value) {
      if (o.omit_absent && !m) return;
    } else if constexpr (std::is_same_v<M, bool>) {
      if (o.omit_empty && !m) return;
    } else if constexpr (requires { m.empty(); }) {
      if (o.omit_empty && m.empty()) return;
    }
    w.field(name, m);
  }
  template <class M, class R, class W>
  void custom(std::string_view name, const M& m, FieldOptions, R&&, W&& write) {
    write(w, name, m);
  }
};

}  // namespace fields_detail

// How a record reads beside its keys.
struct Shape {
  bool deny_unknown_fields = false;
  bool allow_array = true;  // accept the positional form [v1, v2, ...]
  // What surplus elements of the positional form are said to miss (see Record).
  std::string_view surplus_expected = {};
};

// A record's reader and writer over its one field list (a visitor `(v, record)`).
template <class List>
class Fields {
 public:
  // `expected` names the record in type and length errors ("struct Launch").
  constexpr Fields(std::string_view expected, List, Shape shape = {})
      : expected_(expected), shape_(shape) {}

  template <class T>
  Status read(Reader& r, T& out) const {
    const Record record{expected_, keys<T>(), shape_.deny_unknown_fields, shape_.allow_array,
                        shape_.surplus_expected};
    return r.read_record(record, [&](Reader& f, std::size_t i) -> Status {
      fields_detail::ReadAt v{f, i};
      List{}(v, out);
      return std::move(v.status);
    });
  }

  // The members of the record without the braces, for records that add keys of their own.
  template <class T>
  void write_members(Writer& w, const T& in) const {
    fields_detail::WriteAll v{w};
    List{}(v, in);
  }

  template <class T>
  void write(Writer& w, const T& in) const {
    w.begin_object();
    write_members(w, in);
    w.end_object();
  }

  // The keys in declaration order, listed once per record type.
  template <class T>
  static std::span<const Field> keys() {
    static const std::vector<Field> list = [] {
      fields_detail::Collect c;
      T probe{};
      List{}(c, probe);
      return std::move(c.out);
    }();
    return list;
  }

 private:
  std::string_view expected_;
  Shape shape_;
};

}  // namespace strict_json
