/*
 * Loads shared libraries at run time and looks up their symbols, giving load failures as text.
 */
#include "common/dl_library.hpp"

#include <dlfcn.h>

namespace common::dl {

common::Result<void*> open_local(const char* name) {
  void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return common::fail(std::string("cannot load ") + name + ": " +
                        (why ? why : "unknown loader error"));
  }
  return h;
}

void* Binder::lookup(const char* name) {
  void* p = ::dlsym(handle_, name);
  // Only the first missing name is kept; later failures still return null.
  if (p == nullptr && missing_.empty()) missing_ = name;
  return p;
}

}  // namespace common::dl
