#pragma once
// Golden state files of a guard: golden/<name>.json were written by the guard (or by hand, for
// the damaged and foreign shapes), and golden/old_outcomes.txt holds, one "<name>\t<text>" a line,
// what the earlier reader and writer made of each (the text written back, or "none" for a file
// that does not read as the document).
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace dorv::test {

// Checks every golden file against `reencode` (the text written back after reading it, none when
// it does not read); returns how many files were checked.
inline std::size_t check_golden_documents(
    const std::filesystem::path& dir,
    const std::function<std::optional<std::string>(const std::string&)>& reencode) {
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ifstream outcomes(dir / "old_outcomes.txt", std::ios::binary);
  std::size_t checked = 0;
  for (std::string line; std::getline(outcomes, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << "bad outcome line: " << line;
      continue;
    }
    const std::string name = line.substr(0, tab);
    const std::string expected = line.substr(tab + 1);
    const auto got = reencode(slurp(dir / (name + ".json")));
    EXPECT_EQ(got.value_or("none"), expected) << name;
    ++checked;
  }
  return checked;
}

}  // namespace dorv::test
