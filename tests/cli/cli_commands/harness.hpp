#pragma once
// Parses words against a record or nested set on a throw-away command, the way the subcommand
// table attaches them, and reads the result back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli/engine.hpp"

namespace dorv::cli::testing {

inline std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

template <class R>
Command record_command() {
  Command cmd("t");
  R::augment_args(cmd);
  return cmd;
}

// A nested set on a parent that requires one of its subcommands, as the table sets it up.
template <class S>
Command set_command() {
  Command cmd("t");
  S::augment_subcommands(cmd);
  cmd.subcommand_required().arg_required_else_help();
  return cmd;
}

template <class T, class Build, class Read>
Result<T> parse_with(Build build, Read read, std::vector<std::string> words) {
  Command cmd = build();
  words.insert(words.begin(), "t");
  auto m = try_get_matches(cmd, words);
  if (!m) return std::unexpected(m.error());
  return read(*m);
}

template <class R>
Result<R> parse_record(std::vector<std::string> words) {
  return parse_with<R>(record_command<R>, R::from_arg_matches, std::move(words));
}

template <class S>
Result<S> parse_set(std::vector<std::string> words) {
  return parse_with<S>(set_command<S>, S::from_arg_matches, std::move(words));
}

// One accepted command line and the record it must give.
template <class R>
struct Accepts {
  std::vector<std::string> words;
  R want;
};

// One refused command line: the kind, and a fragment the message must hold (empty: any).
struct Refuses {
  std::vector<std::string> words;
  ErrorKind kind;
  std::string fragment;
};

template <class R>
void expect_accepts(const std::vector<Accepts<R>>& table,
                    Result<R> (*parse)(std::vector<std::string>)) {
  for (const auto& row : table) {
    auto got = parse(row.words);
    if (!got) {
      ADD_FAILURE() << "[" << joined(row.words) << "] refused: " << got.error().render();
      continue;
    }
    EXPECT_TRUE(*got == row.want) << "[" << joined(row.words) << "] parsed to another record";
  }
}

template <class R>
void expect_refuses(const std::vector<Refuses>& table,
                    Result<R> (*parse)(std::vector<std::string>)) {
  for (const auto& row : table) {
    auto got = parse(row.words);
    if (got) {
      ADD_FAILURE() << "[" << joined(row.words) << "] was accepted";
      continue;
    }
    const Error& e = got.error();
    EXPECT_EQ(e.kind(), row.kind) << "[" << joined(row.words) << "] " << e.render();
    EXPECT_EQ(e.exit_code(), 2) << "[" << joined(row.words) << "]";
    if (!row.fragment.empty()) {
      EXPECT_NE(e.render().find(row.fragment), std::string::npos)
          << "[" << joined(row.words) << "] lacks \"" << row.fragment << "\": " << e.render();
    }
  }
}

}  // namespace dorv::cli::testing
