/*
 * Tests what the daemon and broker keep on disk and how they name things: environment options,
 * private folders, the daemon identity file, endpoint, service and version names, service
 * definitions and cache manifests. Most tests write a record into a temporary folder, read it back
 * and compare, then damage the file or the record and expect a particular error. Error texts are
 * often compared in full, so a change of wording in the library breaks them. Where a byte layout
 * matters, the bytes are compared directly or decoded by protoc.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "protoc_oracle.hpp"
#include "ravelproc/blake3.hpp"
#include "ravelproc/env.hpp"
#include "ravelproc/host.hpp"
#include "ravelproc/manifest.hpp"
#include "ravelproc/naming.hpp"
#include "ravelproc/registry.hpp"
#include "ravelproc/servicedef.hpp"
#include "test_support/temp_dir.hpp"
#include "test_util.hpp"

using namespace ravelproc;
using namespace std::chrono_literals;

namespace {

using dorv::test::slurp;

// Binary mode keeps the bytes as given, and opening the file this way discards its earlier
// content. The tests use this to plant damaged files.
void spit(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// A fixed record for comparisons. The legacy digest and the idle timeout are left at their
// defaults, which the JSON shape and the manifest test below depend on.
registry::DaemonProcessSerde sample() {
  registry::DaemonProcessSerde r;
  r.pid = 4242;
  r.exe_path = "/opt/dorv/bin/dorv";
  r.exe_hash.fill(7);
  r.boot_id = "linux-boot-abc";
  r.ipc_endpoint = {"dorv", "dorv-daemon-1"};
  r.started_at_unix_ms = 1700000000123;
  return r;
}

}  // namespace

TEST(EnvOptions, DurationParsing) {
  using namespace std::chrono;
  const nanoseconds def = 2s;
  // Surrounding blanks and one plus sign are accepted. A minus sign, a unit, a bare plus or an
  // empty text gives the default, and so does 18446744073709551616, which is 2^64 and one more
  // than an unsigned 64-bit number holds.
  struct Case {
    std::optional<std::string> v;
    nanoseconds want;
  } cases[] = {{"  250 ", 250ms},  {"+250", 250ms}, {"-5", def}, {"2s", def},
               {"+", def},         {"", def},       {"0", 0ms},  {"18446744073709551616", def},
               {std::nullopt, def}};
  for (const auto& c : cases) {
    EXPECT_EQ(env::parse_duration_ms(c.v ? std::optional<std::string_view>(*c.v) : std::nullopt,
                                     false, def),
              c.want)
        << c.v.value_or("<unset>");
  }
  // With the flag set, zero stands for the default, whereas the table above, with the flag off,
  // gets a real 0 ms from it.
  EXPECT_EQ(env::parse_duration_ms("0", true, 30s), 30s);
  rptest::ScopedEnv e("RAVELPROC_BROKER_CLIENT_TIMEOUT_MS", "+1500");
  EXPECT_EQ(env::read_duration_ms(env::kBrokerClientTimeoutMs, 30s), 1500ms);
  EXPECT_EQ(env::kind_text(env::kDisable), "ExactValue(\"1\")");
  EXPECT_EQ(env::kind_text(env::kBrokerClientTimeoutMs), "Number { zero_selects_default: true }");
}

TEST(EnvOptions, TextAndPathReaders) {
  rptest::ScopedEnv e("RAVELPROC_MANIFEST_DIR", "");
  // The two readers differ on a variable that is set but empty: as text it is an empty string, as
  // a path it counts as not set. The manifest folder therefore falls back to the one under the
  // configuration path.
  EXPECT_EQ(env::read_text(env::kManifestDir), "");
  EXPECT_FALSE(env::read_path(env::kManifestDir));
  EXPECT_EQ(manifest::manifest_dir(), host::config_path("ravelproc") / "manifests");
}

TEST(PrivateDirectory, CreatesChecksAndRestores) {
  rptest::TempDir t;
  auto d = t.path() / "a" / "b";
  // The result tells whether anything had to be done: true when the folder was created, false when
  // it was already private, and true again after the group bits of mode 0750 had to be taken away.
  EXPECT_TRUE(env::ensure_private_directory(d).value());
  EXPECT_TRUE(env::is_private_directory(d).value());
  EXPECT_FALSE(env::ensure_private_directory(d).value());
  ::chmod(d.c_str(), 0750);
  EXPECT_FALSE(env::is_private_directory(d).value());
  EXPECT_TRUE(env::ensure_private_directory(d).value());
  EXPECT_TRUE(env::is_private_directory(d).value());
  // A missing folder is an error here, not an answer of false, so the outer result itself is
  // tested.
  EXPECT_FALSE(env::is_private_directory(t.path() / "missing"));
}

TEST(DaemonRegistry, WritesTheExactJsonShapeAndReadsItBack) {
  rptest::TempDir t;
  auto file = t.path() / "daemon-identity.json";
  auto r = sample();
  ASSERT_TRUE(registry::write_daemon_process(file, r));
  std::string text = slurp(file);
  // Finding the text backwards from position 0 is a prefix test: it gives 0 only if the file
  // begins with it. Field order, two-space indent and one array element per line are all part of
  // the format.
  EXPECT_EQ(
      text.rfind(
          "{\n  \"pid\": 4242,\n  \"exe_path\": \"/opt/dorv/bin/dorv\",\n  \"exe_hash_algorithm\": "
          "\"blake3\",\n  \"exe_hash\": [\n    7,\n    7,",
          0),
      0u)
      << text;
  EXPECT_NE(text.find("\"idle_timeout_secs\": null\n}"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // The writer goes through a neighbouring temporary file, which must be gone after a successful
  // write.
  EXPECT_FALSE(std::filesystem::exists(t.path() / "daemon-identity.json.tmp"));
  EXPECT_EQ(registry::load_daemon_process(file), r);
  // A timeout of 0 has to survive the round trip as a number, distinct from the null that stands
  // for no timeout.
  r.idle_timeout_secs = 0;
  ASSERT_TRUE(registry::write_daemon_process(file, r));
  EXPECT_EQ(registry::load_daemon_process(file)->idle_timeout_secs, 0u);
  // An executable path that is not UTF-8 is refused by the writer and never throws.
  auto bad = sample();
  // Byte 0xff cannot occur in UTF-8. The writer refuses the record, while the plain conversion to
  // JSON puts U+FFFD, the bytes EF BF BD, in its place.
  bad.exe_path = "/opt/\xff/dorv";
  EXPECT_FALSE(registry::write_daemon_process(file, bad));
  EXPECT_NE(registry::to_json(bad).find("\"exe_path\": \"/opt/\xEF\xBF\xBD/dorv\""),
            std::string::npos);
  // The refused write must leave the former file untouched, so the timeout of 0 stored before is
  // still read.
  EXPECT_EQ(registry::load_daemon_process(file)->idle_timeout_secs, 0u);
}

// The identity file the earlier writer left (golden/daemon_identity.json was written by it) reads
// back and is written again byte for byte through the one field list.
TEST(DaemonRegistry, EarlierIdentityFileReadsBackAndIsWrittenAgainByteForByte) {
  std::ifstream in(
      std::string(DORV_TEST_SOURCE_DIR) + "/tests/ravelproc/golden/daemon_identity.json",
      std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  auto r = registry::from_json(file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pid, 4242u);
  // The two bytes are the UTF-8 form of one accented letter, and the boot id below holds quotes
  // and a line feed. Both must come back in the same escaped or raw form for the final byte
  // comparison to hold.
  EXPECT_EQ(r->exe_path, "/opt/dorv/bin/d\xc3\xa9v");
  EXPECT_EQ(r->legacy_exe_sha256[0], 255);
  EXPECT_EQ(r->boot_id, "linux-\"boot\"\n");
  EXPECT_EQ(r->ipc_endpoint, (registry::EndpointSerde{"dorv", "dorv-daemon-1"}));
  EXPECT_FALSE(r->idle_timeout_secs);
  EXPECT_EQ(registry::to_json(*r), file);
}

TEST(DaemonRegistry, ForgivingLoadRefusesDamagedFiles) {
  rptest::TempDir t;
  auto file = t.path() / "id.json";
  EXPECT_FALSE(registry::load_daemon_process(file));
  // For a file that does not exist the strict reader succeeds with an empty value, while the
  // forgiving one simply returns nothing. The strict reader thus tells absence from damage.
  EXPECT_EQ(registry::read_daemon_process(file).value(), std::nullopt);
  std::string good = registry::to_json(sample());
  // Works on a copy of the good text and changes only the first match. The check on the position
  // catches a pattern that no longer occurs, which would otherwise leave a case testing nothing.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return s.replace(p, from.size(), to);
  };
  // One kind of damage each: no text, trailing characters, the algorithm name in another case,
  // another algorithm, a required field gone, a digest of 31 numbers, a number beyond a byte, and
  // a field given twice.
  const std::string bad[] = {
      "",
      good + ",",
      good + " x",
      replace("\"blake3\"", "\"BLAKE3\""),
      replace("\"blake3\"", "\"sha256\""),
      replace("  \"boot_id\": \"linux-boot-abc\",\n", ""),
      replace("[\n    7,", "[\n"),
      replace("[\n    7,", "[\n    256,"),
      replace("\"pid\": 4242,", "\"pid\": 4242,\n  \"pid\": 1,"),
  };
  for (const auto& b : bad) {
    spit(file, b);
    EXPECT_FALSE(registry::load_daemon_process(file)) << b.substr(0, 200);
    // The strict reader is asked about the same damage, and whenever it fails, the error has to be
    // of the invalid data kind.
    if (auto r = registry::read_daemon_process(file); !r) {
      EXPECT_EQ(r.error().kind, common::IoKind::InvalidData);
    }
  }
  // The reader's own texts say what is wrong.
  auto dup = registry::from_json(replace("\"pid\": 4242,", "\"pid\": 4242,\n  \"pid\": 1,"));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate field `pid`"), std::string::npos)
      << dup.error().message();
  auto missing = registry::from_json(replace("  \"boot_id\": \"linux-boot-abc\",\n", ""));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `boot_id`"), std::string::npos)
      << missing.error().message();
  // Missing legacy digest and timeout, and unknown members, are fine.
  spit(file, replace("  \"legacy_exe_sha256\"", "  \"extra\": true,\n  \"legacy_exe_sha256\""));
  EXPECT_TRUE(registry::load_daemon_process(file));
  // The ordered type keeps the members in file order. That matters because the array built from
  // them carries no names, and the reader assigns its values by position.
  auto arr = nlohmann::ordered_json::parse(good);
  nlohmann::ordered_json as_array = nlohmann::ordered_json::array();
  for (auto& item : arr.items()) as_array.push_back(item.value());
  spit(file, as_array.dump());
  EXPECT_EQ(registry::load_daemon_process(file), sample());
  registry::remove_daemon_process(file);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DaemonRegistry, ExecutableDigestsAreKeptUnderItsSizeAndTime) {
  auto ep = registry::EndpointSerde::make("dorv", "dorv-test").value();
  dorv::test::TempDir tmp{"dorv-digests"};
  const std::filesystem::path cache = tmp.path() / "exe-digests";
  auto first = registry::current_daemon_process(ep, std::nullopt, false, cache).value();
  // The call without a cache path hashes the executable itself and serves as the reference for the
  // cached result.
  EXPECT_EQ(first.exe_hash, registry::current_daemon_process(ep, std::nullopt).value().exe_hash);
  ASSERT_TRUE(std::filesystem::exists(cache));
  auto read_cache = [&] {
    std::ifstream in(cache, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The kept digests are what a later start reports: nothing is hashed while the file is the same.
  std::string kept = read_cache();
  // After the header line come two raw digests of 32 bytes, which makes 64. The subtraction counts
  // the bytes behind the first line feed.
  ASSERT_EQ(kept.size() - kept.find('\n') - 1, 64u);
  std::string marked = kept;
  // Flips bits in the first digest byte only. If the next call reports the altered value, it took
  // the digest from the cache and did not hash. The second digest stays as it was, which shows
  // that the legacy one is stored behind the other.
  marked[kept.find('\n') + 1] ^= 0x5a;
  spit(cache, marked);
  auto again = registry::current_daemon_process(ep, std::nullopt, false, cache).value();
  EXPECT_NE(again.exe_hash, first.exe_hash);
  EXPECT_EQ(again.legacy_exe_sha256, first.legacy_exe_sha256);
  // A cache of another build (or a damaged one) is hashed past and written anew.
  for (std::string bad : {"v1 0 0 0 0.0\n" + kept.substr(kept.find('\n') + 1), std::string("junk"),
                          kept.substr(0, kept.size() - 1)}) {
    // Covers a header that does not fit this executable, a text without the expected form, and a
    // digest block one byte short.
    spit(cache, bad);
    auto fresh = registry::current_daemon_process(ep, std::nullopt, false, cache).value();
    EXPECT_EQ(fresh.exe_hash, first.exe_hash);
    // The rewritten cache equals the first one byte for byte, so its content depends only on the
    // executable.
    EXPECT_EQ(read_cache(), kept);
  }
}

TEST(DaemonRegistry, CurrentProcessRecordHashesTheExecutable) {
  auto ep = registry::EndpointSerde::make("dorv", "dorv-test").value();
  auto r = registry::current_daemon_process(ep, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pid, std::uint32_t(::getpid()));
  auto b3 = blake3::hash_file("/proc/self/exe").value();
  EXPECT_EQ(std::memcmp(r->exe_hash.data(), b3.data(), 32), 0);
  EXPECT_EQ(r->legacy_exe_sha256, registry::sha256_file("/proc/self/exe").value());
  // A second call with another idle timeout gives the same boot id, since the id belongs to the
  // running system and not to the record.
  EXPECT_EQ(r->boot_id, registry::current_daemon_process(ep, 5).value().boot_id);
  EXPECT_EQ(r->boot_id.rfind("linux-boot-", 0), 0u);
  // The third argument skips the legacy digest, which then stays all zeros.
  auto skip = registry::current_daemon_process(ep, std::nullopt, true).value();
  EXPECT_EQ(skip.legacy_exe_sha256, registry::Digest32{});
  // The protocol form ends with the legacy digest, also when it is all zeros.
  std::string buf;
  registry::encode_daemon_process(skip, buf);
  // The last 34 bytes are a tag, a length and 32 digest bytes. Tag 0x1a is field 3 with wire type
  // 2 (3 * 8 + 2 = 26), and 0x20 is the length 32.
  EXPECT_EQ(buf.substr(buf.size() - 34, 2), "\x1a\x20");
  EXPECT_EQ(registry::from_message(broker::DaemonProcess::decode(buf).value()).value(), skip);
  broker::DaemonProcess m = registry::to_message(skip);
  m.exe_hash.pop_back();
  EXPECT_EQ(registry::from_message(m).error().message(),
            "daemon process exe_hash must be 32 bytes, got 31");
  // The hash is still one byte short here, yet the error names the endpoint, so the endpoint is
  // checked before the hash length.
  m.ipc_endpoint.reset();
  EXPECT_EQ(registry::from_message(m).error().message(), "daemon process is missing ipc_endpoint");
}

TEST(Naming, EndpointNames) {
  EXPECT_EQ(registry::EndpointSerde::make("dorv", "").error().message(),
            "endpoint name must not be empty");
  // The Windows pipe prefix is recognised with either kind of slash and in either case.
  for (const char* bad : {"\\\\.\\pipe\\dorv", "//./pipe/dorv", "\\\\.\\PIPE\\dorv"}) {
    auto e = registry::EndpointSerde::make("dorv", bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_NE(e.error().message().find("ravelproc prepends the prefix"), std::string::npos);
  }
  // Only a full prefix at the very start is refused. Here no separator follows "pipe", and in the
  // next case the prefix stands in the middle.
  EXPECT_EQ(registry::EndpointSerde::make("dorv", "\\\\.\\pipes").value().path, "\\\\.\\pipes");
  EXPECT_EQ(registry::EndpointSerde::make("dorv", "a\\\\.\\pipe\\b").value().path,
            "a\\\\.\\pipe\\b");
  auto prefixed = registry::EndpointSerde::make("dorv", "\\\\.\\pipe\\x");
  EXPECT_EQ(prefixed.error().message(),
            "windows pipe name must be bare (no \\\\.\\pipe\\ prefix), got "
            "\"\\\\\\\\.\\\\pipe\\\\x\": \\\n         "
            "ravelproc prepends the prefix when resolving the endpoint");
}

TEST(Naming, ServiceNamesVersionsAndUserHash) {
  using naming::validate_service_name;
  using naming::validate_version;
  EXPECT_TRUE(validate_service_name(std::string(64, 'a')));
  // This name is 65 characters long and has an uppercase letter as well. The length is reported,
  // so that check runs first.
  auto long_upper = validate_service_name("A" + std::string(64, 'a'));
  EXPECT_NE(long_upper.error().message().find("64 characters or fewer"), std::string::npos);
  EXPECT_NE(validate_service_name("Dorv").error().message().find("uppercase letters are forbidden"),
            std::string::npos);
  for (const char* n : {"a_b", "a.b", "a b", "caf\xc3\xa9"}) {
    EXPECT_NE(validate_service_name(n).error().message().find("only lowercase ASCII letters"),
              std::string::npos)
        << n;
  }
  // Hyphens and digits may stand anywhere, even alone or doubled.
  for (const char* n : {"-", "0", "a--b"}) EXPECT_TRUE(validate_service_name(n)) << n;
  EXPECT_EQ(validate_service_name("").error().message(),
            "invalid name \"\": service name must be at least 1 character");
  // The rules are not those of semantic versioning: a leading zero as in 01.2.3 is accepted, while
  // uppercase letters and further hyphens in the pre-release tail are not.
  struct V {
    const char* v;
    const char* reason;  // nullptr = valid
  } versions[] = {{"1.2.3", nullptr},
                  {"01.2.3", nullptr},
                  {"1.2.3-rc.1", nullptr},
                  {"1.2.3-42", nullptr},
                  {"1.2", "version core must be MAJOR.MINOR.PATCH"},
                  {"1.2.3.4", "version core must be MAJOR.MINOR.PATCH"},
                  {"1..3", "MAJOR/MINOR/PATCH must be non-empty digits"},
                  {"v1.2.3", "MAJOR/MINOR/PATCH must be non-empty digits"},
                  {"1.2.3-", "pre-release suffix after '-' must not be empty"},
                  {"1.2.3-RC", "pre-release tail allows only [a-z0-9.]"},
                  {"1.2.3-a-b", "pre-release tail allows only [a-z0-9.]"},
                  {"1.2.3-a_b", "pre-release tail allows only [a-z0-9.]"},
                  {"", "version must not be empty"}};
  for (const auto& c : versions) {
    auto r = validate_version(c.v);
    if (!c.reason) {
      EXPECT_TRUE(r) << c.v;
    } else {
      ASSERT_FALSE(r) << c.v;
      EXPECT_EQ(r.error().message(), "invalid name " + naming::quoted(c.v) + ": " + c.reason);
    }
  }
  // The three wrong hashes are one digit short, end in an uppercase F, and end in g, which is no
  // hex digit.
  EXPECT_NE(naming::validate_user_sid_hash("0123456789abcde").error().message().find("exactly 16"),
            std::string::npos);
  EXPECT_NE(
      naming::validate_user_sid_hash("0123456789abcdeF").error().message().find("lowercase hex"),
      std::string::npos);
  EXPECT_NE(
      naming::validate_user_sid_hash("0123456789abcdeg").error().message().find("lowercase hex"),
      std::string::npos);
  EXPECT_EQ(naming::quoted("a\"\\\n\r\t\x01"), "\"a\\\"\\\\\\n\\r\\t\\u{1}\"");
  auto pipe = naming::shared_broker_pipe("0123456789abcdef").value();
  EXPECT_FALSE(pipe.windows);
  EXPECT_NE(pipe.unix_socket->find("rvb-v1-0123456789abcdef-shared.sock"), std::string::npos);
  EXPECT_EQ(host::pipe_path("rvb-v1-0123456789abcdef-shared").value(),
            "\\\\.\\pipe\\rvb-v1-0123456789abcdef-shared");
  // The prefix takes 9 characters and the name 30, hence 39. The longest full path allowed is 260,
  // so a name of 251 fits and one of 252 gives the reported length 261.
  EXPECT_EQ(host::pipe_path("rvb-v1-0123456789abcdef-shared")->size(), 39u);
  EXPECT_TRUE(host::pipe_path(std::string(251, 'x')));
  EXPECT_EQ(host::pipe_path(std::string(252, 'x')).error().length, 261u);
  // The prefix is stripped only in this exact spelling. With PIPE in capitals the text is taken as
  // a different name, unlike in the endpoint check, which ignores case.
  EXPECT_EQ(naming::to_local_socket_name("\\\\.\\pipe\\abc").value(),
            naming::to_local_socket_name("abc").value());
  EXPECT_NE(naming::to_local_socket_name("\\\\.\\PIPE\\abc").value(),
            naming::to_local_socket_name("abc").value());
}

TEST(ServiceDefinitions, Validation) {
  auto def = servicedef::new_service_definition();
  def.service_name = "dorv";
  def.binary_path = "/opt/dorv/dorv";
  def.isolation = 1;
  EXPECT_TRUE(servicedef::validate_service_definition(def, "dorv"));
  // Each edit starts from the valid definition above and breaks one rule, so the message can come
  // from that rule alone.
  struct Case {
    std::function<void(broker::ServiceDefinition&)> edit;
    std::string message;
  } cases[] = {
      {[](auto& d) { d.binary_path = "bin/dorv"; },
       "service-definition binary_path is invalid: \"bin/dorv\" (must be absolute)"},
      {[](auto& d) { d.binary_path = "\\dorv"; },
       "service-definition binary_path is invalid: \"\\\\dorv\" (must be absolute)"},
      {[](auto& d) { d.binary_path = ""; },
       "service-definition binary_path is invalid: \"\" (must not be empty)"},
      {[](auto& d) { d.per_version_binary_dir = "rel"; },
       "service-definition per_version_binary_dir is invalid: \"rel\" (must be absolute)"},
      {[](auto& d) { d.min_version = "1.x.0"; },
       "invalid name \"1.x.0\": MAJOR/MINOR/PATCH must be non-empty digits"},
      {[](auto& d) {
         d.version_allow_list = {"1.0.0", ""};
       },
       "invalid name \"\": version must not be empty"},
      {[](auto& d) { d.explicit_instance = "x"; },
       "service-definition isolation is invalid: explicit_instance must be empty unless isolation "
       "is EXPLICIT_INSTANCE"},
      {[](auto& d) { d.isolation = 2; },
       "service-definition isolation is invalid: EXPLICIT_INSTANCE requires explicit_instance"},
      {[](auto& d) {
         // The isolation mode and the instance name are set together, because an instance name
         // without the mode would fail earlier on a different rule. The name itself follows the
         // service name rules.
         d.isolation = 2;
         d.explicit_instance = "X";
       },
       "invalid name \"X\": uppercase letters are forbidden (case-only collisions with lowercase "
       "names would silently merge under Windows named-pipe semantics)"},
      {[](auto& d) { d.isolation = 7; },
       "service-definition isolation is invalid: unknown BrokerIsolation value"},
      {[](auto& d) { d.service_name = ""; },
       "invalid name \"\": service name must be at least 1 character"},
  };
  for (const auto& c : cases) {
    auto d = def;
    c.edit(d);
    auto r = servicedef::validate_service_definition(
        d, d.service_name.empty() ? "dorv" : d.service_name);
    // With an empty declared name the request is made empty too, so that the two agree and the
    // name rule answers, not the mismatch between request and file.
    if (d.service_name.empty()) r = servicedef::validate_service_definition(d, "");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto d = def;
  // A drive letter path counts as absolute on this platform too, whereas the rooted "\\dorv" in
  // the table does not.
  d.binary_path = "C:/tools/dorv.exe";
  EXPECT_TRUE(servicedef::validate_service_definition(d, "dorv"));
  EXPECT_EQ(servicedef::validate_service_definition(def, "other").error().message(),
            "service-definition requested \"other\" but file declares \"dorv\"");
}

TEST(ServiceDefinitions, InstallBothFileFormsIntoAPrivateFolder) {
  rptest::TempDir t;
  auto dir = t.path() / "services";
  // The folder is only named here, not created. The first install has to create it and make it
  // private.
  rptest::ScopedEnv e("RAVELPROC_SERVICE_DEF_DIR", dir.string());
  auto def = servicedef::new_service_definition();
  def.service_name = "dorv";
  def.binary_path = "/opt/dorv/dorv";
  def.isolation = 1;
  def.http_server = broker::HttpServerCapability{"127.0.0.1:9", "/health", "dorv"};
  auto p1 = servicedef::install_service_definition(def);
  ASSERT_TRUE(p1) << p1.error().message();
  EXPECT_EQ(*p1, dir / "dorv.servicedef");
  EXPECT_TRUE(env::is_private_directory(dir).value());
  // The two installers store different encodings of the same definition, selected by the flag of
  // encode.
  EXPECT_EQ(slurp(*p1), def.encode(false));
  auto p2 = servicedef::install_service_definition_v2(dir, def);
  ASSERT_TRUE(p2);
  EXPECT_EQ(slurp(*p2), def.encode(true));
  EXPECT_EQ(servicedef::read_service_definition(dir, "dorv").value().binary_path, def.binary_path);
  // The bytes announce field 1 with a length of 16, but only the 5 letters of "short" follow, so
  // decoding must fail.
  spit(dir / "dorv.servicedef", "\x0a\x10short");
  EXPECT_EQ(servicedef::read_service_definition(dir, "dorv").error().kind,
            servicedef::ServiceDefinitionError::Kind::Decode);
  // Invalid definitions touch nothing.
  auto bad = def;
  bad.binary_path = "rel";
  rptest::TempDir t2;
  EXPECT_FALSE(servicedef::install_service_definition_in(t2.path() / "never", bad));
  EXPECT_FALSE(std::filesystem::exists(t2.path() / "never"));
}

TEST(CacheManifests, SealPublishAndVerify) {
  rptest::TempDir t;
  broker::CacheManifest m;
  m.service_name = "web";
  m.service_version = "1.2.3-rc.1";
  m.field3 = "v1";
  m.schema_version = 1;
  m.entries.push_back({"/x", 1, {}});
  m.daemon = registry::to_message(sample());
  auto sealed = manifest::seal_manifest(m).value();
  EXPECT_EQ(sealed.media_type, manifest::kMediaType);
  // Sealing a sealed manifest changes nothing, so a caller may seal again without harm to the
  // digest. A media type that is already set is kept, and only an empty one gets the default.
  EXPECT_EQ(manifest::seal_manifest(sealed).value().encode(), sealed.encode());
  auto other = m;
  other.media_type = "x/y";
  EXPECT_EQ(manifest::seal_manifest(other).value().media_type, "x/y");
  rptest::ScopedEnv e("RAVELPROC_MANIFEST_DIR", (t.path() / "manifests").string());
  auto path = manifest::publish_cache_manifest(m);
  ASSERT_TRUE(path) << path.error().message();
  // The file name is put together from the manifest's own service name and version.
  EXPECT_EQ(path->filename(), "web-1.2.3-rc.1.pb");
  std::string bytes = slurp(*path);
  // Publishing seals the manifest by itself: the caller passed the unsealed one, and the file
  // equals the sealed bytes.
  EXPECT_EQ(bytes, sealed.encode());
  // The stored digest covers the file's bytes without field 102.
  auto text = rptest::protoc_decode(bytes, "ravelproc.broker.v1.CacheManifest");
  EXPECT_NE(text.find("media_type: \"application/vnd.ravelproc.cache-manifest.v1\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("legacy_exe_sha256"), std::string::npos) << text;  // field 20 omits field 3
  auto read = manifest::read_manifest(*path);
  ASSERT_TRUE(read) << read.error().message();
  // One flipped bit must be enough for the reader to refuse the file.
  bytes[3] ^= 1;
  spit(*path, bytes);
  EXPECT_FALSE(manifest::read_manifest(*path));
  auto bad = m;
  bad.service_name = "Web";
  EXPECT_EQ(manifest::publish_manifest(t.path() / "manifests", "Web", "1.0.0", bad).error().kind,
            manifest::ManifestError::Kind::Name);
  // A bare file name has no parent folder in which a temporary file could be placed, so the write
  // is refused at once.
  EXPECT_EQ(manifest::write_file_atomically("noparent", "x").error().message(),
            "manifest path has no parent: noparent");
  // Temporary files never stay behind.
  for (auto& entry : std::filesystem::directory_iterator(t.path() / "manifests")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(CacheManifests, NewManifestCarriesTheHostIdentity) {
  auto m = manifest::new_cache_manifest("dorv", "2.8.78");
  EXPECT_EQ(m.field3, "v1");
  EXPECT_EQ(m.schema_version, 1u);
  EXPECT_GT(m.created_at_unix_ms, 0u);
  EXPECT_EQ(m.created_at_unix_ms, m.field5);
  ASSERT_TRUE(m.host);
  // The host record and the daemon identity take the boot id from the same source, so the two can
  // be compared with each other.
  EXPECT_EQ(m.host->boot_id, registry::process_boot_id());
  EXPECT_FALSE(m.host->host_name.empty());
  auto text = rptest::protoc_decode(manifest::seal_manifest(m).value().encode(),
                                    "ravelproc.broker.v1.CacheManifest");
  EXPECT_NE(text.find("host {"), std::string::npos) << text;
  // protoc prints the field names of the proto file, so the check uses schema_tag for the value
  // "v1" that the C++ side holds in a member with another name.
  EXPECT_NE(text.find("schema_tag: \"v1\""), std::string::npos) << text;
}
