/*
 * Checks which shell commands count as an inline Python edit of a source file in the repository.
 * Each command is parsed as Bash with the temporary root as its directory, and the parsed commands
 * go to first_command_is_python_edit together with the raw text. One test lists accepted forms,
 * the other holds near misses that each change a detail.
 */
#include "guards/block_bad_cmd_verify_python/verify_python.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "shell/block_bad_cmd_rm_override.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::block_bad_cmd_verify_python {
namespace {

namespace fs = std::filesystem;

class PythonEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is made canonical first, so that a temporary folder reached through a symlink does
    // not make targets look as if they lay outside it.
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / ".git");
    fs::create_directories(root_ / "src");
    std::ofstream(root_ / "src" / "lib.rs") << "fn main() {}\n";
  }
  bool edit(const std::string& cmd) {
    auto p = block_bad_cmd_rm_override::parse_command_with_home(cmd, shell_ast::ShellDialect::Bash,
                                                                root_.string(), std::nullopt);
    return first_command_is_python_edit({root_.string(), cmd}, p.commands);
  }
  test::TempDir tmp_;
  fs::path root_;
};

// The target need not exist: src/main.rs is never created. A path may also reach open through a
// name, as p does, or through Path.write_text in a quoted heredoc.
TEST_F(PythonEdit, RecognisesInlineEdits) {
  EXPECT_TRUE(edit("python3 -c \"open('src/main.rs', 'w').write('x')\""));
  EXPECT_TRUE(edit("python -c \"p = 'src/a.py'\nopen(p, 'a').write('x')\""));
  EXPECT_TRUE(edit("python3.12 -c \"open('src/a.md', 'wb').write(b'x')\""));
  EXPECT_TRUE(
      edit("python3 - <<'EOF'\nfrom pathlib import Path\nPath('src/x.ts').write_text('y')\nEOF"));
  EXPECT_TRUE(
      edit("python3 -c \"s = open('src/lib.rs').read(); open('src/lib.rs', 'w').write(s)\""));
}

TEST_F(PythonEdit, EverythingElseIsNoEdit) {
  // The cases vary the mode, the folder, the extension, the way the path is written, the heredoc
  // and the interpreter. An unquoted EOF is refused although its body matches the accepted one,
  // since the shell expands such a body before Python reads it. A leading cd also rules the
  // command out, because the Python call is no longer the first command.
  for (const char* c : {
           "python3 -c \"open('src/main.rs', 'r').write('x')\"",
           "python3 -c \"open('build/main.rs', 'w').write('x')\"",
           "python3 -c \"open('tmp/main.rs', 'w').write('x')\"",
           "python3 -c \"open('../main.rs', 'w').write('x')\"",
           "python3 -c \"open('/etc/main.rs', 'w').write('x')\"",
           "python3 -c \"open('src/notes.txt', 'w').write('x')\"",
           "python3 -c \"print(1)\"",
           "python3 -c \"if x:\n    open('src/a.rs', 'w')\"",
           "python3 -c \"open(f'src/a.rs', 'w').write('x')\"",
           "python3 - <<EOF\nfrom pathlib import Path\nPath('src/x.ts').write_text('y')\nEOF",
           "python3 - <<'EOF' x\nfrom pathlib import Path\nPath('src/x.ts').write_text('y')\nEOF",
           "python3 -c \"s = open('src/missing.rs').read()\"",
           "python2 -c \"open('src/main.rs', 'w').write('x')\"",
           "py -c \"open('src/main.rs', 'w').write('x')\"",
           "cd src; python3 -c \"open('main.rs', 'w').write('x')\"",
       })
    EXPECT_FALSE(edit(c)) << c;
  // A name derived with replace has no value: accepted, but no edit.
  EXPECT_FALSE(edit("python3 -c \"p = 'src/a.rs'\nq = p.replace('a', 'b')\nopen(q, 'w')\""));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_verify_python
