#pragma once
// The saved Antigravity conversations offered for resuming: well-formed ids only, each once.
#include <string>
#include <vector>

namespace dorv::runner {

struct ConversationRecord {
  std::string id;
  std::string title;
  long long modified_ms = 0;
};

// Keeps, in order, the first record of each well-formed id (36 characters, hyphens at 8, 13,
// 18 and 23, hexadecimal digits elsewhere; case kept, so ids differing in case differ).
void keep_unique_uuid_conversations(std::vector<ConversationRecord>& records);
bool is_uuid_text(std::string_view id);

}  // namespace dorv::runner
