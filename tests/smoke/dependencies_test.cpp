// Proves each third-party dependency is really built and linked: one real call each.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <tree_sitter/api.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <nlohmann/json.hpp>

extern "C" {
#include "quickjs.h"
}

#include "common/hex.hpp"

extern "C" const TSLanguage* tree_sitter_bash(void);
extern "C" const TSLanguage* tree_sitter_powershell(void);

namespace {

// Collects the kinds of all named nodes in document order.
std::string named_kinds(const TSLanguage* lang, const std::string& source, bool* has_error) {
  TSParser* parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, lang));
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  TSNode root = ts_tree_root_node(tree);
  *has_error = ts_node_has_error(root);
  std::string out;
  std::function<void(TSNode)> walk = [&](TSNode n) {
    if (ts_node_is_named(n)) {
      if (!out.empty()) out += ' ';
      out += ts_node_type(n);
    }
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) walk(ts_node_child(n, i));
  };
  walk(root);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

bool contains_in_order(const std::string& haystack, std::initializer_list<const char*> words) {
  std::size_t pos = 0;
  for (const char* w : words) {
    pos = haystack.find(w, pos);
    if (pos == std::string::npos) return false;
    pos += std::strlen(w);
  }
  return true;
}

}  // namespace

TEST(Smoke, TreeSitterParsesBash) {
  bool error = true;
  std::string kinds =
      named_kinds(tree_sitter_bash(), "git status | grep -v foo && rm -rf ./x", &error);
  EXPECT_FALSE(error) << kinds;
  EXPECT_TRUE(contains_in_order(
      kinds, {"program", "list", "pipeline", "command", "command_name", "word", "command",
              "command_name", "word", "word", "command", "command_name", "word"}))
      << kinds;
}

TEST(Smoke, TreeSitterParsesPowerShell) {
  bool error = true;
  std::string kinds = named_kinds(tree_sitter_powershell(),
                                  "Get-ChildItem -Path C:\\tmp | Remove-Item -Recurse\n", &error);
  EXPECT_FALSE(error) << kinds;
  EXPECT_TRUE(contains_in_order(kinds, {"program", "statement_list", "pipeline", "command",
                                        "command_name", "command_elements", "command_parameter",
                                        "command", "command_name", "command_parameter"}))
      << kinds;
}

TEST(Smoke, QuickJsRunsAsyncModuleToCompletion) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  const char* src =
      "async function twice(x) { await null; return x * 2; }\n"
      "globalThis.result = 'pending';\n"
      "twice(21).then(v => { globalThis.result = v; });\n"
      "export const done = true;\n";
  JSValue mod = JS_Eval(ctx, src, std::strlen(src), "<smoke>",
                        JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  ASSERT_FALSE(JS_IsException(mod));
  JSValue ran = JS_EvalFunction(ctx, mod);
  ASSERT_FALSE(JS_IsException(ran));
  JS_FreeValue(ctx, ran);
  int jobs = 0;
  JSContext* job_ctx = nullptr;
  for (int r; (r = JS_ExecutePendingJob(rt, &job_ctx)) != 0;) {
    ASSERT_GT(r, 0) << "a pending job threw";
    ++jobs;
  }
  EXPECT_GT(jobs, 0);
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue result = JS_GetPropertyStr(ctx, global, "result");
  int32_t v = 0;
  ASSERT_TRUE(JS_IsNumber(result));
  JS_ToInt32(ctx, &v, result);
  EXPECT_EQ(v, 42);
  JS_FreeValue(ctx, result);
  JS_FreeValue(ctx, global);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

TEST(Smoke, NlohmannRe2SqliteCurlOpenSsl) {
  auto j = nlohmann::ordered_json::parse(R"({"b":1,"a":[2]})");
  EXPECT_EQ(j.dump(), R"({"b":1,"a":[2]})");

  std::string word;
  EXPECT_TRUE(RE2::FullMatch("rm -rf /", R"(rm\s+-(\w+)\s+/)", &word));
  EXPECT_EQ(word, "rf");
  RE2::Set set(RE2::DefaultOptions, RE2::UNANCHORED);
  ASSERT_EQ(set.Add("curl", nullptr), 0);
  ASSERT_EQ(set.Add("wget", nullptr), 1);
  ASSERT_TRUE(set.Compile());
  std::vector<int> hits;
  EXPECT_TRUE(set.Match("wget http://x", &hits));
  EXPECT_EQ(hits, std::vector<int>{1});

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; CREATE TABLE t(key BLOB PRIMARY KEY, value "
                         "BLOB); INSERT INTO t VALUES(x'01', 'v');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM t WHERE key = x'01'", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "v");
  sqlite3_finalize(st);
  sqlite3_close(db);

  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->ssl_version, nullptr);
  CURLU* url = curl_url();
  ASSERT_EQ(curl_url_set(url, CURLUPART_URL, "http://127.0.0.1:8080/a/../b?q=1", 0), CURLUE_OK);
  char* path = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_PATH, &path, 0), CURLUE_OK);
  EXPECT_STREQ(path, "/b");
  curl_free(path);
  curl_url_cleanup(url);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(common::hex::encode(std::span(digest, len)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
