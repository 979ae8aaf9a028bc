#pragma once
// Reading the OpenAI image requests the gateway serves through the Codex backend: a generation is
// a JSON body, an edit a JSON body or a multipart form whose uploaded files travel as data URLs.
// The model is normalised and must be one the Codex images route serves. The form reader has caps
// of its own, so a hostile form cannot make it hold more than the body it was given.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::images_ingress {

struct ImageRequest {
  std::string model;  // normalised
  std::string body;   // compact JSON sent upstream
  bool stream = false;
  friend bool operator==(const ImageRequest&, const ImageRequest&) = default;
};

struct ImagesError {
  std::string text;
  std::string message() const { return text; }
};

struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// Most parts, and most header bytes of one part, a form may have.
inline constexpr std::size_t kMaxFormParts = 256;
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;

// "gpt-image-1, gpt-image-1.5, gpt-image-2, gpt-image-2.5, gpt-image-2.5-flare,
// gpt-image-2.5-sunburst".
std::string supported_models_text();

common::Result<ImageRequest, ImagesError> parse_json_request(std::string_view body);
// A body that is JSON of any shape is read as JSON; any other as a multipart form.
common::Result<ImageRequest, ImagesError> parse_edit_request(std::string_view body,
                                                             std::string_view content_type);

std::string normalize_model(std::string_view model);
std::optional<std::string> multipart_boundary(std::string_view content_type);
nlohmann::ordered_json form_field_value(std::string_view name, std::string_view value);
std::string image_data_url(const FormPart& part);
void insert_dotted(nlohmann::ordered_json& object, std::string_view key,
                   nlohmann::ordered_json value);

}  // namespace dorv::images_ingress
