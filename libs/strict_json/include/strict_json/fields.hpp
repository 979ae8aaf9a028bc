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
//     v("quiet", o.quiet, strict_json::defaulted_or_null);        // absent or null: false
//     v.custom("args", o.args, strict_json::defaulted, read_args, write_args);
//   };
//   constexpr strict_json::Fields kLaunch{"struct Launch", launch_fields};
//
// A union of such records, internally tagged, takes one field list per variant in variant order:
//
//   constexpr std::string_view kOps[] = {"start", "stop"};
//   constexpr std::string_view kNames[] = {"Start", "Stop"};
//   constexpr auto kRequest = strict_json::tagged<Request>("op", "Request", kOps, kNames,
//                                                          start_fields, no_fields);
//   kRequest.read(r, request);   // "internally tagged enum Request", "struct variant Request::Start"
//   kRequest.write(w, request);  // {"op":"start", ...the variant's members}
//
//   strict_json::Status read_json(strict_json::Reader& r, Launch& out) {
//     return kLaunch.read(r, out);
//   }
//   void write_json(strict_json::Writer& w, const Launch& in) { kLaunch.write(w, in); }
//
// Reading is Reader::read_record over the visitor's keys (declaration order for "missing field"
// and the positional form); writing is one object with the keys in the same order. A custom field
// reads through `Status read(Reader&, M&)` and writes through `void write(Writer&, key, const M&)`,
// which writes the key itself (or leaves the member out); a record that is only ever read (another
// program's output) names `strict_json::not_written` instead. A member that may have no JSON form
// (a path that is not UTF-8) writes through `Status write(...)`, and its record through try_write,
// which returns the first such failure (the text written is then not to be used).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace strict_json {

// How one key is read (its presence) and written (always, or left out when absent).
struct FieldOptions {
  Presence presence = Presence::required;
  bool omit_absent = false;         // an empty std::optional is not written
  bool omit_empty = false;          // false, or an empty string or container, is not written
  bool null_reads_default = false;  // null reads as the member's default, not as a type error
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
// Absent or null reads as the default: a client's `"interrupt": null` is false.
inline constexpr FieldOptions defaulted_or_null{Presence::defaulted, false, false, true};

// The writer of a custom field in a record that is only read (a peer's document, taken as it
// comes): writing such a record does not compile.
struct NotWritten {};
inline constexpr NotWritten not_written{};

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
  void operator()(std::string_view, M& m, FieldOptions o = {}) {
    if (at++ != want) return;
    if (o.null_reads_default && r.peek() == Kind::null) {
      m = M{};
      status = r.read_null();
      return;
    }
    status = r.read(m);
  }
  template <class M, class R, class W>
  void custom(std::string_view, M& m, FieldOptions, R&& read, W&&) {
    if (at++ == want) status = read(r, m);
  }
};

// Writes every key in order; keeps the first failure of a custom writer that can fail.
struct WriteAll {
  Writer& w;
  Status status{};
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
    static_assert(!std::is_same_v<std::decay_t<W>, NotWritten>, "this record is only read");
    if constexpr (std::is_same_v<decltype(write(w, name, m)), Status>) {
      auto s = write(w, name, m);
      if (!s && status) status = std::move(s);
    } else {
      write(w, name, m);
    }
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

  // As read: a list is itself the reader of a custom field, a section object of a record read
  // into the members the list names.
  template <class T>
  Status operator()(Reader& r, T& out) const {
    return read(r, out);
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

  // As write_members and write, for a record with a member that may have no JSON form.
  template <class T>
  Status try_write_members(Writer& w, const T& in) const {
    fields_detail::WriteAll v{w};
    List{}(v, in);
    return std::move(v.status);
  }
  template <class T>
  Status try_write(Writer& w, const T& in) const {
    w.begin_object();
    auto s = try_write_members(w, in);
    w.end_object();
    return s;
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

// The list of a variant without members: any members beside the tag are ignored.
inline constexpr auto no_fields = [](auto&, auto&) {};

namespace fields_detail {
// Calls f.template operator()<I>() for the I equal to `index` (below N).
template <std::size_t N, class F>
void at_index(std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (f.template operator()<I>(), true) : false) || ...);
  }(std::make_index_sequence<N>{});
}
}  // namespace fields_detail

// An internally tagged union of records: `tag_key` holds the variant's word, the variant's members
// stand beside it (Reader::read_tagged), each variant read and written through its field list.
template <class Variant, class... Lists>
class Tagged {
  static_assert(sizeof...(Lists) == std::variant_size_v<Variant>, "one field list per variant");

 public:
  // `words`: the tag's values; `names`: the variants in errors ("struct variant <name>::<names>").
  constexpr Tagged(std::string_view tag_key, std::string_view name,
                   std::span<const std::string_view> words, std::span<const std::string_view> names)
      : tag_key_(tag_key), name_(name), words_(words), names_(names) {}

  std::string_view word(const Variant& value) const { return words_[value.index()]; }

  Status read(Reader& r, Variant& out) const {
    const std::string expected = "internally tagged enum " + std::string(name_);
    return r.read_tagged(tag_key_, words_, expected, [&](Reader& m, std::size_t op) -> Status {
      Status status{};
      fields_detail::at_index<sizeof...(Lists)>(op, [&]<std::size_t I>() {
        using List = std::tuple_element_t<I, std::tuple<Lists...>>;
        const std::string shape = "struct variant " + std::string(name_) + "::" +
                                  std::string(names_[I]);
        std::variant_alternative_t<I, Variant> member{};
        status = Fields<List>(shape, List{}).read(m, member);
        if (status) out.template emplace<I>(std::move(member));
      });
      return status;
    });
  }

  // The tag and the variant's members, without the braces.
  Status write_members(Writer& w, const Variant& value) const {
    w.field(tag_key_, word(value));
    Status status{};
    fields_detail::at_index<sizeof...(Lists)>(value.index(), [&]<std::size_t I>() {
      using List = std::tuple_element_t<I, std::tuple<Lists...>>;
      status = Fields<List>(names_[I], List{}).try_write_members(w, std::get<I>(value));
    });
    return status;
  }

  Status write(Writer& w, const Variant& value) const {
    w.begin_object();
    auto s = write_members(w, value);
    w.end_object();
    return s;
  }

 private:
  std::string_view tag_key_;
  std::string_view name_;
  std::span<const std::string_view> words_;
  std::span<const std::string_view> names_;
};

template <class Variant, class... Lists>
constexpr Tagged<Variant, Lists...> tagged(std::string_view tag_key, std::string_view name,
                                           std::span<const std::string_view> words,
                                           std::span<const std::string_view> names, Lists...) {
  return Tagged<Variant, Lists...>(tag_key, name, words, names);
}

}  // namespace strict_json
