/*
 * Finds out whether the bytes piped into a plain `dorv` are a hook payload, and runs the hook on
 * them if so. scan_stray_hook_payload reads standard input and tests the growing buffer after each
 * read; a match goes to run_stray_payload, which rebuilds the hook's event and format from the
 * process arguments. Input that ends without forming a payload is returned as prompt text. Reading
 * uses up standard input, so its content has to be passed on in memory.
 */
#include "hooks/hook_payload_guard.hpp"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace dorv::hook_payload_guard {

using Json = nlohmann::ordered_json;
using block_bad_cmd::HookFormat;

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool looks_like_hook_payload(std::string_view text) {
  auto t = common::utf8::trim_white_space(text);
  if (t.empty() || t.front() != '{' || t.back() != '}') return false;
  // Parsing runs with exceptions off: malformed text gives a discarded value, which fails the
  // object test below.
  Json v = Json::parse(t, nullptr, false);
  if (!v.is_object()) return false;
  auto it = v.find("hook_event_name");
  return it != v.end() && it->is_string();
}

std::optional<std::string> detect_complete_payload(std::string_view bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && std::string_view("\t\n\f\r ").find(bytes[end - 1]) != std::string_view::npos)
    --end;
  // A cheap test that spares most partial buffers a full parse. A buffer such as {"a":{} also ends
  // in a brace, but does not parse, so reading goes on.
  if (end == 0 || bytes[end - 1] != '}') return std::nullopt;
  if (!common::utf8::valid(bytes)) return std::nullopt;
  if (!looks_like_hook_payload(bytes)) return std::nullopt;
  return std::string(bytes);
}

bool passthrough_is_noninteractive(const std::vector<std::string>& backend_args) {
  // Options that take the next argument as their value. Skipping the value keeps it from being
  // read as a flag: `--agent -p` is interactive, `--agent=x -p` is not.
  static constexpr std::string_view kValued[] = {"-i",
                                                 "--mode",
                                                 "--agent",
                                                 "--add-dir",
                                                 "--project",
                                                 "--log-file",
                                                 "--settings",
                                                 "--json-schema",
                                                 "--conversation",
                                                 "--output-format",
                                                 "--print-timeout",
                                                 "--prompt-interactive"};
  for (std::size_t i = 0; i < backend_args.size(); ++i) {
    const std::string& a = backend_args[i];
    // Without "=" the whole argument is the head, so `--print` and `--print=x` are treated alike.
    const std::string_view head = std::string_view(a).substr(0, a.find('='));
    if (head == "-p" || head == "--print" || head == "--prompt" || head == "--input-format")
      return true;
    if (a.find('=') == std::string::npos)
      for (auto v : kValued)
        if (a == v) {
          ++i;
          break;
        }
  }
  return false;
}

int run_stray_payload(std::string payload, const std::vector<std::string>& process_args,
                      const block_bad_cmd::HookServices& services) {
  // Must come before run_hook, because the payload has already been taken from standard input.
  block_bad_cmd::set_preloaded_hook_input(std::move(payload));
  block_bad_cmd::HookInvocation inv;
  for (std::size_t i = 1; i < process_args.size(); ++i) {
    const std::string& a = process_args[i];
    if (a.rfind("--event=", 0) == 0) {
      // The prefix is 8 characters long; with nothing after it the event counts as not given.
      if (a.size() > 8) {
        inv.event = a.substr(8);
        inv.event_given = true;
      }
    } else if (a == "--event" && i + 1 < process_args.size()) {
      if (!process_args[i + 1].empty()) {
        inv.event = process_args[i + 1];
        inv.event_given = true;
      }
      // The value is consumed even when it is empty, so it is not examined as an option.
      ++i;
    } else if (a == "--format" && i + 1 < process_args.size()) {
      inv.format = parse_hook_format(process_args[++i]);
    } else if (a.rfind("--format=", 0) == 0) {
      inv.format = parse_hook_format(std::string_view(a).substr(9));
    }
  }
  return block_bad_cmd::run_hook(inv, services);
}

StrayInput scan_stray_hook_payload(bool input_is_the_launchs,
                                   const std::vector<std::string>& process_args,
                                   const block_bad_cmd::HookServices& services) {
  // Reading from a terminal would wait for the user to type.
  if (input_is_the_launchs || stdin_is_terminal()) return {};
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    // Testing after each read, and not at end of input, lets the hook answer a caller that keeps
    // its end of the pipe open.
    if (auto payload = detect_complete_payload(buf)) {
      common::log::plain(
          "a hook payload reached plain `dorv`, so its dorv-cmd-scan alias lost its name; scanned "
          "it without launching. Run `dorv doctor`.");
      return {run_stray_payload(std::move(*payload), process_args, services), std::nullopt};
    }
  }
  // Text that is not valid UTF-8 or only white space gives neither result, so a returned prompt is
  // never empty.
  if (!common::utf8::valid(buf)) return {};
  auto t = common::utf8::trim_white_space(buf);
  if (t.empty()) return {};
  return {std::nullopt, std::string(t)};
}

}  // namespace dorv::hook_payload_guard
