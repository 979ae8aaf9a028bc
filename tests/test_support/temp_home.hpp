#pragma once
// The temporary HOME every test that touches the home uses: a fresh folder that HOME points at
// (USERPROFILE unset) while it lives, with helpers for the files under it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace dorv::test {

class TempHome {
 public:
  TempHome()
      : dir_("dorv-home"),
        home_("HOME", dir_.path().string()),
        profile_("USERPROFILE", std::nullopt) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path dorv() const { return path() / ".dorv"; }
  std::filesystem::path settings() const { return dorv() / "settings.json"; }

  void write(const std::filesystem::path& p, const std::string& text) const {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void write_settings(const std::string& text) const { write(settings(), text); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string read_settings() const { return read(settings()); }

 private:
  TempDir dir_;
  ScopedEnv home_, profile_;
};

}  // namespace dorv::test
