/*
 * Runs PowerShell text through the analyser and checks the recorded commands, their order,
 * context, variables and redirects, then calls the variable and word expansion functions directly.
 * In the compared strings a resolved word appears as its value and an unresolved one in braces
 * with its reason. In these cases a command nested in a substitution is recorded before the
 * command that uses its output, while one in a script block follows the command that takes the
 * block.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "shell/shell_ast/powershell.hpp"

using namespace shell_test;
using V = std::vector<std::string>;
namespace ps = dorv::shell_ast::powershell;

TEST(PowerShellAnalyser, ForEachObjectScriptBlock) {
  const auto p = parse_pwsh("Get-ChildItem | ForEach-Object { Remove-Item $_ }");
  ASSERT_EQ(commands(p), (V{"Get-ChildItem", "ForEach-Object {{ Remove-Item $_ }|unsupported}",
                            "Remove-Item {$_|special}"}));
  // The position reads as pipeline id, index and length. `Remove-Item` in the block repeats index
  // 1 of 2, the place of the `ForEach-Object` that hosts it.
  EXPECT_EQ(*p.commands[0].pipeline, (PipelinePosition{1, 0, 2}));
  EXPECT_EQ(*p.commands[1].pipeline, (PipelinePosition{1, 1, 2}));
  EXPECT_EQ(*p.commands[2].pipeline, (PipelinePosition{1, 1, 2}));
  EXPECT_EQ(p.commands[2].context.loop_kind, LoopKind::ForEach);
  EXPECT_EQ(p.constructs,
            std::vector<ShellConstruct>{ShellConstruct::of(ConstructKind::BraceGroup)});
  EXPECT_EQ(p.loop_kinds, std::vector<LoopKind>{LoopKind::ForEach});
}

TEST(PowerShellAnalyser, VariablesAndWorkingDirectory) {
  const auto p = parse_pwsh("$d = 'C:\\tmp\\x'; Remove-Item -Recurse $d");
  EXPECT_EQ(commands(p), (V{"Remove-Item -Recurse C:\\tmp\\x"}));
  EXPECT_EQ(p.modified_variables, (std::vector<std::string>{"d"}));
  // `$d` has no earlier value, so appending cannot give a known one; having been assigned, it
  // reports an unknown value rather than an unknown variable.
  EXPECT_EQ(commands(parse_pwsh("$d += '\\y'; Remove-Item $d")),
            (V{"Remove-Item {$d|unknownvalue}"}));
  EXPECT_EQ(commands(parse_pwsh("$x = 'a'; Write-Output $X")), (V{"Write-Output a"}));
  EXPECT_EQ(parse_pwsh("Set-Location C:\\w; del x").commands.back().cwd,
            ShellWord::literal("C:\\w"));
  EXPECT_EQ(parse_pwsh("cd C:\\w; Remove-Item x").commands.back().cwd, ShellWord::literal("C:\\w"));
  // The branches end in different folders and the condition is not known, so the directory
  // afterwards is dynamic instead of either one.
  EXPECT_EQ(parse_pwsh("if ($c) { cd C:\\a } else { cd C:\\b }; del x").commands.back().cwd,
            ShellWord::dynamic("$PWD", DynamicReason::UnknownValue));
  const auto q = parse_pwsh("$x = Get-Item y; Remove-Item $x");
  EXPECT_EQ(commands(q), (V{"Get-Item y", "Remove-Item {$x|subst}"}));
  // The right side of an assignment counts as a substitution, so its command sits one level down.
  EXPECT_EQ(q.commands[0].substitution_depth, 1u);
  EXPECT_EQ(commands(parse_pwsh("$env:TEMP = 'C:\\t'; rm \"$env:TEMP\\x\"")), (V{"rm C:\\t\\x"}));
}

TEST(PowerShellAnalyser, Loops) {
  EXPECT_EQ(commands(parse_pwsh("foreach ($d in 'a','b') { rm $d }")), (V{"rm a", "rm b"}));
  std::string many = "foreach ($d in ";
  for (int i = 0; i < 17; ++i) many += std::string(i ? "," : "") + "'v" + std::to_string(i) + "'";
  many += ") { rm $d }";
  const auto p = parse_pwsh(many);
  // Two values are unrolled into one body each, but with seventeen the body is recorded once and
  // the loop variable is unknown.
  EXPECT_EQ(commands(p), (V{"rm {$d|unknownvalue}"}));
  EXPECT_EQ(p.loop_kinds, std::vector<LoopKind>{LoopKind::ForEach});
  EXPECT_EQ(commands(parse_pwsh("foreach ($f in Get-ChildItem) { Remove-Item $f }")),
            (V{"Get-ChildItem", "Remove-Item {$f|unknownvalue}"}));
  EXPECT_EQ(parse_pwsh("for (;;) { }").loop_kinds, std::vector<LoopKind>{LoopKind::CStyleForever});
  EXPECT_EQ(parse_pwsh("for ($i=0; $i -lt 3; $i++) { }").loop_kinds,
            std::vector<LoopKind>{LoopKind::CStyleFor});
  EXPECT_EQ(parse_pwsh("do { } while ($x)").loop_kinds, std::vector<LoopKind>{LoopKind::DoLoop});
  EXPECT_EQ(parse_pwsh("while ($x) { ls }").commands.at(0).context.loop_kind, LoopKind::While);
}

TEST(PowerShellAnalyser, FunctionsSubstitutionsAndChains) {
  const auto f = parse_pwsh("function f { rm -r C:\\; $x = 1 }; echo $x");
  // The body is analysed although `f` is not called, yet its assignment stays inside, so `$x` is
  // unknown after it.
  ASSERT_EQ(commands(f), (V{"rm -r C:\\", "echo {$x|unknownvar}"}));
  EXPECT_EQ(f.commands[0].context.scope, ExecScope::FunctionBody);
  EXPECT_EQ(f.constructs.at(0).kind, ConstructKind::FunctionDefinition);

  const auto s = parse_pwsh("Write-Output $(Remove-Item x)");
  ASSERT_EQ(commands(s), (V{"Remove-Item x", "Write-Output {$(Remove-Item x)|subst}"}));
  EXPECT_EQ(s.commands[0].context.scope, ExecScope::Substitution);
  EXPECT_EQ(s.constructs,
            std::vector<ShellConstruct>{ShellConstruct::of(ConstructKind::CommandSubstitution)});
  // Parentheses around a command make a substitution, but around a plain number they just yield
  // its value.
  EXPECT_EQ(commands(parse_pwsh("ls (Get-ChildItem) (3)")),
            (V{"Get-ChildItem", "ls {(Get-ChildItem)|subst} 3"}));

  const auto chain = parse_pwsh("Get-Item a && Remove-Item b");
  EXPECT_EQ(chain.commands.size(), 2u);
  // The parts of an `&&` chain run separately, so neither has a pipeline; `|` below gives both
  // commands the same id.
  EXPECT_FALSE(chain.commands[0].pipeline);
  EXPECT_FALSE(chain.commands[1].pipeline);
  const auto piped = parse_pwsh("Get-Item a | Remove-Item");
  EXPECT_EQ(piped.commands[0].pipeline->id, piped.commands[1].pipeline->id);
  EXPECT_EQ(commands(parse_pwsh("& 'C:\\tools\\x.exe' -a")), (V{"C:\\tools\\x.exe -a"}));
}

TEST(PowerShellAnalyser, ErrorsCommentsAndCaps) {
  const auto e = parse_pwsh("Remove-Item 'x");
  EXPECT_TRUE(e.parse_error);
  EXPECT_NE(e.quote_error, QuoteError::None);
  const auto c = parse_pwsh("# just a comment\n  # and another");
  EXPECT_TRUE(c.commands.empty());
  EXPECT_FALSE(c.parse_error);
  EXPECT_FALSE(c.nesting_capped);

  std::string blocks = "ls";
  for (int i = 0; i < 300; ++i) blocks = "& { " + blocks + " }";
  const auto deep = parse_pwsh(blocks);
  EXPECT_TRUE(deep.nesting_capped);

  std::string subs = "x";
  for (int i = 0; i < 9; ++i) subs = "echo $(" + subs + ")";
  const auto s = parse_pwsh(subs);
  EXPECT_TRUE(s.nesting_capped);
  // Nine nested substitutions leave one entry, so `constructs` names a kind once instead of
  // counting its uses.
  EXPECT_EQ(s.constructs.size(), 1u);
}

TEST(PowerShellAnalyser, Redirects) {
  const auto p = parse_pwsh("dir 2>&1 > out.txt");
  ASSERT_EQ(p.commands.size(), 1u);
  // `2>&1` keeps its whole spelling as the operator while its target word is only the `1`, and
  // redirects stay in written order.
  EXPECT_EQ(p.commands[0].redirects,
            (std::vector<ShellRedirect>{{"2>&1", ShellWord::literal("1")},
                                        {">", ShellWord::literal("out.txt")}}));
}

TEST(PowerShellWords, VariablesAndBareWords) {
  // `HOME` and `TEMP` are seeded as environment variables, so `$HOME` stays unknown and
  // `$env:HOME` finds the value. `PWD` is not in the map; `$env:PWD` is answered from the working
  // directory.
  ShellEnv env = ShellEnv::from_seed(seed("C:\\w", {{"HOME", "C:\\h"}, {"TEMP", "C:\\t"}}),
                                     ShellDialect::PowerShell);
  for (const char* special : {"$PSItem", "$_", "$Args", "$LASTEXITCODE", "$true"}) {
    EXPECT_EQ(ps::expand_variable(special, env).reason, DynamicReason::SpecialVariable) << special;
  }
  EXPECT_EQ(ps::expand_variable("$HOME", env),
            ShellWord::dynamic("$HOME", DynamicReason::UnknownVariable));
  EXPECT_EQ(ps::expand_variable("$env:HOME", env), ShellWord::literal("C:\\h"));
  EXPECT_EQ(ps::expand_variable("$env:PWD", env), ShellWord::literal("C:\\w"));
  // Braces let a name hold characters such as parentheses. The flag is true for the `env:`
  // namespace in any case, while a `script:` prefix is dropped and leaves the flag false.
  EXPECT_EQ(ps::parse_variable_name("${env:ProgramFiles(x86)}"),
            (ps::VariableName{true, "ProgramFiles(x86)"}));
  EXPECT_EQ(ps::parse_variable_name("${script:x}"), (ps::VariableName{false, "x"}));
  EXPECT_EQ(ps::parse_variable_name("$ENV:Path"), (ps::VariableName{true, "Path"}));
  EXPECT_EQ(ps::expand_variable("$a:b", env).reason, DynamicReason::Unsupported);
  EXPECT_EQ(ps::expand_variable("$function:f", env).reason, DynamicReason::Unsupported);

  EXPECT_EQ(ps::expand_bare_word("a$", env), ShellWord::literal("a$"));
  EXPECT_EQ(ps::expand_bare_word("C:\\x", env), ShellWord::literal("C:\\x"));
  EXPECT_EQ(ps::expand_bare_word("a`$b", env),
            ShellWord::dynamic("a$b", DynamicReason::UnknownVariable));
  EXPECT_EQ(ps::expand_bare_word("$env:TEMP\\x", env), ShellWord::literal("C:\\t\\x"));
  EXPECT_EQ(ps::expand_bare_word("$dir\\x", env),
            ShellWord::dynamic("$dir\\x", DynamicReason::UnknownVariable));
  // `~` takes the seeded home, and the slash after it becomes a backslash.
  EXPECT_EQ(ps::expand_bare_word("~/x", env), ShellWord::literal("C:\\h\\x"));
  EXPECT_EQ(ps::unescape_expandable("say \"\"hi\"\" `n"), "say \"hi\" \n");
}

TEST(PowerShellWords, Strings) {
  const ShellEnvSeed s = seed("C:\\w", {{"USERPROFILE", "C:\\Users\\me"}});
  // A doubled quote collapses only in a string of the same quote kind: `'it''s'` gives `it's`,
  // while `"it''s"` keeps both.
  EXPECT_EQ(commands(parse_pwsh("echo 'it''s' \"it''s\" \"a\"\"b\"", s)),
            (V{"echo it's it''s a\"b"}));
  EXPECT_EQ(commands(parse_pwsh("echo \"$env:USERPROFILE\\x\"", s)), (V{"echo C:\\Users\\me\\x"}));
  EXPECT_EQ(commands(parse_pwsh("echo \"a$(b)c\"", s)), (V{"b", "echo {a$(b)c|subst}"}));
  EXPECT_EQ(commands(parse_pwsh("echo @'\nx\n'@", s)), (V{"echo x"}));
  EXPECT_EQ(commands(parse_pwsh("echo @\"\nx\n\"@", s)), (V{"echo \nx\n"}));
}
