#pragma once
// Golden state files of a guard: golden/<name>.json were written by the guard (or by hand, for
// the damaged and foreign shapes), and golden/old_outcomes.txt holds, one "<name>\t<text>" a line,
// what the earlier reader and writer made of each (the text written back, or "none" for a file
// that does not read as the document).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace dorv::test {

// Checks every golden file against `decode` (none when the text is not the document) and
// `encode`; returns how many files were checked.
template <class Decode, class Encode>
std::size_t check_golden_documents(const std::filesystem::path& dir, Decode decode,
                                   Encode encode) {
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
    const auto doc = decode(slurp(dir / (name + ".json")));
    EXPECT_EQ(doc ? encode(*doc) : std::string("none"), line.substr(tab + 1)) << name;
    ++checked;
  }
  return checked;
}

}  // namespace dorv::test
