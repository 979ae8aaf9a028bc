#include "common/thread_name.hpp"

#include <pthread.h>

#include "common/utf8.hpp"

namespace common {

namespace {
thread_local std::string t_name;
}

std::string kernel_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  return std::string(name.substr(0, common::utf8::boundary_before(name, kMax)));
}

void set_thread_name(std::string_view name) {
  t_name = std::string(name);
  const std::string k = kernel_thread_name(name);
  pthread_setname_np(pthread_self(), k.c_str());
}

const std::string& thread_name() {
  return t_name;
}

}  // namespace common
