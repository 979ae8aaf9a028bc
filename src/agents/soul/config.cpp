/*
 * Loads and saves the user's soul bindings and defines their JSON form. Loading goes from a
 * size-capped read to a parse into SoulsConfig; saving serializes the whole configuration and
 * replaces the file through an atomic write. The source kind reader and writer here also serve the
 * cache's metadata records.
 */
#include "agents/soul/config.hpp"

#include <chrono>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/read_file.hpp"
#include "strict_json/fields.hpp"

namespace dorv::soul {

namespace sj = strict_json;
namespace fs = std::filesystem;

namespace {

constexpr auto binding_fields = [](auto& v, auto& o) {
  v("source", o.source);
  v.custom("kind", o.kind, sj::required, read_source_kind, write_source_kind);
  v("git_ref", o.git_ref, sj::optional_omitted);
  v("updated_at", o.updated_at);
};
constexpr sj::Fields kBinding{"struct SoulBinding", binding_fields};

// This and write_orgs give the map the function signatures that a custom field takes.
sj::Status read_orgs(sj::Reader& r, std::map<std::string, SoulBinding>& out) {
  return r.read(out);
}
void write_orgs(sj::Writer& w, std::string_view key, const std::map<std::string, SoulBinding>& m) {
  w.field(key, m);
}

constexpr auto config_fields = [](auto& v, auto& o) {
  v("version", o.version, sj::defaulted);
  v("auto_discover_github_org", o.auto_discover_github_org, sj::defaulted);
  // "default" is a C++ keyword, so the member cannot share the key's name.
  v("default", o.default_binding, sj::optional_omitted);
  v.custom("orgs", o.orgs, sj::defaulted, read_orgs, write_orgs);
};
constexpr sj::Fields kConfig{"struct SoulsConfig", config_fields};

}  // namespace

sj::Status read_source_kind(sj::Reader& r, SoulSourceKind& out) {
  // The index of the matched name is cast straight to the enum, so this order must equal the order
  // of the SoulSourceKind enumerators. The names must also agree with source_kind_name, which does
  // the writing.
  static constexpr std::string_view names[] = {"git", "http_file", "local_dir", "local_file"};
  auto i = r.read_variant(names);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<SoulSourceKind>(*i);
  return {};
}
void write_source_kind(sj::Writer& w, std::string_view key, const SoulSourceKind& kind) {
  w.field(key, source_kind_name(kind));
}

sj::Status read_json(sj::Reader& r, SoulBinding& out) {
  return kBinding.read(r, out);
}
void write_json(sj::Writer& w, const SoulBinding& in) {
  kBinding.write(w, in);
}
sj::Status read_json(sj::Reader& r, SoulsConfig& out) {
  return kConfig.read(r, out);
}
void write_json(sj::Writer& w, const SoulsConfig& in) {
  kConfig.write(w, in);
}

fs::path souls_config_path(const fs::path& home) {
  return home / ".dorv" / "souls.json";
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(common::unix_seconds_now());
}

common::Result<SoulsConfig> load_souls_config(const fs::path& home) {
  const auto path = souls_config_path(home);
  std::error_code ec;
  // Only a definite "not there" yields the defaults. If the lookup itself fails, the read below
  // runs and reports the error, so an unreachable file is not mistaken for an empty configuration.
  if (!fs::exists(path, ec) && !ec) return SoulsConfig{};
  auto text = common::read_file(path, common::kMiB);
  if (!text) return common::fail(text.error().message());
  auto parsed = sj::parse<SoulsConfig>(*text);
  if (!parsed) return common::fail("invalid " + path.string() + ": " + parsed.error().message());
  return std::move(*parsed);
}

std::string serialize_souls_config(const SoulsConfig& config) {
  sj::Writer w(sj::Style::pretty);
  w.value(config);
  return w.take() + "\n";
}

common::Result<void> save_souls_config(const fs::path& home, const SoulsConfig& config) {
  const auto path = souls_config_path(home);
  std::error_code ec;
  // The error is not examined here: if the directory is missing, the write that follows fails and
  // reports it.
  fs::create_directories(path.parent_path(), ec);
  if (auto w = common::atomic_file::write(path, serialize_souls_config(config)); !w)
    return common::fail(w.error().message());
  return {};
}

}  // namespace dorv::soul
