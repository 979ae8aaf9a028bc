/*
 * Runs one translation per process between standard input and standard output. Each command reads
 * the whole body under a cap that depends on direction, hands it to the matching ingress
 * translator and builds the full output in memory before writing, so a refused body leaves
 * standard output empty. Requests leave as one JSON line. Answers take one of four shapes, chosen
 * by the stream and http options: a wire body or JSON lines, for a stream or for a whole answer.
 */
#include "gateway/translate_commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/write_all.hpp"
#include "gateway/completions_ingress/completions.hpp"
#include "gateway/gemini_client_ingress/client.hpp"
#include "gateway/gemini_ingress/translate.hpp"
#include "gateway/openai_ingress/chat_answer.hpp"
#include "gateway/openai_ingress/chat_request.hpp"
#include "gateway/responses_ingress/responses.hpp"

namespace dorv::translate_commands {
namespace {

// The newline is joined to the text first so that the line goes out in a single call.
void diagnostic(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The whole of standard input, or nothing when it cannot be read or is longer than `cap`.
std::optional<std::string> read_stdin(std::size_t cap) {
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // A signal can interrupt a read before any byte arrives; that is retried, while other errors
    // give up on the whole body.
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    // Checked before the append, so the buffer never grows past the cap. A body of exactly `cap`
    // bytes is accepted and one byte more is refused; nothing is cut short and translated in part.
    if (out.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

int read_failure(bool response, std::size_t cap) {
  diagnostic(std::string("could not read the ") + (response ? "response" : "request") +
             " body from stdin (at most " + std::to_string(cap) + " bytes are read)");
  return 2;
}

int write_out(std::string_view text, bool response) {
  if (!common::write_all(STDOUT_FILENO, text)) {
    diagnostic(std::string("could not write the translated ") +
               (response ? "response: " : "request: ") + std::strerror(errno));
    return 2;
  }
  return 0;
}

// A translated request as one JSON line, or its refusal on standard error.
template <class Translated>
int request_out(const Translated& request) {
  // Works for any result type whose error has a message(), which lets all five commands share it.
  if (!request) {
    diagnostic(request.error().message());
    return 2;
  }
  return write_out(openai_ingress::compact(*request) + "\n", false);
}

}  // namespace

// Requests use neither the model nor the stream and http options. For answers, http asks for the
// body as a client would receive it, so no newline is added; without it the output is JSON lines,
// one per chunk for a stream.
int run_openai_chat_translate(const TranslateOptions& o) {
  const std::size_t cap = o.response ? kResponseCap : kRequestCap;
  auto input = read_stdin(cap);
  if (!input) return read_failure(o.response, cap);
  if (!o.response) {
    return request_out(openai_ingress::translate_chat_request(*input));
  }
  std::string out;
  if (o.stream && o.http) {
    out = openai_ingress::chat_stream_body(o.for_model, *input);
  } else if (o.stream) {
    // An event stream is translated as a whole, then printed chunk by chunk; a stream without
    // chunks prints nothing and still succeeds.
    for (const auto& chunk : openai_ingress::chat_chunks_from_sse(o.for_model, *input))
      out += openai_ingress::compact(chunk) + "\n";
  } else {
    auto body = openai_ingress::chat_completion_body(o.for_model, *input);
    if (!body) {
      diagnostic(body.error().message());
      return 2;
    }
    out = std::move(*body);
    if (!o.http) out += '\n';
  }
  return write_out(out, true);
}

int run_openai_completions_translate(const TranslateOptions& o) {
  const std::size_t cap = o.response ? kResponseCap : kRequestCap;
  auto input = read_stdin(cap);
  if (!input) return read_failure(o.response, cap);
  if (!o.response) {
    return request_out(completions_ingress::translate_completions_request(*input));
  }
  // The optional always holds a value here, an empty string when no model was given, unlike the
  // chat command, which passes its optional on as it is.
  const std::optional<std::string> model = o.for_model.value_or("");
  std::string out;
  if (o.stream && o.http) {
    out = completions_ingress::completion_stream_body(*input, model);
  } else if (o.stream) {
    // Completion chunks are made in two steps: the Messages events become chat chunks, and each of
    // those is reshaped into a completion chunk.
    for (const auto& chunk : openai_ingress::chat_chunks_from_sse(model, *input))
      out += openai_ingress::compact(completions_ingress::completion_chunk(chunk)) + "\n";
  } else {
    auto answer = completions_ingress::text_completion_from_messages(*input, model);
    if (!answer) {
      diagnostic(answer.error().message());
      return 2;
    }
    out = openai_ingress::compact(*answer);
    if (!o.http) out += '\n';
  }
  return write_out(out, true);
}

int run_openai_responses_translate(const TranslateOptions& o) {
  const std::size_t cap = o.response ? kResponseCap : kRequestCap;
  auto input = read_stdin(cap);
  if (!input) return read_failure(o.response, cap);
  if (!o.response) {
    return request_out(responses_ingress::responses_request_to_messages(*input));
  }
  const std::optional<std::string> model = o.for_model.value_or("");
  std::string out;
  if (o.stream && o.http) {
    out = responses_ingress::responses_sse_from_messages(model, *input);
  } else if (o.stream) {
    // Each event object gets its own line; the http branch above returns the same kind of stream
    // already framed as server-sent events.
    for (const auto& e : responses_ingress::responses_events_from_messages_sse(model, *input))
      out += openai_ingress::compact(e) + "\n";
  } else {
    auto body = responses_ingress::responses_body_from_messages(model, *input);
    if (!body) {
      diagnostic(body.error().message());
      return 2;
    }
    out = std::move(*body);
    if (!o.http) out += '\n';
  }
  return write_out(out, true);
}

int run_gemini_client_translate(const TranslateOptions& o) {
  const std::size_t cap = o.response ? kResponseCap : kRequestCap;
  auto input = read_stdin(cap);
  if (!input) return read_failure(o.response, cap);
  const std::string model = o.for_model.value_or("");
  if (!o.response) {
    // The model and the stream choice are passed beside the body because a Gemini request carries
    // both in its URL, not in its JSON.
    return request_out(gemini_client_ingress::translate_request(model, o.stream, *input));
  }
  std::string out;
  if (o.http && o.stream) {
    out = gemini_client_ingress::stream_route_body(model, *input);
  } else if (o.http) {
    // In http mode a failed translation becomes a Gemini error object on standard output with exit
    // code 0, as a client would see it. The plain mode below reports the same failure on standard
    // error and returns 2.
    auto g = gemini_client_ingress::messages_response_to_gemini(model, *input);
    out = openai_ingress::compact(
        g ? *g : gemini_client_ingress::invalid_argument_error(g.error().message()));
  } else if (o.stream) {
    // The state object lives for this one body only, so nothing carries over between runs.
    gemini_client_ingress::GeminiStreamState state(model);
    for (const auto& chunk : state.translate_body(*input))
      out += openai_ingress::compact(chunk) + "\n";
  } else {
    auto g = gemini_client_ingress::messages_response_to_gemini(model, *input);
    if (!g) {
      diagnostic(g.error().message());
      return 2;
    }
    out = openai_ingress::compact(*g) + "\n";
  }
  return write_out(out, true);
}

// Translates the opposite way to the other commands: the request starts as Messages and the answer
// starts as Gemini. The model is used in both directions.
int run_claude_gemini_translate(const TranslateOptions& o) {
  const std::size_t cap = o.response ? kResponseCap : kRequestCap;
  auto input = read_stdin(cap);
  if (!input) return read_failure(o.response, cap);
  const std::string model = o.for_model.value_or("");
  if (!o.response) {
    return request_out(gemini_ingress::translate_gemini_request(model, *input));
  }
  std::string out;
  if (o.http && o.stream) {
    out = gemini_ingress::gemini_stream_wire_body(model, *input);
  } else if (o.http) {
    // This call yields text rather than a result, so the http branch has no failure path of its
    // own; only the plain mode below can exit with 2 over an answer it cannot translate.
    out = gemini_ingress::gemini_response_wire_body(*input, model);
  } else if (o.stream) {
    gemini_ingress::GeminiUpstreamStreamState state(model);
    for (const auto& event : state.translate_body(*input))
      out += openai_ingress::compact(event) + "\n";
  } else {
    auto answer = gemini_ingress::translate_gemini_response(*input, model);
    if (!answer) {
      diagnostic(answer.error().message());
      return 2;
    }
    out = openai_ingress::compact(*answer) + "\n";
  }
  return write_out(out, true);
}

}  // namespace dorv::translate_commands
