#include "runner/runner/conversations.hpp"

#include <set>
#include <string_view>

#include "common/ascii.hpp"

namespace dorv::runner {

bool is_uuid_text(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (common::ascii::hex_value(c) < 0) {
      return false;
    }
  }
  return true;
}

void keep_unique_uuid_conversations(std::vector<ConversationRecord>& records) {
  std::set<std::string, std::less<>> seen;
  std::erase_if(records, [&](const ConversationRecord& r) {
    return !is_uuid_text(r.id) || !seen.insert(r.id).second;
  });
}

}  // namespace dorv::runner
