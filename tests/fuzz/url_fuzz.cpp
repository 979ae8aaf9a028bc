// URLs from outside (settings, environment, redirect Location headers) through the one URL parser
// of the HTTP transport. Each parse must return; an accepted URL's canonical form parses back to
// the same URL, and a redirect resolved against it is refused or accepted without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "vantor_api/http_url.hpp"

namespace url = vantor_api::http_url;

using dorv::fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // Up to the first line break: the URL; after it: a Location to resolve against it.
  const auto nl = all.find('\n');
  const std::string_view text = all.substr(0, nl);
  auto u = url::parse(text);
  if (!u) {
    if (u.error().message().empty()) broken("an error without a text");
    return 0;
  }
  if (u->path_and_query.empty() || u->path_and_query[0] != '/')
    broken("a path that does not begin with /");
  auto uri = url::to_uri(*u);
  if (!uri) return 0;
  auto again = url::parse(*uri);
  if (!again) broken("a canonical URL does not parse");
  if (!(*again == *u)) broken("a canonical URL parses to another URL");
  if (nl != std::string_view::npos) {
    const std::string next = url::resolve_location(*u, all.substr(nl + 1));
    (void)url::parse(next);
  }
  return 0;
}
