// Reading image requests: JSON generations and edits, multipart edit forms with their files as
// data URLs, the model check with the served list, and the exact error texts.
#include "gateway/images_ingress/images.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dorv::images_ingress {
namespace {

using Json = nlohmann::ordered_json;

const std::string kList =
    "gpt-image-1, gpt-image-1.5, gpt-image-2, gpt-image-2.5, gpt-image-2.5-flare, "
    "gpt-image-2.5-sunburst";

TEST(ImageRequests, JsonBodies) {
  auto ok = parse_json_request(R"({"prompt":"a cat","model":" OpenAI/GPT-Image-2 ","n":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (ImageRequest{"gpt-image-2", R"({"prompt":"a cat","model":"gpt-image-2","n":2})",
                               false}));
  auto streamed = parse_json_request(R"({"stream":true,"prompt":"p","model":"gpt-image-1"})");
  ASSERT_TRUE(streamed);
  EXPECT_TRUE(streamed->stream);
  EXPECT_EQ(streamed->body, R"({"stream":true,"prompt":"p","model":"gpt-image-1"})");
  for (const char* s : {R"("true")", "false"}) {
    auto r = parse_json_request(std::string(R"({"prompt":"p","model":"gpt-image-1","stream":)") +
                                s + "}");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->stream);
    EXPECT_EQ(r->body, R"({"prompt":"p","model":"gpt-image-1"})");
  }
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"{", "request body is not valid JSON"},
      {"[]", "request body must be a JSON object"},
      {R"({"model":"gpt-image-1","prompt":"  "})", "request is missing a prompt"},
      {R"({"prompt":"p"})", "request is missing a model; supported: " + kList},
      {R"({"prompt":"p","model":" dall-e-3 "})",
       "model `dall-e-3` is not served by the Codex images route; supported: " + kList},
  };
  for (const auto& [body, text] : errors) {
    auto r = parse_json_request(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text, text) << body;
  }
}

std::string part(std::string_view disposition, std::string_view data, std::string_view type = {}) {
  std::string p = "--B\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n";
  if (!type.empty()) p += "Content-Type: " + std::string(type) + "\r\n";
  return p + "\r\n" + std::string(data) + "\r\n";
}

TEST(ImageRequests, EditForms) {
  const std::string form = "preamble\r\n" + part(R"(name="prompt")", " draw ") +
                           part(R"(name="model")", "gpt-image-1") + part(R"(name="n")", " 2 ") +
                           part(R"(name="size")", "1024x1024") + part(R"(name="tag")", "a") +
                           part(R"(name="tag")", "b") + part(R"(name="mask[file_id]")", "f1") +
                           part(R"(name="image"; filename="x.png")", "\xFF\xD8\xFFjpg") +
                           part(R"(name="image[]"; filename="a")", "GIF89a..", "image/gif") +
                           part(R"(name="image[]"; filename="b")", "12345") +
                           part(R"(name="stream")", "TRUE") + "--B--\r\nignored";
  auto r = parse_edit_request(form, R"(multipart/form-data; charset=x; boundary="B")");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->stream);
  EXPECT_EQ(r->model, "gpt-image-1");
  EXPECT_EQ(Json::parse(r->body), Json::parse(R"({"model":"gpt-image-1","prompt":"draw","n":2,
      "size":"1024x1024","tag":["a","b"],"mask":{"file_id":"f1"},
      "images":[{"image_url":"data:image/gif;base64,R0lGODlhLi4="},
                {"image_url":"data:application/octet-stream;base64,MTIzNDU="}],"stream":true})"));
  // Key order is part of the body.
  EXPECT_TRUE(r->body.starts_with(R"({"model":"gpt-image-1","prompt":"draw","n":2,)")) << r->body;

  // One `image` file, sniffed; a mask file replaces a mask built from fields; "n" as a word.
  auto single = parse_edit_request(
      part(R"(name="prompt")", "p") + part(R"(name="model")", "gpt-image-1") +
          part(R"(name="n")", "two") + part(R"(name="image"; filename="x")", "\xFF\xD8\xFFjpg") +
          part(R"(name="mask"; filename="m")", "\x89PNG\r\n\x1a\nrest") + "--B--",
      "multipart/form-data; boundary=B");
  ASSERT_TRUE(single) << single.error().text;
  EXPECT_EQ(Json::parse(single->body), Json::parse(R"({"model":"gpt-image-1","prompt":"p","n":"two",
      "mask":{"image_url":"data:image/png;base64,iVBORw0KGgpyZXN0"},
      "images":[{"image_url":"data:image/jpeg;base64,/9j/anBn"}]})"));

  // A JSON body is read as JSON whatever the content type says.
  auto json = parse_edit_request(R"({"prompt":"p","model":"gpt-image-1"})", "text/plain");
  ASSERT_TRUE(json);

  const std::string good = part(R"(name="prompt")", "p") + part(R"(name="model")", "gpt-image-1");
  const std::vector<std::tuple<std::string, std::string, std::string>> errors = {
      {"{oops", " application/json ",
       "image edits need `multipart/form-data` with a boundary (got `application/json`)"},
      {good + part(R"(name="mask"; filename="m")", "x") + "--B--",
       "multipart/form-data; boundary=B", "an image edit needs at least one uploaded `image` file"},
      {part(R"(filename="x")", "x") + "--B--", "multipart/form-data; boundary=B",
       "the multipart form could not be read"},
      {good, "multipart/form-data; boundary=B", "the multipart form could not be read"},
      {"--B\r\nno blank line\r\n--B--", "multipart/form-data; boundary=B",
       "the multipart form could not be read"},
      {part(R"(name="model")", "gpt-image-1") + "--B--", "multipart/form-data; boundary=B",
       "request is missing a prompt"},
  };
  for (const auto& [body, type, text] : errors) {
    auto e = parse_edit_request(body, type);
    ASSERT_FALSE(e) << body;
    EXPECT_EQ(e.error().text, text) << body;
  }
}

TEST(ImageRequests, FormCapsAndHelpers) {
  // A form of more parts than the cap is refused instead of being collected.
  std::string many;
  for (std::size_t i = 0; i <= kMaxFormParts; ++i) many += part(R"(name="x")", "1");
  auto r = parse_edit_request(many + "--B--", "multipart/form-data; boundary=B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the multipart form could not be read");
  const std::string long_head = "--B\r\nX: " + std::string(kMaxPartHeaderBytes, 'a') +
                                "\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n--B--";
  EXPECT_FALSE(parse_edit_request(long_head, "multipart/form-data; boundary=B"));

  EXPECT_EQ(multipart_boundary("Multipart/Form-Data ; BOUNDARY = \"q\""), "q");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary("text/plain; boundary=x"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=\"\"; boundary=z"), "z");
  EXPECT_EQ(normalize_model(" a/b/ "), "a/b/");
  EXPECT_EQ(normalize_model("x/ GPT-Image-1 "), "gpt-image-1");
  EXPECT_EQ(form_field_value("n", "+7"), Json(7));
  EXPECT_EQ(form_field_value("output_compression", "-3"), Json(-3));
  EXPECT_EQ(form_field_value("n", "99999999999999999999"), Json("99999999999999999999"));
  EXPECT_EQ(form_field_value("size", "12"), Json("12"));
  Json o = Json::object();
  o["mask"] = "text";
  insert_dotted(o, "mask.image_url", "u");
  insert_dotted(o, "a.b.c", 1);
  EXPECT_EQ(o.dump(), R"({"mask":{"image_url":"u"},"a":{"b":{"c":1}}})");
  EXPECT_EQ(image_data_url({"f", "RIFF0000WEBPx", "n", " "}),
            "data:image/webp;base64,UklGRjAwMDBXRUJQeA==");
  EXPECT_EQ(image_data_url({"f", "ab", std::nullopt, std::nullopt}),
            "data:application/octet-stream;base64,YWI=");
}

}  // namespace
}  // namespace dorv::images_ingress
