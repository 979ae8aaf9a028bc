#include "common/thread_name.hpp"

#include <pthread.h>

namespace common {

namespace {
thread_local std::string t_name;
}

std::string kernel_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  size_t cut = kMax;
  // Do not split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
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
