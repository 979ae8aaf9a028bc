#pragma once
// What the whole-answer and the stream translations both read of a Gemini answer or chunk.
#include <string>

#include "gateway/gemini_ingress/translate.hpp"

namespace dorv::gemini_ingress {

// The parts of the first candidate; none when the answer has no such list.
const Json* first_candidate_parts(const Json& answer);
// The first candidate's finish reason; empty when it has none.
std::string first_finish_reason(const Json& answer);
// `thought` is the boolean true.
bool is_thought(const Json& part);

}  // namespace dorv::gemini_ingress
