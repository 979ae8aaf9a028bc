// 64 MiB through a pseudo-terminal child (`head -c`) into NativePtyProcess's chunk queue,
// against a plain read() loop on the master of the same kind of terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "ravelproc/pty.hpp"

namespace {

// Each iteration of both benchmarks starts a fresh child, drains its terminal until no more output
// comes, waits for it and compares the byte count with kBytes, so starting and reaping are part of
// the measured time. 64L << 20 is 67108864, which both command lines repeat as text: the three
// must change together. Zero bytes hold no newline, which the terminal could expand to two bytes
// and so upset the exact count.
constexpr long kBytes = 64L << 20;

void BM_PlainPtyRead(benchmark::State& state) {
  std::string buf(65536, '\0');
  for (auto _ : state) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(m);
    unlockpt(m);
    char name[128];
    ptsname_r(m, name, sizeof name);
    pid_t pid = fork();
    if (pid == 0) {
      // Only a session leader can take a controlling terminal, so setsid has to come before
      // TIOCSCTTY.
      setsid();
      int s = open(name, O_RDWR);
      ioctl(s, TIOCSCTTY, 0);
      dup2(s, 0);
      dup2(s, 1);
      dup2(s, 2);
      execl("/usr/bin/head", "head", "-c", "67108864", "/dev/zero", (char*)nullptr);
      _exit(127);
    }
    long total = 0;
    while (true) {
      ssize_t n = read(m, buf.data(), buf.size());
      // On Linux the master's read fails with EIO once the last slave descriptor is closed, so a
      // negative result is also the normal end.
      if (n <= 0) break;
      total += n;
    }
    close(m);
    waitpid(pid, nullptr, 0);
    if (total != kBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PlainPtyRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NativePtyProcessRead(benchmark::State& state) {
  for (auto _ : state) {
    auto p = ravelproc::NativePtyProcess::create({"/usr/bin/head", "-c", "67108864", "/dev/zero"},
                                                 std::nullopt, std::nullopt, 24, 80);
    if (!p || !(*p)->start()) state.SkipWithError("start");
    long total = 0;
    while (true) {
      auto c = (*p)->read_chunk(1.0);
      if (!c) break;
      // The outer result ends the loop when it is empty, while an empty inner one adds nothing and
      // leads to another read.
      if (*c) total += long((*c)->size());
    }
    (void)(*p)->wait(5.0);
    if (total != kBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_NativePtyProcessRead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
