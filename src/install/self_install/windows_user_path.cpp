#include "install/self_install/windows_user_path.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/core.h>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "vantor_api/config.hpp"

namespace dorv::self_install::transaction {

using common::fail;

namespace {

std::string strip_trailing(std::string_view s, bool both) {
  std::string out(s);
  while (!out.empty() && (out.back() == '\\' || (both && out.back() == '/'))) out.pop_back();
  return out;
}

std::size_t utf16_units(std::string_view utf8) {
  return encode_user_path(utf8).size() / 2 - 1;
}

}  // namespace

std::string encode_user_path(std::string_view s) {
  std::string out;
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>((u >> 8) & 0xff));
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xf0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3fu) << 12) | ((s[i + 2] & 0x3fu) << 6) |
           (s[i + 3] & 0x3fu);
      len = 4;
    } else if (c >= 0xe0 && i + 2 < s.size()) {
      cp = ((c & 0x0fu) << 12) | ((s[i + 1] & 0x3fu) << 6) | (s[i + 2] & 0x3fu);
      len = 3;
    } else if (c >= 0xc0 && i + 1 < s.size()) {
      cp = ((c & 0x1fu) << 6) | (s[i + 1] & 0x3fu);
      len = 2;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xd800 + (cp >> 10));
      unit(0xdc00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  unit(0);
  return out;
}

common::Result<std::string> decode_user_path(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return fail("User Path has malformed UTF-16 bytes");
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    units.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  if (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp == 0) return fail("User Path contains an embedded NUL");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (i + 1 >= units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff)
        return fail(fmt::format("User Path is not UTF-16: unpaired surrogate at unit {}", i));
      cp = 0x10000 + ((cp - 0xd800) << 10) + (units[++i] - 0xdc00);
    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
      return fail(fmt::format("User Path is not UTF-16: unpaired surrogate at unit {}", i));
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

bool same_windows_path(std::string_view a, std::string_view b) {
  std::string x(a), y(b);
  std::replace(x.begin(), x.end(), '/', '\\');
  std::replace(y.begin(), y.end(), '/', '\\');
  return common::ascii::iequals(strip_trailing(x, false), strip_trailing(y, false));
}

std::string prepend_install_dir(std::string_view folder, std::string_view current) {
  const auto first = current.substr(0, current.find(';'));
  if (common::ascii::iequals(strip_trailing(first, true), strip_trailing(folder, true)))
    return std::string(current);
  if (current.empty()) return std::string(folder);
  return std::string(folder) + ";" + std::string(current);
}

common::Result<WindowsUserPathPlan> plan_windows_user_path(
    std::string_view folder, const std::optional<UserPathValue>& previous) {
  if (folder.find_first_of(std::string_view("\0\n\r;", 4)) != std::string_view::npos)
    return fail("install directory contains a Windows Path separator");
  std::string current;
  if (previous) current = DORV_TRY(decode_user_path(previous->data));
  const std::string next = prepend_install_dir(folder, current);
  if (utf16_units(next) > 32766)
    return fail("User Path would exceed the Windows environment limit");
  return WindowsUserPathPlan{{encode_user_path(next), previous ? previous->kind : kRegExpandSz},
                             previous};
}

std::string describe_windows_user_path_plan(std::string_view folder, const WindowsUserPathPlan& p) {
  if (folder.empty()) return "invalid planned destination";
  const bool keep = p.previous && *p.previous == p.new_value;
  auto text = [](const std::optional<UserPathValue>& v) {
    if (!v) return std::string();
    auto d = decode_user_path(v->data);
    return d ? *d : std::string();
  };
  return fmt::format(
      "{} HKCU\\Environment\\Path ({}) from \"{}\" to \"{}\"; prepend {}; broadcast Environment "
      "change; verify OS-built User environment",
      keep ? "keep" : "write", p.new_value.kind == kRegSz ? "REG_SZ" : "REG_EXPAND_SZ",
      text(p.previous), text(p.new_value), folder);
}

common::Result<void> apply_windows_user_path_plan(
    const UserPathStore& store, const WindowsUserPathPlan& plan,
    const std::function<common::Result<void>()>& verify) {
  const auto now = DORV_TRY(store.read());
  if (now != plan.previous) return fail("User Path changed after consent");
  if (now && *now == plan.new_value) return verify();
  DORV_TRY(store.write(plan.new_value));
  store.broadcast();
  auto v = verify();
  if (v) return {};
  const auto after = DORV_TRY(store.read());
  // Only the exact value written here is rolled back; someone else's later change stays.
  if (!after || *after != plan.new_value) return v;
  DORV_TRY(store.write(plan.previous));
  store.broadcast();
  return v;
}

common::Result<LabelledCommands> windows_terminal_activation_commands(std::string_view folder) {
  if (folder.empty()) return fail("missing install directory");
  if (!common::utf8::valid(folder)) return fail("install directory is not UTF-8");
  if (folder.find_first_of(std::string_view("\0\n\r;", 4)) != std::string_view::npos)
    return fail("install directory cannot be represented in a Windows Path");
  std::string q;
  for (char c : folder) {
    q.push_back(c);
    if (c == '\'') q.push_back('\'');
  }
  const std::string ps = fmt::format(
      "if (-not ([string]$env:Path).StartsWith('{0};', [StringComparison]::OrdinalIgnoreCase)) "
      "{{ $env:Path = '{0};' + $env:Path }}",
      q);
  std::string utf16 = encode_user_path(ps + "; & \"$env:SystemRoot\\System32\\cmd.exe\" /D /V:OFF");
  utf16.resize(utf16.size() - 2);  // no terminating NUL
  return std::vector<std::pair<std::string, std::string>>{
      {"PowerShell", ps},
      {"Command Prompt (new shell in this terminal)",
       "powershell.exe -NoLogo -NoProfile -EncodedCommand " + common::base64::encode(utf16)},
      {"Git Bash", fmt::format("export PATH=\"$(cygpath -u -- {}):$PATH\"; hash -r",
                               vantor_api::config::quote_argument(folder))}};
}

common::Result<void> check_fresh_probe_output(
    std::string_view output, std::string_view exe, std::string_view version,
    const std::function<bool(std::string_view, std::string_view)>& same) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
  };
  output = trim(output);
  const auto nl = output.find('\n');
  const auto first = trim(output.substr(0, nl));
  const auto second = nl == std::string_view::npos
                          ? std::string_view()
                          : trim(output.substr(nl + 1, output.find('\n', nl + 1) - nl - 1));
  if (!same(first, exe))
    return fail(fmt::format("fresh User environment resolves dorv to {}, expected {}", first, exe));
  if (second != "dorv " + std::string(version))
    return fail(
        fmt::format("fresh User environment returned {}, expected dorv {}", second, version));
  return {};
}

}  // namespace dorv::self_install::transaction
