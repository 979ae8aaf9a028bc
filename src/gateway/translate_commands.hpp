#pragma once
// The hidden translate commands: one body on standard input (at most a cap), its translation on
// standard output in one write, one line on standard error and exit code 2 on any failure.
#include <cstddef>
#include <optional>
#include <string>

namespace dorv::translate_commands {

struct TranslateOptions {
  bool response = false;
  bool stream = false;
  std::optional<std::string> for_model;
  bool http = false;
};

// Requests are read up to the gateway's body limit, answers up to the translation buffer.
inline constexpr std::size_t kRequestCap = 33'554'432;
inline constexpr std::size_t kResponseCap = 67'108'864;

int run_openai_chat_translate(const TranslateOptions& options);
int run_openai_completions_translate(const TranslateOptions& options);
int run_openai_responses_translate(const TranslateOptions& options);
// `for_model` is the `--model` value: the request's model override, or the answer's fallback.
int run_gemini_client_translate(const TranslateOptions& options);
// A Messages request into a Gemini request, or (`response`) a Gemini answer into Messages.
int run_claude_gemini_translate(const TranslateOptions& options);

}  // namespace dorv::translate_commands
