#pragma once
// The portable Git Bash bundle of the Windows launch: a zip pinned by size and SHA-256 in a
// manifest built into the executable, fetched on first need, unpacked into a folder named after
// its digest under ~/.dorv/vendor/win32 and marked complete. A marker only counts when it names
// the manifest's digest and the bundle's bash is still there; provisioners of one bundle take
// its lock file, so none removes the folder another is unpacking.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/error.hpp"

namespace dorv::git_bash_vendor {

struct GitBashManifest {
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string upstream_repo;
  std::string upstream_commit_sha;
  std::string relative_bash_path;
};

struct GitBashError {
  enum class Kind { manifest, fetch, io, zip, size_mismatch, digest_mismatch, bash_missing };
  Kind kind = Kind::io;
  std::string text;      // manifest and zip detail, fetch message, I/O text
  std::string url;       // fetch
  std::string expected;  // size and digest mismatch; the relative path for a missing bash
  std::string observed;  // size and digest mismatch; the folder looked under
  std::string message() const;
};

// The message of each case; the launch prints it as the error's text.
std::string format_bundle_error(const GitBashError& e);

// The body of `url`, whole, or a fetch or I/O error.
using Fetch = std::function<common::Result<std::string, GitBashError>(const std::string& url)>;

common::Result<GitBashManifest, GitBashError> parse_manifest(std::string_view toml_text);
// The manifest built into this executable.
common::Result<GitBashManifest, GitBashError> load_manifest();

std::filesystem::path vendor_dir(const std::filesystem::path& home);
std::filesystem::path bundle_dir(const std::filesystem::path& home, std::string_view sha256);
std::filesystem::path complete_marker_path(const std::filesystem::path& home,
                                           std::string_view sha256);

common::Result<std::filesystem::path, GitBashError> ensure_git_bash_with(
    const std::filesystem::path& home, const GitBashManifest& manifest, const Fetch& fetch);

// The download through the shared client, at most 64 MiB.
common::Result<std::string, GitBashError> fetch_git_bash_bundle(const std::string& url);

// The embedded manifest with the shared download.
common::Result<std::filesystem::path, GitBashError> ensure_git_bash(
    const std::filesystem::path& home);

}  // namespace dorv::git_bash_vendor
