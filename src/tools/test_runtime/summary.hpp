#pragma once
// Summary lines of the recorded test runtimes: one line per bucket with a verdict.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::test_runtime::store {

struct BucketSummary {
  std::string bucket;
  std::uint64_t n = 0;
  std::uint64_t p50_ms = 0;
  std::uint64_t p90_ms = 0;
};

void keep_bucket(std::vector<BucketSummary>& list, std::string_view bucket);
void format_summary_lines(const std::vector<BucketSummary>& entries, std::vector<std::string>& out);
std::string duration_text(std::uint64_t ms);
std::string_view verdict(const BucketSummary& s);

}  // namespace dorv::test_runtime::store
