#pragma once
// Service definitions: how the broker reaches and starts a backend service. Validated, then
// installed as files in an owner-only services folder.
#include <expected>
#include <filesystem>
#include <string>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "ravelproc/broker_messages.hpp"
#include "ravelproc/naming.hpp"

namespace ravelproc::servicedef {

using broker::ServiceDefinition;

struct ServiceDefinitionError {
  enum class Kind {
    Io,
    Decode,
    Name,
    InsecureDirectory,
    NameMismatch,
    InvalidField,
    InvalidIsolation
  } kind;
  common::IoError io{};
  wire::DecodeError decode{};
  naming::NameError name{naming::NameError::Kind::InvalidName, {}, {}, 0, 0};
  std::string path;                  // InsecureDirectory
  std::string requested, declared;   // NameMismatch
  std::string value, field, reason;  // InvalidField / InvalidIsolation (reason)
  std::string message() const;
};

common::Result<void, ServiceDefinitionError> validate_service_definition(
    const ServiceDefinition& def, std::string_view requested_name);
// Absolute in the POSIX sense, or in the Windows sense (drive and separator, UNC, device path).
bool is_absolute_path(std::string_view path);
// RAVELPROC_SERVICE_DEF_DIR when set and not empty, else `services` in the package's folder.
std::filesystem::path service_definition_dir();
common::Result<std::filesystem::path, ServiceDefinitionError> install_service_definition(
    const ServiceDefinition& def);
common::Result<std::filesystem::path, ServiceDefinitionError> install_service_definition_in(
    const std::filesystem::path& dir, const ServiceDefinition& def);
common::Result<std::filesystem::path, ServiceDefinitionError> install_service_definition_v2(
    const std::filesystem::path& dir, const ServiceDefinition& def);
// Reads NAME.servicedef back, checking that it declares that name.
common::Result<ServiceDefinition, ServiceDefinitionError> read_service_definition(
    const std::filesystem::path& dir, std::string_view name);
ServiceDefinition new_service_definition();

}  // namespace ravelproc::servicedef
