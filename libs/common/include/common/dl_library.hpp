#pragma once
// Libraries dorv loads only when a feature first needs them (curl, libarchive, libsecret, ...),
// so that start-up maps nothing beyond libc. One way to open them and bind their entry points.
#include <string>
#include <type_traits>

#include "common/error.hpp"

namespace common::dl {

// dlopen with RTLD_NOW | RTLD_LOCAL: the library's symbols serve only the calls bound from it.
// The handle is never closed (libraries keep threads and atexit work for the process's life).
// The error reads "cannot load <name>: <loader's reason>".
common::Result<void*> open_local(const char* name);

// Fills function-pointer slots from one handle and remembers the first name it did not find.
class Binder {
 public:
  explicit Binder(void* handle) : handle_(handle) {}

  template <class Slot>
  void operator()(Slot& slot, const char* name) {
    static_assert(std::is_pointer_v<Slot>, "a slot is a function pointer");
    slot = reinterpret_cast<Slot>(lookup(name));
  }

  bool complete() const { return missing_.empty(); }
  // The first symbol that was not found, or empty.
  const std::string& missing() const { return missing_; }

 private:
  void* lookup(const char* name);

  void* handle_;
  std::string missing_;
};

}  // namespace common::dl
