#include "vantor_api/curl_api.hpp"

#include "common/dl_library.hpp"

namespace vantor_api::curl {

namespace {

common::Result<const Api*> open_library() {
  // RTLD_LOCAL: the library's symbols (and OpenSSL's below it) serve only the calls looked up
  // here. The handle is never closed: its atexit work runs at process exit.
  auto h = common::dl::open_local(kLibraryName);
  if (!h) return std::unexpected(h.error());
  static Api api{};
  common::dl::Binder bind(*h);
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.easy_pause, "curl_easy_pause");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_setopt, "curl_multi_setopt");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_timeout, "curl_multi_timeout");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_wakeup, "curl_multi_wakeup");
  bind(api.share_init, "curl_share_init");
  bind(api.share_setopt, "curl_share_setopt");
  bind(api.url, "curl_url");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.url_set, "curl_url_set");
  bind(api.url_get, "curl_url_get");
  bind(api.free, "curl_free");
  if (!bind.complete())
    return common::fail(std::string(kLibraryName) + " lacks " + bind.missing() +
                        " (libcurl too old)");
  return &api;
}

}  // namespace

const common::Result<const Api*>& load() {
  static const common::Result<const Api*> loaded = open_library();
  return loaded;
}

}  // namespace vantor_api::curl
