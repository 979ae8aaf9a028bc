/*
 * Turns a `gh pr merge --admin` line into one pinned to a checked head commit, or refuses it.
 * guard_admin_merge parses the arguments into an AdminMergeCommand, asks `gh pr view` for the PR's
 * URL, number and commit IDs, and then has verify_head_attestation check that head unless the
 * caller opted out. The check fetches the head into a scratch git repository beside the base
 * commit's policy file, and check_tamsel_bundle judges it there. External commands go through
 * run_captured, and a failure at a step ends in a refusal, not in a merge.
 */
#include "guards/shim_admin_merge/admin_merge.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "entry/main/run_capture.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::shim_admin_merge {

namespace {

namespace sj = strict_json;
namespace fs = std::filesystem;

// These are the false spellings of Go's boolean flags, which gh uses. Anything else counts as
// true, even an empty value, so `--admin=` still turns the guard on.
bool falsy(std::string_view v) {
  return v == "false" || v == "False" || v == "FALSE" || v == "0" || v == "f" || v == "F";
}

// One flag of the scan at `i`; false when the argument is no flag.
bool take_merge_flag(std::span<const std::string> args, std::size_t& i, AdminMergeCommand& c) {
  const std::string& a = args[i];
  if (a.size() < 2 || a[0] != '-') return false;
  // The flag is dropped here but remembered, because only an admin merge is refused for it; a
  // plain merge passes through with its original arguments.
  if (!common::utf8::valid(a)) {
    c.non_utf8_flag = true;
    return true;
  }
  // Moves the caller's `i` onto the value, so the caller's own increment then steps past it. The
  // value may begin with a dash: in `--body --admin` the second word is body text and does not set
  // admin.
  auto next = [&]() -> std::optional<std::string> {
    if (i + 1 < args.size()) return args[++i];
    return std::nullopt;
  };
  // A single dash may carry a cluster of short flags. The whole argument is queued for gh first,
  // and the loop then looks for `h` and for letters that take a value.
  if (a[1] != '-') {
    c.pass_through.push_back(a);
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char l = a[k];
      if (l == 'h') {
        c.help = true;
        if (k + 1 < a.size() && a[k + 1] == '=') {
          c.help = !falsy(std::string_view(a).substr(k + 2));
          break;
        }
        continue;
      }
      // A letter with a value ends the cluster, since the rest of the argument is its text.
      // Without the break, the `h` in `-thello` would be read as a help request.
      if (l == 'A' || l == 'F' || l == 'R' || l == 'b' || l == 't') {
        std::optional<std::string> value;
        bool separate = false;
        if (k + 1 < a.size()) {
          // The value starts right after the letter, with one `=` skipped, so `-Ro/r` and `-R=o/r`
          // both give `o/r`.
          value = a.substr(k + 1 + (a[k + 1] == '=' ? 1 : 0));
        } else {
          value = next();
          separate = value.has_value();
        }
        // The repository is kept apart because guard_admin_merge adds it back as `--repo`. Only
        // the letters before `R` stay queued: for `-dR o/r`, `R` is at k = 2, so `-dR` is popped
        // and `-d` pushed.
        if (l == 'R') {
          c.repo = value;
          c.pass_through.pop_back();
          if (k > 1) c.pass_through.push_back("-" + a.substr(1, k - 1));
        } else if (separate) {
          c.pass_through.push_back(*value);
        }
        break;
      }
    }
    return true;
  }
  const auto eq = a.find('=');
  const std::string name = a.substr(0, eq);
  const std::optional<std::string> inline_value =
      eq == std::string::npos ? std::nullopt : std::optional<std::string>(a.substr(eq + 1));
  // Calls next() only when there is no `=` part, so `--repo=o/r` leaves the following argument
  // alone.
  auto value = [&] { return inline_value ? inline_value : next(); };
  if (name == "--repo") {
    c.repo = value();
  } else if (name == "--match-head-commit") {
    // Not queued for gh, because the guard compares this commit with the real head and then writes
    // its own `--match-head-commit`.
    c.match_head = value();
  } else if (name == "--body" || name == "--subject" || name == "--body-file" ||
             name == "--author-email") {
    c.pass_through.push_back(a);
    if (!inline_value)
      if (auto v = next()) c.pass_through.push_back(*v);
  } else if (name == "--admin" || name == "--auto" || name == "--help") {
    // The last occurrence wins, so `--admin --admin=false` is not an admin merge.
    const bool on = !inline_value || !falsy(*inline_value);
    (name == "--admin" ? c.admin : name == "--auto" ? c.auto_merge : c.help) = on;
    c.pass_through.push_back(a);
  } else if (a == "--skip-attestation") {
    // This flag belongs to the guard and is not forwarded to gh.
    c.skip_attestation = true;
  } else {
    c.pass_through.push_back(a);
  }
  return true;
}

// Demands a full 40-digit commit or tree ID; an abbreviated one fails.
bool hex40(std::string_view s) {
  return s.size() == 40 && common::hex::all_digits(s, common::hex::Letters::any);
}

// `gh pr view --json` and `tamsel emit` output, only ever read: every key must be there.
constexpr auto pr_fields = [](auto& v, auto& o) {
  v("url", o.url);
  v("number", o.number);
  v("headRefOid", o.head_ref_oid);
  v("baseRefOid", o.base_ref_oid);
};
constexpr sj::Fields kPr{"struct PullRequest", pr_fields};

struct Proof {
  std::string tree;
};
// The bundle names a commit, its tree and the attestations for it. check_tamsel_bundle requires
// the trees to agree.
struct ProofBundle {
  std::string sha, tree;
  std::vector<Proof> attestations;
};
constexpr auto proof_fields = [](auto& v, auto& o) { v("tree", o.tree); };
constexpr sj::Fields kProof{"struct Proof", proof_fields};
constexpr auto bundle_fields = [](auto& v, auto& o) {
  v("sha", o.sha);
  v("tree", o.tree);
  v("attestations", o.attestations);
};
constexpr sj::Fields kBundle{"struct ProofBundle", bundle_fields};

sj::Status read_json(sj::Reader& r, Proof& out) {
  return kProof.read(r, out);
}
sj::Status read_json(sj::Reader& r, ProofBundle& out) {
  return kBundle.read(r, out);
}

}  // namespace

sj::Status read_json(sj::Reader& r, PullRequest& out) {
  return kPr.read(r, out);
}

// Finds the words `pr` and `merge` in that order, with flags allowed before each, then reads the
// rest as flags and selectors. For `-R o/r pr merge 5`, the flag takes two arguments, the words
// match, and `5` becomes the selector.
std::optional<AdminMergeCommand> parse_merge_command(std::span<const std::string> args) {
  AdminMergeCommand c;
  std::size_t i = 0;
  for (const char* word : {"pr", "merge"}) {
    for (;; ++i) {
      if (i >= args.size()) return std::nullopt;
      if (args[i] == word) break;
      // A `--` or a different plain word before both words are found means this is some other gh
      // command.
      if (args[i] == "--" || !take_merge_flag(args, i, c)) return std::nullopt;
    }
    ++i;
  }
  bool after_dashes = false;
  for (; i < args.size(); ++i) {
    const auto& a = args[i];
    // After `--` even an argument that starts with a dash is a selector. When there are several,
    // the last is kept and the flag lets the guard refuse.
    if (after_dashes) {
      if (c.selector) c.several_selectors = true;
      c.selector = a;
    } else if (a == "--") {
      after_dashes = true;
    } else if (!take_merge_flag(args, i, c)) {
      if (c.selector) c.several_selectors = true;
      c.selector = a;
    }
  }
  return c;
}

std::optional<PrMergeTarget> parse_pr_merge_target(std::span<const std::string> args) {
  auto c = parse_merge_command(args);
  if (!c) return std::nullopt;
  return PrMergeTarget{c->selector, c->repo, c->match_head, c->admin, c->auto_merge, c->help};
}

common::Result<PullRequest> read_pull_request_json(std::string_view json) {
  auto pr = sj::parse<PullRequest>(json);
  if (!pr) return common::fail(pr.error().message());
  if (!hex40(pr->head_ref_oid) || !hex40(pr->base_ref_oid))
    return common::fail(std::string("GitHub returned an invalid head or base commit ID"));
  return *pr;
}

// Derives the repository from the PR's own URL by cutting off `/pull/<number>`. The suffix must
// match the whole number, so a URL ending in `/pull/12` fails for PR 2.
common::Result<RepositoryUrl> repository_url(const PullRequest& pr) {
  const std::string suffix = "/pull/" + std::to_string(pr.number);
  if (!pr.url.ends_with(suffix))
    return common::fail(std::string("GitHub returned a PR URL that does not match the PR number"));
  const std::string text = pr.url.substr(0, pr.url.size() - suffix.size());
  const std::string bad = "GitHub returned an invalid repository URL";
  if (!text.starts_with("https://")) return common::fail(bad);
  const std::string rest = text.substr(8);
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return common::fail(bad);
  const std::string host = rest.substr(0, slash);
  const std::string path = rest.substr(slash);
  if (host.find_first_of("@:?#") != std::string::npos && host.find('@') != std::string::npos)
    return common::fail(bad);
  if (path.find_first_of("?#") != std::string::npos) return common::fail(bad);
  // Accepts exactly two non-empty segments. In `/o/r` the second slash is at index 2 with text
  // after it; `//r`, `/o/` and `/o/r/x` are rejected.
  const auto second = path.find('/', 1);
  if (second == std::string::npos || second == 1 || second + 1 >= path.size() ||
      path.find('/', second + 1) != std::string::npos)
    return common::fail(bad);
  return RepositoryUrl{text, host, path};
}

// Output is returned only after exit status 0 within the time limit, so a caller never parses the
// partial output of a failed command.
common::Result<std::string> run_captured(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::optional<fs::path>& cwd) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  main::CaptureOptions o;
  o.time_limit = std::chrono::seconds(120);
  auto r = main::run_command_capturing_output(argv, cwd, o);
  if (!r) return common::fail(program + ": " + r.error().message());
  if (r->timed_out) return common::fail(program + ": timed out");
  if (r->code != 0) return common::fail(program + " exited with status " + std::to_string(r->code));
  return r->output;
}

// Runs `verify` before `emit`, so the bundle is read only for a commit that tamsel has accepted,
// and then checks that the bundle is about this very head.
common::Result<void> check_tamsel_bundle(std::string_view head, const fs::path& scratch) {
  if (auto v = run_captured("tamsel", {"-C", scratch.string(), "verify", std::string(head)}); !v)
    return std::unexpected(v.error());
  auto out = run_captured("tamsel", {"-C", scratch.string(), "emit", std::string(head)});
  if (!out) return std::unexpected(out.error());
  auto b = sj::parse<ProofBundle>(*out);
  if (!b) return common::fail(b.error().message());
  // The emptiness test is needed because the loop below would accept an empty list. A single
  // attestation for a different tree fails the whole bundle.
  bool ok = b->sha == head && hex40(b->tree) && !b->attestations.empty();
  for (const auto& p : b->attestations) ok = ok && p.tree.size() == 40 && p.tree == b->tree;
  if (!ok)
    return common::fail(
        std::string("tamsel found no valid attestation bundle for the exact head tree"));
  return {};
}

// Prepares the scratch repository in order: policy from the base, empty repository, policy file,
// PR head, then the tamsel check.
common::Result<void> verify_head_attestation(const PullRequest& pr, const fs::path& gh) {
  auto repo = repository_url(pr);
  if (!repo) return std::unexpected(repo.error());
  // The policy is read at the base commit, so a PR that edits `ci-attestations.yml` is still
  // judged by the rules it would merge into. The path already begins with a slash.
  const std::string api =
      "repos" + repo->path + "/contents/ci-attestations.yml?ref=" + pr.base_ref_oid;
  const std::string bad_path = "expected a UTF-8 path or PR selector";
  if (!common::utf8::valid(gh.native())) return common::fail(bad_path);
  auto policy =
      run_captured(gh.string(), {"api", "--hostname", repo->host, "--jq", ".content", api});
  if (!policy) return std::unexpected(policy.error());
  auto scratch = vantor_api::platform::fs::new_temp_dir();
  if (!scratch) return common::fail(scratch.error().message());
  const fs::path dir = scratch->path();
  if (!common::utf8::valid(dir.native())) return common::fail(bad_path);
  // The empty `--template=` keeps git from copying template files, such as hooks, into the new
  // repository.
  if (auto r = run_captured("git", {"-C", dir.string(), "init", "--quiet", "--template="}); !r)
    return std::unexpected(r.error());
  std::string b64;
  // The encoded content can be broken over lines and ends with a newline from the command output,
  // so ASCII white space is removed before decoding.
  for (char c : *policy)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') b64 += c;
  // Padded; the unused bits of the last symbol are not checked.
  auto bytes =
      common::base64::decode(b64, {common::base64::Alphabet::standard,
                                   common::base64::PadRule::required, common::base64::Tail::loose});
  if (!bytes) return common::fail(std::string("invalid base policy content: invalid base64"));
  {
    std::ofstream f(dir / "ci-attestations.yml", std::ios::binary);
    f << *bytes;
    if (!f) return common::fail(std::string("cannot write ci-attestations.yml"));
  }
  // Fetches the PR's head ref without tags or file contents, at depth 2, which brings the head and
  // its direct parents. Credentials come from gh, and git may not prompt for them.
  if (auto r = run_captured(
          "git",
          {"-C", dir.string(), "-c", "credential.helper=!gh auth git-credential", "-c",
           "credential.interactive=false", "fetch", "--quiet", "--no-tags", "--depth=2",
           "--filter=blob:none", repo->text, "refs/pull/" + std::to_string(pr.number) + "/head"});
      !r)
    return std::unexpected(r.error());
  auto head = run_captured("git", {"-C", dir.string(), "rev-parse", "FETCH_HEAD"});
  if (!head) return std::unexpected(head.error());
  // The PR ref can move between `gh pr view` and this fetch, so the fetched commit must equal the
  // one read earlier. The trim removes the newline that rev-parse prints.
  if (common::ascii::trim(*head) != pr.head_ref_oid)
    return common::fail(std::string("the PR head changed during verification"));
  return check_tamsel_bundle(pr.head_ref_oid, dir);
}

common::Result<std::optional<std::vector<std::string>>> guard_admin_merge(
    const fs::path& gh, const std::vector<std::string>& args) {
  using R = common::Result<std::optional<std::vector<std::string>>>;
  auto refuse = [](std::string t) -> R { return common::fail(std::move(t)); };
  auto c = parse_merge_command(args);
  // Not a PR merge, so the original arguments go to gh unchanged.
  if (!c) return std::nullopt;
  // Help is tested before admin, so `--admin --help` needs no network access and reaches gh as
  // typed.
  if (c->help) {
    if (c->skip_attestation) return refuse("Use --help separately from --skip-attestation");
    return std::nullopt;
  }
  if (!c->admin) {
    if (c->skip_attestation) return refuse("--skip-attestation requires --admin");
    return std::nullopt;
  }
  if (c->non_utf8_flag) return refuse("gh admin merge flags must be UTF-8");
  if (c->several_selectors) return refuse("gh pr merge accepts at most one PR selector");
  if (c->auto_merge)
    return refuse("--admin does not support --auto: the verified head must be merged immediately");
  if ((c->repo && !common::utf8::valid(*c->repo)) ||
      (c->selector && !common::utf8::valid(*c->selector)) || !common::utf8::valid(gh.native()))
    return refuse("expected a UTF-8 path or PR selector");
  std::vector<std::string> view = {"pr", "view", "--json", "number,url,headRefOid,baseRefOid"};
  if (c->repo) view.insert(view.end(), {"--repo", *c->repo});
  // The `--` keeps a selector that starts with a dash from being read as a flag.
  if (c->selector) view.insert(view.end(), {"--", *c->selector});
  auto out = run_captured(gh.string(), view);
  if (!out) return refuse(out.error().message());
  auto pr = read_pull_request_json(*out);
  if (!pr) return refuse(pr.error().message());
  // Checked here as well because the attestation may be skipped, while the URL still goes into the
  // rewritten command.
  if (auto u = repository_url(*pr); !u) return refuse(u.error().message());
  const std::string number = std::to_string(pr->number);
  // An exact text comparison: an abbreviated commit ID is refused even when it names the same
  // head.
  if (c->match_head && *c->match_head != pr->head_ref_oid)
    return refuse("PR #" + number + " head " + pr->head_ref_oid +
                  " differs from --match-head-commit");
  // Skipping drops only the attestation; the merge below is still pinned to the head that was
  // read.
  if (c->skip_attestation) {
    std::fprintf(stderr, "WARNING: skipping tamsel attestation for admin merge of PR #%s head %s\n",
                 number.c_str(), pr->head_ref_oid.c_str());
  } else if (auto v = verify_head_attestation(*pr, gh); !v) {
    return refuse("PR #" + number + " head " + pr->head_ref_oid +
                  " is not attested; run ./push (tamsel) or pass --admin --skip-attestation\n" +
                  v.error().message());
  }
  // The PR is named by its URL and pinned to its head, so gh refuses the merge if a new commit
  // arrives after the check. `--admin` itself comes back through pass_through.
  std::vector<std::string> out_args = {"pr", "merge", pr->url, "--match-head-commit",
                                       pr->head_ref_oid};
  if (c->repo) out_args.insert(out_args.end(), {"--repo", *c->repo});
  out_args.insert(out_args.end(), c->pass_through.begin(), c->pass_through.end());
  return std::optional<std::vector<std::string>>(std::move(out_args));
}

}  // namespace dorv::shim_admin_merge
