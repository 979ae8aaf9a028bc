#include "agents/foreground_runtime/prompt_file.hpp"

#include <sys/stat.h>

#include <system_error>

#include "common/ascii.hpp"
#include "common/home.hpp"
#include "common/private_dir.hpp"
#include "common/utf8.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::foreground_runtime {

namespace fs = std::filesystem;

bool is_batch_script(const std::optional<fs::path>& program) {
  if (!program) return false;
  auto ext = program->extension().string();
  if (ext.size() < 2 || !common::utf8::valid(ext)) return false;
  auto lower = common::ascii::lower(std::string_view(ext).substr(1));
  return lower == "cmd" || lower == "bat";
}

std::size_t command_length_estimate(const std::vector<std::string>& command) {
  std::size_t n = 0;
  for (const auto& w : command) n += w.size() + 3;
  return n;
}

std::optional<fs::path> owned_temp_fallback_dir() {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  auto dir = *home / ".dorv" / "tmp";
  // The folder holds files with the agent's hook commands and prompts: owner only, or not used.
  if (!common::create_private_dirs(dir, common::ExistingDir::make_private)) return std::nullopt;
  return dir;
}

void spill_system_prompt_to_file(std::vector<std::string>& command) {
  if (command.empty() || command_length_estimate(command) <= 7000) return;
  std::size_t at = command.size();
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == "--") return;
    if (command[i] == "--append-system-prompt") {
      at = i;
      break;
    }
  }
  if (at + 1 >= command.size()) return;
  auto dir = owned_temp_fallback_dir();
  if (!dir) return;
  namespace vfs = vantor_api::platform::fs;
  auto file =
      vfs::TempFileBuilder().prefix("dorv-claude-system-prompt-").suffix(".md").create_in(*dir);
  if (!file) return;
  if (!file->file().write_all(command[at + 1])) return;  // dropping the file deletes it
  auto kept = vfs::keep_temp_file(std::move(*file));
  if (!kept) return;
  command[at] = "--append-system-prompt-file";
  command[at + 1] = kept->string();
}

}  // namespace dorv::foreground_runtime
