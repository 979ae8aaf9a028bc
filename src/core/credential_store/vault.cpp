#include "core/credential_store/vault.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/dl_library.hpp"
#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"

namespace dorv::credential_store {
namespace {

// The few libsecret and GLib declarations used here, as their C headers give them; the library
// is opened by name, so no header of it is needed at build time.
struct SchemaAttribute {
  const char* name;
  int type;  // 0: string
};
struct Schema {
  const char* name;
  int flags;  // 0: none
  SchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};
struct GErrorRecord {
  std::uint32_t domain;
  int code;
  char* message;
};

struct Api {
  char* (*lookup)(const Schema*, void* cancellable, GErrorRecord** error, ...);
  int (*store)(const Schema*, const char* collection, const char* label, const char* password,
               void* cancellable, GErrorRecord** error, ...);
  int (*clear)(const Schema*, void* cancellable, GErrorRecord** error, ...);
  void (*password_free)(char*);
  void (*error_free)(GErrorRecord*);
  void* (*cancellable_new)();
  void (*cancellable_cancel)(void*);
  void (*object_unref)(void*);
  const char* (*quark_to_string)(std::uint32_t);
};

const Schema kSchema = {"dorv.credential",
                        0,
                        {{"service", 0}, {"account", 0}, {nullptr, 0}},
                        0,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr};

// A session bus is named by DBUS_SESSION_BUS_ADDRESS or sits at $XDG_RUNTIME_DIR/bus. Without
// one the library would try to start a bus of its own: the vault is unavailable instead.
bool session_bus_present() {
  if (common::env::get_nonempty("DBUS_SESSION_BUS_ADDRESS")) return true;
  auto runtime = common::env::get_nonempty("XDG_RUNTIME_DIR");
  if (!runtime) return false;
  struct stat st {};
  return ::stat((*runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

const Api* open_library() {
  static const Api* api = []() -> const Api* {
    // RTLD_LOCAL: GLib's symbols serve only these calls. The handle is never closed (GLib keeps
    // threads and type registrations for the rest of the process).
    auto h = common::dl::open_local("libsecret-1.so.0");
    if (!h) return nullptr;
    static Api a{};
    common::dl::Binder bind(*h);
    bind(a.lookup, "secret_password_lookup_sync");
    bind(a.store, "secret_password_store_sync");
    bind(a.clear, "secret_password_clear_sync");
    bind(a.password_free, "secret_password_free");
    bind(a.error_free, "g_error_free");
    bind(a.cancellable_new, "g_cancellable_new");
    bind(a.cancellable_cancel, "g_cancellable_cancel");
    bind(a.object_unref, "g_object_unref");
    bind(a.quark_to_string, "g_quark_to_string");
    return bind.complete() ? &a : nullptr;
  }();
  return api;
}

const Api* usable_api() {
  if (!session_bus_present()) return nullptr;
  return open_library();
}

// Cancels the vault call in flight when it outlasts the deadline; joined when the call returns.
class Deadline {
 public:
  Deadline(const Api& api, void* cancellable)
      : thread_([&api, cancellable, this](std::stop_token stop) {
          common::set_thread_name("dorv-vault-deadline");
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, stop, kVaultCallDeadline, [] { return false; }))
            if (!stop.stop_requested()) api.cancellable_cancel(cancellable);
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

// No Secret Service on the bus (none running and none that the bus can start): GDBusError's
// SERVICE_UNKNOWN and NAME_HAS_NO_OWNER, or a bus that cannot be reached at all.
VaultStatus classify(const Api& api, const GErrorRecord& error) {
  const char* domain = api.quark_to_string(error.domain);
  const std::string_view d = domain ? domain : "";
  if (d == "g-dbus-error-quark" && (error.code == 2 || error.code == 3)) return VaultStatus::Absent;
  if (d == "g-io-error-quark" && error.code == 1)
    return VaultStatus::Absent;  // G_IO_ERROR_NOT_FOUND
  return VaultStatus::Failed;
}

// One call with a cancellable under the deadline: its result, and Ok or the failure's kind.
template <class Call>
auto guarded(const Api& api, Call&& call) {
  void* cancellable = api.cancellable_new();
  GErrorRecord* error = nullptr;
  auto result = [&] {
    Deadline deadline(api, cancellable);
    return call(cancellable, &error);
  }();
  VaultStatus status = VaultStatus::Ok;
  if (error) {
    status = classify(api, *error);
    api.error_free(error);
  }
  api.object_unref(cancellable);
  return std::pair{result, status};
}

std::string label_of(std::string_view service, std::string_view account) {
  return std::string(service) + "/" + std::string(account);
}

}  // namespace

VaultRead vault_read(std::string_view service, std::string_view account) {
  const Api* api = usable_api();
  if (!api) return {};
  const std::string s(service), a(account);
  auto [secret, status] = guarded(*api, [&](void* c, GErrorRecord** e) {
    return api->lookup(&kSchema, c, e, "service", s.c_str(), "account", a.c_str(), nullptr);
  });
  if (status != VaultStatus::Ok) {
    if (secret) api->password_free(secret);
    return {status, {}};
  }
  if (!secret) return {VaultStatus::NotFound, {}};
  VaultRead out{VaultStatus::Ok, std::string(secret)};
  api->password_free(secret);  // wipes the library's copy
  if (!common::utf8::valid(out.secret)) {
    ::explicit_bzero(out.secret.data(), out.secret.size());
    return {VaultStatus::Failed, {}};
  }
  return out;
}

VaultStatus vault_write(std::string_view service, std::string_view account,
                        std::string_view secret) {
  // The library takes a C string: a secret holding a NUL byte cannot be kept there whole.
  if (secret.size() > kVaultBlobCap || secret.find('\0') != std::string_view::npos)
    return VaultStatus::Failed;
  const Api* api = usable_api();
  if (!api) return VaultStatus::Absent;
  const std::string s(service), a(account), label = label_of(service, account);
  std::string copy(secret);
  auto [ok, status] = guarded(*api, [&](void* c, GErrorRecord** e) {
    return api->store(&kSchema, nullptr, label.c_str(), copy.c_str(), c, e, "service", s.c_str(),
                      "account", a.c_str(), nullptr);
  });
  ::explicit_bzero(copy.data(), copy.size());
  if (status != VaultStatus::Ok) return status;
  return ok ? VaultStatus::Ok : VaultStatus::Failed;
}

VaultStatus vault_delete(std::string_view service, std::string_view account) {
  const Api* api = usable_api();
  if (!api) return VaultStatus::Absent;
  const std::string s(service), a(account);
  auto [removed, status] = guarded(*api, [&](void* c, GErrorRecord** e) {
    return api->clear(&kSchema, c, e, "service", s.c_str(), "account", a.c_str(), nullptr);
  });
  if (status != VaultStatus::Ok) return status;
  return removed ? VaultStatus::Ok : VaultStatus::NotFound;
}

}  // namespace dorv::credential_store
