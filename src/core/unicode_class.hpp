#pragma once
// Unicode general categories where a rule says "letter or digit" in the Unicode sense.
namespace dorv::unicode_class {

// A letter (Lu, Ll, Lt, Lm, Lo) or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace dorv::unicode_class
