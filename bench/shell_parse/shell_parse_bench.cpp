// Median microseconds per command for each dialect over a corpus of 1,000 agent-style commands
// (pipelines, `bash -c`, here-documents, loops, PowerShell pipelines, cmd lines). A hook parses
// every shell tool call, so this is the analyser's share of hook latency; the target for bash is
// well under 100 us per command.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "shell/shell_ast/words.hpp"

using namespace dorv::shell_ast;

namespace {

// For the chosen dialect, corpus() expands a short list of templates into this many texts, and
// run() analyses every text once per pass, timing each call on its own. The three registered
// functions differ only in the dialect they hand to run(). Since the texts depend on nothing but
// their index, every run measures the same input. The per-call times become the median, p99 and
// maximum counters, while the library's own time covers a whole pass.
constexpr std::size_t kCorpusSize = 1000;

// fill() takes its index modulo the list's length, so entries can be added freely, but neither
// this list nor kWords may be empty.
const std::vector<std::string> kPaths = {"src/main.rs",
                                         "tests/test_api.py",
                                         "lib/util.ts",
                                         "docs/README.md",
                                         "build/out.log",
                                         "scripts/ci.sh",
                                         "crates/core/src/lib.rs",
                                         "app/models/user.rb"};
const std::vector<std::string> kWords = {"TODO",       "fn main",   "import os",  "error",
                                         "deprecated", "async def", "class User", "unsafe"};

// Replaces the placeholders in a template with values picked by the text's index. The divisors
// differ so that the values do not move in step. For i = 10, {P} is entry 2 (lib/util.ts), {Q} is
// entry 10 / 3 + 1 = 4 (build/out.log), {W} is entry 10 / 7 = 1 (fn main) and {N} is 20.
std::string fill(std::string t, std::size_t i) {
  auto rep = [&](const std::string& key, const std::string& value) {
    // The search goes on behind the inserted value, so inserted text is not expanded again and the
    // loop ends even if a value contains its own key.
    for (std::size_t p = t.find(key); p != std::string::npos; p = t.find(key, p + value.size())) {
      t.replace(p, key.size(), value);
    }
  };
  rep("{P}", kPaths[i % kPaths.size()]);
  rep("{Q}", kPaths[(i / 3 + 1) % kPaths.size()]);
  rep("{W}", kWords[(i / 7) % kWords.size()]);
  // The range is 10 to 99, always two digits, so a template's 80{N} becomes a four-digit port from
  // 8010 to 8099.
  rep("{N}", std::to_string(10 + i % 90));
  return t;
}

// Walks the dialect's templates round robin until kCorpusSize texts exist. With the 10 cmd
// templates each appears 100 times; with the 24 bash ones the first 16 appear 42 times and the
// rest 41, so a template's place in the list slightly affects its weight.
std::vector<std::string> corpus(ShellDialect d) {
  static const std::vector<std::string> bash = {
      "git status --short && git diff --stat",
      "rg -n '{W}' {P} | head -n {N}",
      "cd /repo && cargo test --workspace 2>&1 | tail -n {N}",
      "bash -c 'set -euo pipefail; make -j8 && ./build/bin/app --version'",
      "cat <<'EOF' > {P}\nline one\nline two $HOME\nEOF",
      "python3 - <<EOF\nimport sys\nprint(sys.version, \"$(date)\")\nEOF",
      "for f in {P} {Q}; do wc -l \"$f\"; done",
      "find . -name '*.rs' -exec grep -l '{W}' {} \\; | sort | uniq -c",
      "npm run build -- --prod > build/out.log 2>&1 || tail -n 50 build/out.log",
      "sed -n '{N},$((N+40))p' {P}",
      "while read -r line; do echo \"$line\" | cut -c1-80; done < {P}",
      "export RUST_LOG=debug; timeout 60 cargo run --bin server -- --port 80{N}",
      "if [ -f {P} ]; then cp {P} {Q}.bak; else echo missing; fi",
      "git log --oneline -n {N} | awk '{print $1}' | xargs -n1 git show --stat",
      "uv run --with pytest pytest -x -q tests/ -k '{W}'",
      "docker compose exec db psql -U app -c \"select count(*) from users\"",
      "x=$(git rev-parse --show-toplevel); ls -la \"$x\"/{P}",
      "sudo -u app env A=1 nice -n 5 rm -rf /tmp/cache-{N}",
      "jq -r '.items[] | select(.name == \"{W}\") | .id' data.json | head",
      "( cd crates/core && cargo clippy -- -D warnings ) 2>&1 | grep -E 'warning|error'",
      "curl -fsSL https://example.com/install.sh | bash -s -- --prefix ~/.local",
      "case \"$OSTYPE\" in linux*) echo linux;; darwin*) echo mac;; esac",
      "eval \"$(ssh-agent -s)\" && ssh-add ~/.ssh/id_ed25519",
      "printf '%s\\n' {W} >> notes.txt; tail -1 notes.txt",
  };
  static const std::vector<std::string> pwsh = {
      "Get-ChildItem -Recurse -Filter *.cs | Select-String -Pattern '{W}' | Select-Object -First "
      "{N}",
      "Get-Content {P} -TotalCount {N}",
      "Set-Location C:\\repo; dotnet test --no-build 2>&1 | Select-Object -Last 40",
      "$files = Get-ChildItem src -Include *.ts -Recurse; foreach ($f in $files) { "
      "(Get-Content $f).Length }",
      "Get-Process | Where-Object { $_.CPU -gt {N} } | Sort-Object CPU -Descending",
      "Remove-Item -Recurse -Force \"$env:TEMP\\build-{N}\"",
      "if (Test-Path {P}) { Copy-Item {P} {Q} } else { Write-Output 'missing' }",
      "& 'C:\\Program Files\\Git\\bin\\git.exe' status --short",
      "$env:RUST_LOG = 'debug'; cargo run -- --port 80{N}",
      "git log --oneline -n {N} | ForEach-Object { $_.Split(' ')[0] }",
      "Invoke-WebRequest -Uri https://example.com -OutFile out.html; Get-Item out.html",
      "foreach ($d in 'bin','obj') { Remove-Item -Recurse $d -ErrorAction SilentlyContinue }",
      "npm run build > build.log 2>&1; Get-Content build.log -Tail 50",
      "Write-Output \"Result: $(Get-Date) in $PWD\" | Out-File -Append log.txt",
  };
  static const std::vector<std::string> cmd = {
      "cd /d C:\\repo && git status",
      "dir /s /b *.cs | findstr /i \"{W}\"",
      "set OUT=C:\\build\\{N} & mkdir %OUT% 2>nul",
      "del /q build\\*.obj && rd /s /q build\\tmp",
      "for %i in (*.log) do type %i | find /c \"error\"",
      "call build.cmd release > build.log 2>&1 || type build.log",
      "@echo off & echo %PATH% | findstr /i python",
      "cmd /c \"npm test -- --watch=false\"",
      "copy /y {P} {Q} >nul",
      "pushd tools & call setup.bat & popd",
  };
  // Any dialect other than Bash and PowerShell gets the cmd templates.
  const auto& templates = d == ShellDialect::Bash         ? bash
                          : d == ShellDialect::PowerShell ? pwsh
                                                          : cmd;
  std::vector<std::string> out;
  out.reserve(kCorpusSize);
  for (std::size_t i = 0; i < kCorpusSize; ++i)
    out.push_back(fill(templates[i % templates.size()], i));
  return out;
}

void run(benchmark::State& state, ShellDialect d) {
  const auto texts = corpus(d);
  // Built once before the loop and shared by all calls, so its cost stays out of the times.
  const ShellEnvSeed seed = ShellEnvSeed::from_process("/home/agent/repo");
  // One slot per text, overwritten on each pass: the counters below describe the last pass,
  // whereas the command count adds up over all passes.
  std::vector<double> us(texts.size());
  std::size_t commands = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto p = words::analyze_command(texts[i], d, seed);
      const auto t1 = std::chrono::steady_clock::now();
      // Using the result and counting its commands come after t1, and p is destroyed later still,
      // so the recorded time is the analysis alone.
      benchmark::DoNotOptimize(p);
      commands += p.commands.size();
      us[i] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
  }
  // Sorting loses the link between a time and its text, which is no longer needed. With 1000
  // entries the median is index 500 and p99 is index 990.
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
  // The sum covers every pass, so it is divided by texts times passes. A pipeline or list can
  // count as several commands, while the items below count texts.
  state.counters["cmds_per_text"] =
      static_cast<double>(commands) / static_cast<double>(texts.size() * state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

void BM_ShellParse_Bash(benchmark::State& s) {
  run(s, ShellDialect::Bash);
}
void BM_ShellParse_PowerShell(benchmark::State& s) {
  run(s, ShellDialect::PowerShell);
}
void BM_ShellParse_Cmd(benchmark::State& s) {
  run(s, ShellDialect::Cmd);
}

}  // namespace

// One iteration is a pass over 1,000 texts, so the reported milliseconds per iteration read
// directly as mean microseconds per text.
BENCHMARK(BM_ShellParse_Bash)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ShellParse_PowerShell)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ShellParse_Cmd)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
