/*
 * Runs command-line work on a thread with a larger stack and hands the result back as a value. The
 * entry points keep an empty optional on their own stack, let a closure fill it on the worker and
 * read it after the join, so no lock is needed. A call made from such a thread runs in place,
 * which lets the pre-scan ask for the root command without starting a second thread.
 */
#include "cli/args/parser_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "cli/args/prescan.hpp"
#include "common/thread_name.hpp"
#include "common/version.hpp"

namespace dorv::args {

namespace {

// Set on parser threads: work that is already on a large stack runs in place instead of paying
// for another thread.
thread_local bool on_parser_thread = false;

struct Job {
  const std::function<void()>* work;
  bool failed = false;
};

void* trampoline(void* p) {
  auto* job = static_cast<Job*>(p);
  common::set_thread_name(kParserThreadName);
  on_parser_thread = true;
  // An exception that left a thread's start routine would end the process here, so it becomes a
  // flag that the joining thread reads.
  try {
    (*job->work)();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

[[noreturn]] void panic(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::optional<cli::Error> lone_version_request(const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[1] != "--version" && args[1] != "-V")) return std::nullopt;
  cli::Error e(cli::ErrorKind::DisplayVersion, "");
  e.set_rendered(std::string(kRootCommandName) + " " + std::string(common::kVersion) + "\n");
  return e;
}

void run_on_parser_thread(const std::function<void()>& work) {
  if (on_parser_thread) {
    work();
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kParserStackBytes);
  // The job sits in this stack frame and the worker holds a pointer to it, so the join below must
  // come before any return.
  Job job{&work};
  pthread_t t;
  int rc = pthread_create(&t, &attr, trampoline, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("spawn dorv argument parser: ") + std::strerror(rc));
  pthread_join(t, nullptr);
  if (job.failed) panic("dorv argument parser panicked");
}

cli::Result<Args> parse_from_on_parser_thread(std::vector<std::string> args) {
  if (auto version = lone_version_request(args)) return std::unexpected(std::move(*version));
  std::optional<cli::Result<Args>> out;
  run_on_parser_thread([&] { out.emplace(try_parse_with_prescan(args)); });
  return std::move(*out);
}

cli::Result<Args> try_parse_from_on_parser_thread(std::vector<std::string> args) {
  std::optional<cli::Result<Args>> out;
  run_on_parser_thread([&] { out.emplace(try_parse_from(args)); });
  return std::move(*out);
}

cli::Command command_on_parser_thread() {
  std::optional<cli::Command> out;
  run_on_parser_thread([&] { out.emplace(root_command()); });
  return std::move(*out);
}

}  // namespace dorv::args
