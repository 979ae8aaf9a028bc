#include <gtest/gtest.h>

#include "core/secret_redaction/mask.hpp"

TEST(SecretMasking, KeysInTextAndArguments) {
  using dorv::secret_redaction::mask_api_keys;
  std::string key = "sk-ant-api03-" + std::string(30, 'x');
  EXPECT_EQ(mask_api_keys("key " + key + " end"), "key sk-ant-*** end");
  EXPECT_EQ(mask_api_keys("Bearer ghp_" + std::string(36, 'A')), "Bearer ghp_***");
  EXPECT_EQ(mask_api_keys("task-runner-abcdefghijklmnopq"), "task-runner-abcdefghijklmnopq");
  EXPECT_EQ(mask_api_keys("sk-short"), "sk-short");
  EXPECT_EQ(dorv::secret_redaction::redact_args({"--token=x", "--model", "x: " + key}),
            (std::vector<std::string>{"<redacted>", "--model", "x: sk-ant-***"}));
}
