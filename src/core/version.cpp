#include "core/version.hpp"

#include <fmt/core.h>
#include "common/decimal.hpp"
#include "core/semantic_version/semantic_version.hpp"

namespace dorv::version {

namespace {
std::optional<std::uint64_t> numeric(const std::string& s) {
  return common::parse_decimal<std::uint64_t>(s);
}
template <class T>
Ordering cmp(const T& a, const T& b) {
  return a < b ? Ordering::less : b < a ? Ordering::greater : Ordering::equal;
}
}  // namespace

Ordering compare_versions(std::string_view a, std::string_view b) {
  auto x = semantic_version::parse_semantic_version(a);
  auto y = semantic_version::parse_semantic_version(b);
  if (!x || !y) return Ordering::not_comparable;
  for (auto o : {cmp(x->major, y->major), cmp(x->minor, y->minor), cmp(x->patch, y->patch)})
    if (o != Ordering::equal) return o;
  if (!x->has_pre && !y->has_pre) return Ordering::equal;
  if (!x->has_pre) return Ordering::greater;
  if (!y->has_pre) return Ordering::less;
  for (size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    auto na = numeric(x->pre[i]), nb = numeric(y->pre[i]);
    Ordering o;
    if (na && nb)
      o = cmp(*na, *nb);
    else if (na)
      o = Ordering::less;
    else if (nb)
      o = Ordering::greater;
    else
      o = cmp(x->pre[i], y->pre[i]);
    if (o != Ordering::equal) return o;
  }
  return cmp(x->pre.size(), y->pre.size());
}

std::string DaemonVersionConflict::message() const {
  if (compare_versions(daemon_version, own_version) == Ordering::greater)
    return fmt::format(
        "daemon pid {} runs version {}, newer than this dorv {}; start a new session with the "
        "newer dorv (do not restart the daemon from this one, which would downgrade it)",
        daemon_pid, daemon_version, own_version);
  return fmt::format(
      "daemon pid {} runs version {}, which dorv {} cannot compare; run `dorv daemon stop` or "
      "`dorv daemon restart` to replace it",
      daemon_pid, daemon_version, own_version);
}

}  // namespace dorv::version
