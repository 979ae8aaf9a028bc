#pragma once
// The per-layer lines of a soul: the launch notice (plain and coloured) and the system prompt,
// with every text folded to one line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::soul {

// A soul layer, as far as its lines need it.
struct LayerLine {
  std::string name;
  std::string soul_path;
  std::optional<std::string> org;
  bool auto_discovered = false;
};

// Runs of separators (controls, U+0020, U+007F to U+009F, Unicode white space) become one space;
// none at either end.
std::string one_line(std::string_view text);
// The path as display text, the Windows verbatim prefix removed.
std::string display_path(std::string_view path);
void notice_layer_lines(const std::vector<LayerLine>& layers, bool color,
                        std::vector<std::string>& out);
void prompt_layer_lines(const std::vector<LayerLine>& layers, std::vector<std::string>& out);

}  // namespace dorv::soul
