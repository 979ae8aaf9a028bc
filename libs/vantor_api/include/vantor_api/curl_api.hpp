#pragma once
// The HTTP stack, loaded on the first request: libcurl and its TLS libraries are mapped only by
// the processes that talk HTTP, so a hook call or `--version` never pays for them.
#include <curl/curl.h>

#include <string>

#include "common/error.hpp"

namespace vantor_api::curl {

// The calls dorv makes, looked up in the loaded library.
struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLcode (*easy_pause)(CURL*, int bitmask);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int* running);
  CURLMsg* (*multi_info_read)(CURLM*, int* left);
  CURLMcode (*multi_timeout)(CURLM*, long* ms);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd extra[], unsigned count, int timeout_ms, int* ret);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned flags);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char** out, unsigned flags);
  void (*free)(void*);
};

// The library file that is loaded (its ABI name).
inline constexpr const char* kLibraryName = "libcurl.so.4";

// Loads the library once per process; later calls return the same outcome. The error names the
// library and what the loader said, or the call it lacks.
const common::Result<const Api*>& load();

// The loaded calls. Only for code that runs once load() has succeeded (the engine exists only
// then).
inline const Api& lib() {
  return **load();
}

}  // namespace vantor_api::curl
