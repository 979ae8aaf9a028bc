/*
 * Creates a unique directory, points HOME at it, clears USERPROFILE, and puts both variables back
 * when destroyed. The environment belongs to the whole process, so overlapping instances must be
 * destroyed in reverse order of creation.
 */
#pragma once
// A throwaway HOME for settings tests; HOME and USERPROFILE point at it while it lives.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace dorv::test {

class TempHome {
 public:
  TempHome() {
    // `mkdtemp` writes the unique suffix over the X characters, so it needs a writable string of
    // our own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorv-settings-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    // Both old values must be saved before the variables are changed below.
    save("HOME", old_home_);
    save("USERPROFILE", old_profile_);
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  ~TempHome() {
    restore("HOME", old_home_);
    restore("USERPROFILE", old_profile_);
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path dorv() const { return path_ / ".dorv"; }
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
  // An unset variable leaves the slot empty, which lets `restore` unset it again instead of
  // setting it to "".
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = ::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::filesystem::path path_;
  std::optional<std::string> old_home_, old_profile_;
};

}  // namespace dorv::test
