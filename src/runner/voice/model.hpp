#pragma once
// The local speech model "ggml-small.en.bin": where it lives, its pinned digest, and the
// background download that fetches it on first use (streamed to a partial file, hashed while
// it arrives, renamed only when the digest matches).
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace dorv::voice::model {

struct ResolvedModel {
  std::filesystem::path path;
  bool verified = false;
};

// Where the model comes from and what it must hash to (tests point it at a loopback server).
struct ModelSource {
  std::string url;
  std::string sha256;
  std::filesystem::path path;
};
ModelSource default_source();

std::filesystem::path default_model_path();
common::Result<bool, common::IoError> verify_model_digest(const std::filesystem::path& path,
                                                          std::string_view expected);
// An explicit path that exists is used unverified; else the default path when its digest matches.
std::optional<ResolvedModel> resolve_model_path(
    const std::optional<std::filesystem::path>& configured);
common::Result<std::filesystem::path> download_model(const ModelSource& source);
common::Result<std::filesystem::path> download_default_model();
// The body of the download thread: reports a failure with where to put the file by hand, then
// sets `ready` whatever happened.
void auto_download_thread(const std::shared_ptr<std::atomic<bool>>& ready);

}  // namespace dorv::voice::model
