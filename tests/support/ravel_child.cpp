// A scriptable child process for the process-supervision tests. Arguments are a sequence of
// steps run in order, e.g. `ravel_child print 'a\r\nb' exit 3`.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Runs its arguments as a small program: main walks them from left to right, and a step that needs
// a value takes the next word. Effects such as a closed stdin, ignored signals or a redirected
// stdout last for the steps after it. Steps print with put, which writes straight to the
// descriptor, so output is not held in a buffer that a fork could duplicate or a sudden end could
// lose. Running out of steps exits 0; 97, 98 and 99 stand for an unknown step, a missing argument
// and a failed write.
extern char** environ;

namespace {

// Turns backslash escapes into bytes, so the four characters \r\n become CR and LF. An escape
// without a case of its own yields the character itself, which is how a double backslash gives
// one. The result may contain NUL, so callers must go by its size.
std::string unescape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    // A lone backslash at the end is kept; stepping over it would land on the terminator and the
    // loop would run past it.
    if (*s != '\\' || !s[1]) {
      out += *s;
      continue;
    }
    ++s;
    switch (*s) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        char hex[3] = {s[1], s[2], 0};
        out += char(std::strtol(hex, nullptr, 16));
        s += 2;
        break;
      }
      default:
        out += *s;
    }
  }
  return out;
}

// Loops because write may take only part of the data, as on a pipe or terminal. An interrupted
// call is retried; another failure ends the process with 99.
void put(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::_Exit(99);
    }
    done += std::size_t(n);
  }
}

void sleep_ms(long ms) {
  ::usleep(useconds_t(ms) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string op = argv[i];
    // Moves the loop's own index, so the value is not taken for a step afterwards: in "print a
    // exit 3" the loop goes from print to exit.
    auto arg = [&]() -> const char* {
      if (i + 1 >= argc) std::_Exit(98);
      return argv[++i];
    };
    if (op == "print") {
      put(1, unescape(arg()));
    } else if (op == "eprint") {
      put(2, unescape(arg()));
    } else if (op == "exit") {
      // Later steps do not run. The parent sees only the low 8 bits, so 256 arrives as 0.
      return std::atoi(arg());
    } else if (op == "sleep") {
      sleep_ms(std::atol(arg()));
    } else if (op == "echo-stdin") {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(0, buf, sizeof buf)) > 0) put(1, std::string(buf, std::size_t(n)));
    } else if (op == "read-line") {
      // Reads one line of stdin and prints it back between brackets.
      std::string line;
      // Reading single bytes leaves whatever follows the line for later steps. CR ends the line
      // too, so after CRLF the LF is still waiting.
      char c;
      while (::read(0, &c, 1) == 1 && c != '\n' && c != '\r') line += c;
      put(1, "[" + line + "]\n");
    } else if (op == "env") {
      const char* v = std::getenv(arg());
      put(1, v ? std::string(v) + "\n" : std::string("<unset>\n"));
    } else if (op == "env-count") {
      int n = 0;
      for (char** e = environ; *e; ++e) ++n;
      put(1, std::to_string(n) + "\n");
    } else if (op == "cwd") {
      char buf[4096];
      put(1, std::string(::getcwd(buf, sizeof buf) ? buf : "?") + "\n");
    } else if (op == "isatty") {
      // Prints three digits for stdin, stdout and stderr: 110 means only stderr is not a terminal.
      put(1, std::to_string(::isatty(0)) + std::to_string(::isatty(1)) +
                 std::to_string(::isatty(2)) + "\n");
    } else if (op == "winsize") {
      // Zeroed first, so a stdout that is not a terminal prints 0x0.
      winsize ws{};
      ::ioctl(1, TIOCGWINSZ, &ws);
      put(1, std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col) + "\n");
    } else if (op == "ids") {
      put(1, "pid=" + std::to_string(::getpid()) + " pgid=" + std::to_string(::getpgrp()) +
                 " sid=" + std::to_string(::getsid(0)) + "\n");
    } else if (op == "grandchild") {
      // Starts a grandchild that sleeps for the given milliseconds, prints its pid, goes on.
      long ms = std::atol(arg());
      pid_t p = ::fork();
      if (p == 0) {
        // Lets go of the inherited stdio; otherwise a reader of our output pipe would see no end
        // of file until the grandchild exits.
        for (int fd = 0; fd < 3; ++fd) {
          int null = ::open("/dev/null", O_RDWR);
          ::dup2(null, fd);
        }
        sleep_ms(ms);
        // Without this the grandchild would go on to run the remaining steps as well.
        std::_Exit(0);
      }
      put(1, "grandchild=" + std::to_string(p) + "\n");
    } else if (op == "setsid-grandchild") {
      // Like grandchild, but the grandchild leaves the process group.
      long ms = std::atol(arg());
      pid_t p = ::fork();
      // A freshly forked process is not a group leader, so setsid can give it a new session and
      // group; a signal to our group then misses it.
      if (p == 0) {
        ::setsid();
        for (int fd = 0; fd < 3; ++fd) {
          int null = ::open("/dev/null", O_RDWR);
          ::dup2(null, fd);
        }
        sleep_ms(ms);
        std::_Exit(0);
      }
      put(1, "grandchild=" + std::to_string(p) + "\n");
    } else if (op == "hold-stdout") {
      // A grandchild keeps our stdout open for the given milliseconds after we exit.
      long ms = std::atol(arg());
      // Here the descriptors stay open on purpose, so the reader gets no end of file until the
      // sleep is over.
      if (::fork() == 0) {
        sleep_ms(ms);
        std::_Exit(0);
      }
    } else if (op == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
      ::signal(SIGHUP, SIG_IGN);
    } else if (op == "flood") {
      long n = std::atol(arg());
      std::string block(65536, 'x');
      while (n > 0) {
        // The last block is cut to fit: 100000 bytes go out as 65536 and then 34464.
        long k = n < long(block.size()) ? n : long(block.size());
        put(1, block.substr(0, std::size_t(k)));
        n -= k;
      }
    } else if (op == "lines") {
      // N numbered lines on stdout.
      long n = std::atol(arg());
      for (long k = 0; k < n; ++k) put(1, "line " + std::to_string(k) + "\n");
    } else if (op == "raise") {
      ::raise(std::atoi(arg()));
    } else if (op == "to-file") {
      // Sends our stdout to a file from here on.
      int fd = ::open(arg(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::close(fd);
    } else if (op == "ppid") {
      // Once the original parent has died, this shows the process that adopted us.
      put(1, "ppid=" + std::to_string(::getppid()) + "\n");
    } else if (op == "alloc") {
      // Allocates and touches N MiB; exits 3 when the allocation is refused.
      std::size_t n = std::size_t(std::atol(arg())) << 20;
      char* mem = static_cast<char*>(std::malloc(n));
      // Covers only a null from malloc; a kill for using too much memory reaches the parent as a
      // signal instead.
      if (!mem) return 3;
      std::memset(mem, 1, n);
      std::free(mem);
    } else if (op == "nice") {
      put(1, "nice=" + std::to_string(::getpriority(PRIO_PROCESS, 0)) + "\n");
    } else if (op == "close-stdin") {
      ::close(0);
    } else {
      std::fprintf(stderr, "ravel_child: unknown step %s\n", op.c_str());
      return 97;
    }
  }
  return 0;
}
