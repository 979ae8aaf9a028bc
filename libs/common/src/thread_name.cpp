#include "common/thread_name.hpp"

#include <pthread.h>

#include <cstring>

#include "common/utf8.hpp"

namespace common {

namespace {
// A plain buffer, not a std::string: a thread-local with a destructor registers it with the C
// library on first use, and a thread still running when the process exits (a connection thread of
// a server, say) then shows as a leak to the sanitizer.
constexpr std::size_t kNameCap = 63;
thread_local char t_name[kNameCap + 1];
thread_local std::size_t t_name_size = 0;
}  // namespace

std::string kernel_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  return std::string(name.substr(0, common::utf8::boundary_before(name, kMax)));
}

void set_thread_name(std::string_view name) {
  const std::string_view kept =
      name.size() <= kNameCap ? name : name.substr(0, common::utf8::boundary_before(name, kNameCap));
  std::memcpy(t_name, kept.data(), kept.size());
  t_name[kept.size()] = '\0';
  t_name_size = kept.size();
  const std::string k = kernel_thread_name(name);
  pthread_setname_np(pthread_self(), k.c_str());
}

std::string_view thread_name() {
  return {t_name, t_name_size};
}

}  // namespace common
