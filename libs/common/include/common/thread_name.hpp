#pragma once
#include <string>
#include <string_view>

namespace common {

// Names the calling thread. The kernel keeps 15 bytes, so longer names are truncated there (at a
// UTF-8 boundary); thread_name() keeps up to 63 bytes of the name for logs.
void set_thread_name(std::string_view name);
// The name given to this thread by set_thread_name (its first 63 bytes), or "" when it has none.
std::string_view thread_name();
// The name the kernel would keep for `name`.
std::string kernel_thread_name(std::string_view name);

}  // namespace common
