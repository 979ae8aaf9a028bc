#include "gateway/images_ingress/images.hpp"

#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/decimal.hpp"
#include "common/utf8.hpp"

namespace dorv::images_ingress {
namespace {

using Json = nlohmann::ordered_json;
using common::utf8::trim_white_space;

constexpr std::array<std::string_view, 6> kModels = {
    "gpt-image-1",   "gpt-image-1.5",       "gpt-image-2",
    "gpt-image-2.5", "gpt-image-2.5-flare", "gpt-image-2.5-sunburst"};

ImagesError fail(std::string text) {
  return ImagesError{std::move(text)};
}
ImagesError unreadable() {
  return fail("the multipart form could not be read");
}
ImagesError missing_model() {
  return fail("request is missing a model; supported: " + supported_models_text());
}

bool served(std::string_view normalised) {
  for (auto m : kModels)
    if (m == normalised) return true;
  return false;
}

ImagesError not_served(std::string_view model) {
  return fail(fmt::format("model `{}` is not served by the Codex images route; supported: {}",
                          trim_white_space(model), supported_models_text()));
}

std::string_view unquote(std::string_view v) {
  v = trim_white_space(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

std::string dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Splits `text` at every `sep`.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + sep.size());
  }
}

common::Result<FormPart, ImagesError> read_part(std::string_view part) {
  const auto blank = part.find("\r\n\r\n");
  if (part.size() < 4 || blank == std::string_view::npos) return std::unexpected(unreadable());
  const auto head = part.substr(0, blank);
  if (head.size() > kMaxPartHeaderBytes || !common::utf8::valid(head))
    return std::unexpected(unreadable());
  FormPart out;
  out.data = std::string(part.substr(blank + 4));
  bool named = false;
  for (auto line : split(head, "\r\n")) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = trim_white_space(line.substr(0, colon));
    const auto value = line.substr(colon + 1);
    if (common::ascii::iequals(name, "content-disposition")) {
      for (auto piece : split(value, ";")) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = trim_white_space(piece.substr(0, eq));
        const auto v = unquote(piece.substr(eq + 1));
        if (common::ascii::iequals(key, "name")) {
          out.name = std::string(v);
          named = true;
        } else if (common::ascii::iequals(key, "filename") && !v.empty()) {
          out.filename = std::string(v);
        }
      }
    } else if (common::ascii::iequals(name, "content-type")) {
      out.content_type = std::string(trim_white_space(value));
    }
  }
  if (!named) return std::unexpected(unreadable());
  return out;
}

common::Result<std::vector<FormPart>, ImagesError> read_form(std::string_view body,
                                                             std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string inner = "\r\n" + delimiter;
  std::size_t pos;
  if (body.starts_with(delimiter)) {
    pos = 0;
  } else {
    const auto at = body.find(inner);
    if (at == std::string_view::npos) return std::unexpected(unreadable());
    pos = at + 2;
  }
  std::vector<FormPart> parts;
  for (;;) {
    const std::size_t after = pos + delimiter.size();
    if (body.substr(after, 2) == "--") return parts;
    const auto line_end = body.find("\r\n", after);
    if (line_end == std::string_view::npos) return std::unexpected(unreadable());
    const std::size_t start = line_end + 2;
    const auto next = body.find(inner, start);
    if (next == std::string_view::npos) return std::unexpected(unreadable());
    if (parts.size() >= kMaxFormParts) return std::unexpected(unreadable());
    auto part = read_part(body.substr(start, next - start));
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
    pos = next + 2;
  }
}

std::string_view sniff(std::string_view b) {
  constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
  if (b.size() >= 8 && b.starts_with(png)) return "image/png";
  if (b.size() < 3) return "application/octet-stream";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() < 6) return "application/octet-stream";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 13 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "application/octet-stream";
}

common::Result<ImageRequest, ImagesError> read_form_request(std::string_view body,
                                                            std::string_view content_type) {
  const auto boundary = multipart_boundary(content_type);
  if (!boundary) {
    return std::unexpected(
        fail(fmt::format("image edits need `multipart/form-data` with a boundary (got `{}`)",
                         trim_white_space(content_type))));
  }
  auto parts = read_form(body, *boundary);
  if (!parts) return std::unexpected(parts.error());
  std::vector<const FormPart*> fields, image, image_list;
  const FormPart* mask = nullptr;
  for (const auto& p : *parts) {
    if (!p.filename) {
      fields.push_back(&p);
    } else if (p.name == "image") {
      image.push_back(&p);
    } else if (p.name == "image[]") {
      image_list.push_back(&p);
    } else if (p.name == "mask") {
      mask = &p;
    }
  }
  const auto& images = image_list.empty() ? image : image_list;
  const auto text = [](const FormPart* p) { return common::utf8::lossy(p->data); };
  bool stream = false;
  std::optional<std::string> prompt, model;
  for (const auto* f : fields) {
    const std::string value = text(f);
    const auto trimmed = std::string(trim_white_space(value));
    if (f->name == "stream" && common::ascii::iequals(trimmed, "true")) stream = true;
    if (f->name == "prompt" && !prompt && !trimmed.empty()) prompt = trimmed;
    if (f->name == "model" && !model && !trimmed.empty()) model = trimmed;
  }
  if (!prompt) return std::unexpected(fail("request is missing a prompt"));
  if (!model) return std::unexpected(missing_model());
  if (images.empty())
    return std::unexpected(fail("an image edit needs at least one uploaded `image` file"));
  const std::string normalised = normalize_model(*model);
  if (!served(normalised)) return std::unexpected(not_served(*model));

  Json out = Json::object();
  out["model"] = normalised;
  out["prompt"] = *prompt;
  // Each other field name once, in the order it first appears; repeated names become arrays.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  for (const auto* f : fields) {
    const std::string name(trim_white_space(f->name));
    if (name.empty() || name == "model" || name == "prompt" || name == "stream") continue;
    auto [it, fresh] = values.try_emplace(name);
    if (fresh) order.push_back(name);
    it->second.push_back(text(f));
  }
  for (const auto& name : order) {
    std::string key = name;
    if (key == "mask[image_url]") key = "mask.image_url";
    if (key == "mask[file_id]") key = "mask.file_id";
    const auto& vs = values[name];
    Json value;
    if (vs.size() == 1) {
      value = form_field_value(key, vs.front());
    } else {
      value = Json::array();
      for (const auto& v : vs) value.push_back(form_field_value(key, v));
    }
    insert_dotted(out, key, std::move(value));
  }
  if (mask) out["mask"] = Json{{"image_url", image_data_url(*mask)}};
  Json list = Json::array();
  for (const auto* p : images) list.push_back(Json{{"image_url", image_data_url(*p)}});
  out["images"] = std::move(list);
  if (stream) out["stream"] = true;
  return ImageRequest{normalised, dump(out), stream};
}

}  // namespace

std::string supported_models_text() {
  std::string out;
  for (auto m : kModels) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

std::string normalize_model(std::string_view model) {
  auto name = trim_white_space(model);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    const auto tail = trim_white_space(name.substr(slash + 1));
    if (!tail.empty()) name = tail;
  }
  return common::ascii::lower(name);
}

common::Result<ImageRequest, ImagesError> parse_json_request(std::string_view body) {
  auto doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(fail("request body is not valid JSON"));
  if (!doc.is_object()) return std::unexpected(fail("request body must be a JSON object"));
  const auto text_member = [&](const char* key) -> std::optional<std::string> {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (trim_white_space(s).empty()) return std::nullopt;
    return s;
  };
  if (!text_member("prompt")) return std::unexpected(fail("request is missing a prompt"));
  const auto model = text_member("model");
  if (!model) return std::unexpected(missing_model());
  const auto s = doc.find("stream");
  const bool stream = s != doc.end() && s->is_boolean() && s->get<bool>();
  const std::string normalised = normalize_model(*model);
  if (!served(normalised)) return std::unexpected(not_served(*model));
  doc["model"] = normalised;
  if (stream) {
    doc["stream"] = true;
  } else {
    doc.erase("stream");
  }
  return ImageRequest{normalised, dump(doc), stream};
}

common::Result<ImageRequest, ImagesError> parse_edit_request(std::string_view body,
                                                             std::string_view content_type) {
  if (Json::accept(body)) return parse_json_request(body);
  return read_form_request(body, content_type);
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string kind = common::ascii::lower(trim_white_space(content_type.substr(0, semi)));
  if (!kind.starts_with("multipart/")) return std::nullopt;
  for (auto piece : split(content_type.substr(semi + 1), ";")) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!common::ascii::iequals(trim_white_space(piece.substr(0, eq)), "boundary")) continue;
    const auto v = unquote(piece.substr(eq + 1));
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

Json form_field_value(std::string_view name, std::string_view value) {
  const auto v = trim_white_space(value);
  if (name == "n" || name == "partial_images" || name == "output_compression") {
    if (auto number = common::parse_decimal<std::int64_t>(v, common::LeadingPlus::allowed))
      return *number;
  }
  return std::string(v);
}

std::string image_data_url(const FormPart& part) {
  std::string type;
  if (part.content_type && !trim_white_space(*part.content_type).empty()) {
    type = std::string(trim_white_space(*part.content_type));
  } else {
    type = std::string(sniff(part.data));
  }
  return "data:" + type + ";base64," + common::base64::encode(part.data);
}

void insert_dotted(Json& object, std::string_view key, Json value) {
  const auto dot = key.find('.');
  if (dot == std::string_view::npos) {
    object[std::string(key)] = std::move(value);
    return;
  }
  auto& child = object[std::string(key.substr(0, dot))];
  if (!child.is_object()) child = Json::object();
  insert_dotted(child, key.substr(dot + 1), std::move(value));
}

}  // namespace dorv::images_ingress
