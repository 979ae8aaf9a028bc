#pragma once
#include <string>
#include <string_view>

namespace common {

// Names the calling thread. The kernel keeps 15 bytes, so longer names are truncated there (at a
// UTF-8 boundary); thread_name() keeps the full name for logs.
void set_thread_name(std::string_view name);
// The full name given to this thread by set_thread_name, or "" when it has none.
const std::string& thread_name();
// The name the kernel would keep for `name`.
std::string kernel_thread_name(std::string_view name);

}  // namespace common
