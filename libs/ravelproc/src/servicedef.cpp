/*
 * Checks, installs and reads service definitions, each kept as an encoded file named after its
 * service. install_service_definition picks the directory and hands over to
 * install_service_definition_in, which validates the definition, requires a private directory and
 * replaces the file whole. read_service_definition goes the other way and demands that the name
 * inside the file equals the name asked for. Failures travel as a ServiceDefinitionError, whose
 * kind decides which of its other members are filled and used by message().
 */
#include "ravelproc/servicedef.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/read_file.hpp"
#include "ravelproc/env.hpp"
#include "ravelproc/host.hpp"
#include "ravelproc/manifest.hpp"

namespace ravelproc::servicedef {

namespace {
using K = ServiceDefinitionError::Kind;

ServiceDefinitionError name_err(naming::NameError e) {
  ServiceDefinitionError x{K::Name};
  x.name = std::move(e);
  return x;
}
// For a relative path the three parts are the offending text, "binary_path" and "must be
// absolute"; message() shows the field first, then the quoted value, then the reason in
// parentheses.
ServiceDefinitionError field_err(std::string value, std::string field, std::string reason) {
  ServiceDefinitionError x{K::InvalidField};
  x.value = std::move(value);
  x.field = std::move(field);
  x.reason = std::move(reason);
  return x;
}
ServiceDefinitionError isolation_err(std::string reason) {
  ServiceDefinitionError x{K::InvalidIsolation};
  x.reason = std::move(reason);
  return x;
}
ServiceDefinitionError io_err(common::IoError e) {
  ServiceDefinitionError x{K::Io};
  x.io = std::move(e);
  return x;
}

// Creates the directory if needed, then asks separately whether it is private. Failing to create
// it or to inspect it is an Io error; a clear "no" is InsecureDirectory with the path, so the
// caller can tell which directory to fix.
common::Result<void, ServiceDefinitionError> check_dir(const std::filesystem::path& dir) {
  if (auto e = env::ensure_private_directory(dir); !e) return std::unexpected(io_err(e.error()));
  auto p = env::is_private_directory(dir);
  if (!p) return std::unexpected(io_err(p.error()));
  if (!*p) {
    ServiceDefinitionError x{K::InsecureDirectory};
    x.path = dir.string();
    return std::unexpected(x);
  }
  return {};
}

common::Result<std::filesystem::path, ServiceDefinitionError> write_def(
    const std::filesystem::path& file, const std::string& bytes) {
  // Other processes read these files: replace them whole, never leave a half-written one.
  auto w = manifest::write_file_atomically(file, bytes);
  if (!w) return std::unexpected(io_err(w.error().io));
  return file;
}

}  // namespace

std::string ServiceDefinitionError::message() const {
  switch (kind) {
    case K::Io:
      return "service-definition I/O failed: " + io.message();
    case K::Decode:
      return "service-definition protobuf decode failed: " + decode.text;
    case K::Name:
      return name.message();
    case K::InsecureDirectory:
      return "service-definition directory has insecure permissions: " + path;
    case K::NameMismatch:
      return "service-definition requested " + naming::quoted(requested) + " but file declares " +
             naming::quoted(declared);
    case K::InvalidField:
      return "service-definition " + field + " is invalid: " + naming::quoted(value) + " (" +
             reason + ")";
    case K::InvalidIsolation:
      return "service-definition isolation is invalid: " + reason;
  }
  return {};
}

// Judges the spelling alone and does not touch the disk. Unix and Windows forms are both accepted
// whatever the host is.
bool is_absolute_path(std::string_view p) {
  if (!p.empty() && p[0] == '/') {
    // "//server/share" and "/x" are absolute; a lone "\" without a drive is not (below).
    return true;
  }
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // A separator must follow the colon: "C:/x" passes, while "C:x", which Windows takes relative to
  // the drive's current directory, does not.
  if (p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) &&
      p[1] == ':' && sep(p[2])) {
    return true;
  }
  if (p.size() >= 3 && p[0] == '\\' && p[1] == '\\') return true;  // UNC, \\?\ and \\.\ forms
  return false;
}

// Stops at the first failure, so the order of the checks decides which error a caller sees. Both
// names must be well formed before they are compared.
common::Result<void, ServiceDefinitionError> validate_service_definition(
    const ServiceDefinition& d, std::string_view requested) {
  if (auto v = naming::validate_service_name(requested); !v)
    return std::unexpected(name_err(v.error()));
  if (auto v = naming::validate_service_name(d.service_name); !v)
    return std::unexpected(name_err(v.error()));
  // Compared byte for byte, so a difference in letter case is a mismatch.
  if (d.service_name != requested) {
    ServiceDefinitionError x{K::NameMismatch};
    x.requested = std::string(requested);
    x.declared = d.service_name;
    return std::unexpected(x);
  }
  if (d.binary_path.empty())
    return std::unexpected(field_err(d.binary_path, "binary_path", "must not be empty"));
  if (!is_absolute_path(d.binary_path))
    return std::unexpected(field_err(d.binary_path, "binary_path", "must be absolute"));
  // Empty means not set here and passes, unlike binary_path, which is required.
  if (!d.per_version_binary_dir.empty() && !is_absolute_path(d.per_version_binary_dir)) {
    return std::unexpected(
        field_err(d.per_version_binary_dir, "per_version_binary_dir", "must be absolute"));
  }
  if (!d.min_version.empty()) {
    if (auto v = naming::validate_version(d.min_version); !v)
      return std::unexpected(name_err(v.error()));
  }
  // An empty list passes, but there is no exemption for an empty entry: each one goes through
  // validate_version.
  for (const auto& v : d.version_allow_list) {
    if (auto r = naming::validate_version(v); !r) return std::unexpected(name_err(r.error()));
  }
  // The isolation value and explicit_instance must agree: 0 and 1 forbid an instance name, 2
  // requires one. Any other number, such as 3, is refused, so a new value needs its own case here
  // before it can be installed.
  switch (d.isolation) {
    case 0:
    case 1:
      if (!d.explicit_instance.empty()) {
        return std::unexpected(
            isolation_err("explicit_instance must be empty unless isolation is EXPLICIT_INSTANCE"));
      }
      break;
    case 2:
      if (d.explicit_instance.empty())
        return std::unexpected(isolation_err("EXPLICIT_INSTANCE requires explicit_instance"));
      // The instance name follows the same rules as a service name.
      if (auto v = naming::validate_service_name(d.explicit_instance); !v)
        return std::unexpected(name_err(v.error()));
      break;
    default:
      return std::unexpected(isolation_err("unknown BrokerIsolation value"));
  }
  return {};
}

// A path given through the environment wins and is used as it stands, without "services" added.
std::filesystem::path service_definition_dir() {
  if (auto p = env::read_path(env::kServiceDefDir)) return *p;
  return host::config_path("ravelproc") / "services";
}

ServiceDefinition new_service_definition() {
  return ServiceDefinition{};
}

common::Result<std::filesystem::path, ServiceDefinitionError> install_service_definition_in(
    const std::filesystem::path& dir, const ServiceDefinition& def) {
  // Runs before check_dir, so a bad definition is refused without creating a directory. The
  // definition is checked against its own name, which means NameMismatch cannot arise here.
  if (auto v = validate_service_definition(def, def.service_name); !v)
    return std::unexpected(v.error());
  if (auto c = check_dir(dir); !c) return std::unexpected(c.error());
  if (auto v = validate_service_definition(def, def.service_name); !v)
    return std::unexpected(v.error());
  if (auto v = naming::validate_service_name(def.service_name); !v)
    return std::unexpected(name_err(v.error()));
  // On success the caller gets the full path of the file, for service "abc" dir/abc.servicedef. An
  // existing definition of that name is replaced.
  return write_def(dir / (def.service_name + ".servicedef"), def.encode(false));
}

common::Result<std::filesystem::path, ServiceDefinitionError> install_service_definition(
    const ServiceDefinition& def) {
  return install_service_definition_in(service_definition_dir(), def);
}

// Puts the other encoding beside the first under its own suffix, so both can exist for one service
// in the same directory. read_service_definition opens only the .servicedef file.
common::Result<std::filesystem::path, ServiceDefinitionError> install_service_definition_v2(
    const std::filesystem::path& dir, const ServiceDefinition& def) {
  if (auto c = check_dir(dir); !c) return std::unexpected(c.error());
  if (auto v = naming::validate_service_name(def.service_name); !v)
    return std::unexpected(name_err(v.error()));
  return write_def(dir / (def.service_name + ".servicedef.v2"), def.encode(true));
}

common::Result<ServiceDefinition, ServiceDefinitionError> read_service_definition(
    const std::filesystem::path& dir, std::string_view name) {
  // The name becomes part of a file path below, so it has to pass the naming rules before the path
  // is built.
  if (auto v = naming::validate_service_name(name); !v) return std::unexpected(name_err(v.error()));
  auto file = dir / (std::string(name) + ".servicedef");
  // A definition is a few hundred bytes; a megabyte is far past any real one.
  auto read = common::read_file(file, common::kMiB);
  // A definition that does not exist is an Io error like other read failures; there is no separate
  // empty result.
  if (!read) return std::unexpected(io_err(common::IoError::os_error(read.error().code)));
  const std::string& bytes = *read;
  auto d = ServiceDefinition::decode(bytes);
  if (!d) {
    ServiceDefinitionError x{K::Decode};
    x.decode = d.error();
    return std::unexpected(x);
  }
  // Catches a file that was renamed or copied: if a.servicedef declares "b", asking for "a" fails
  // and the error carries both names.
  if (d->service_name != name) {
    ServiceDefinitionError x{K::NameMismatch};
    x.requested = std::string(name);
    x.declared = d->service_name;
    return std::unexpected(x);
  }
  return std::move(*d);
}

}  // namespace ravelproc::servicedef
