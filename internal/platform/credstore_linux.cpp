#include <dlfcn.h>
#include <libsecret/secret.h>

#include <string>

#include "internal/platform/credstore.hpp"

namespace tarnel::platform::credstore {

namespace {

// libsecret and GLib are loaded at the first use of the store, not with the
// program: most runs (the service, the commands) never reach the keyring,
// and the dozen libraries behind it cost them memory and start time.
#define TARNEL_SECRET_CALLS(X)          \
  X(g_cancellable_new)                  \
  X(g_cancellable_cancel)               \
  X(g_object_unref)                     \
  X(g_clear_error)                      \
  X(secret_password_lookup_binary_sync) \
  X(secret_value_get)                   \
  X(secret_value_unref)                 \
  X(secret_value_new)                   \
  X(secret_password_store_binary_sync)  \
  X(secret_password_clear_sync)

struct SecretCalls {
#define TARNEL_SECRET_FIELD(name) decltype(&::name) name = nullptr;
  TARNEL_SECRET_CALLS(TARNEL_SECRET_FIELD)
#undef TARNEL_SECRET_FIELD
  std::string missing;  // why the library could not be used; empty when it can
};

const SecretCalls& secretCalls() {
  static const SecretCalls calls = [] {
    SecretCalls c;
    // Kept loaded for the rest of the process: GLib cannot be unloaded.
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      c.missing = std::string("credstore: libsecret cannot be loaded: ") + (why ? why : "unknown error");
      return c;
    }
#define TARNEL_SECRET_LOAD(name)                                     \
  c.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
  if (c.name == nullptr && c.missing.empty()) c.missing = "credstore: libsecret lacks " #name;
    TARNEL_SECRET_CALLS(TARNEL_SECRET_LOAD)
#undef TARNEL_SECRET_LOAD
    return c;
  }();
  return calls;
}

// The items of this program in the Secret Service: one per target name, the
// user name beside it.
const SecretSchema kSchema = {
    "org.morvik.TarnelLocal.Credential",
    SECRET_SCHEMA_NONE,
    {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// A GCancellable cancelled when the context ends, for the length of one call.
class Cancel {
 public:
  Cancel(const SecretCalls& lib, const Context& ctx) : lib_(lib), c_(lib.g_cancellable_new()) {
    hook_ = ctx.OnDone([c = c_, cancel = lib.g_cancellable_cancel] { cancel(c); });
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel() {
    hook_.Release();
    lib_.g_object_unref(c_);
  }
  GCancellable* get() const { return c_; }

 private:
  const SecretCalls& lib_;
  GCancellable* c_;
  DoneHook hook_;
};

Error fromGError(const SecretCalls& lib, const Context& ctx, GError* err) {
  if (Error e = ctx.Err()) {
    lib.g_clear_error(&err);
    return e;
  }
  std::string text = err ? err->message : "unknown error";
  lib.g_clear_error(&err);
  return NewError("credstore: " + text);
}

}  // namespace

Result<std::string> Read(const Context& ctx, std::string_view target) {
  if (Error e = ctx.Err()) return Fail(e);
  const SecretCalls& lib = secretCalls();
  if (!lib.missing.empty()) return Fail(NewError(lib.missing));
  Cancel cancel(lib, ctx);
  std::string t(target);
  GError* err = nullptr;
  SecretValue* v =
      lib.secret_password_lookup_binary_sync(&kSchema, cancel.get(), &err, "target", t.c_str(), nullptr);
  if (err) return Fail(fromGError(lib, ctx, err));
  if (!v) return Fail(ErrNotFound);
  gsize n = 0;
  const gchar* data = lib.secret_value_get(v, &n);
  std::string out(data ? data : "", data ? n : 0);
  lib.secret_value_unref(v);
  return out;
}

Error Write(const Context& ctx, std::string_view target, std::string_view user, std::string_view blob) {
  if (Error e = ctx.Err()) return e;
  const SecretCalls& lib = secretCalls();
  if (!lib.missing.empty()) return NewError(lib.missing);
  Cancel cancel(lib, ctx);
  std::string t(target), u(user);
  SecretValue* v =
      lib.secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream");
  GError* err = nullptr;
  gboolean ok =
      lib.secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, t.c_str(), v, cancel.get(),
                                            &err, "target", t.c_str(), "user", u.c_str(), nullptr);
  lib.secret_value_unref(v);
  if (!ok || err) return fromGError(lib, ctx, err);
  return {};
}

Error Delete(const Context& ctx, std::string_view target) {
  if (Error e = ctx.Err()) return e;
  const SecretCalls& lib = secretCalls();
  if (!lib.missing.empty()) return NewError(lib.missing);
  Cancel cancel(lib, ctx);
  std::string t(target);
  GError* err = nullptr;
  gboolean removed =
      lib.secret_password_clear_sync(&kSchema, cancel.get(), &err, "target", t.c_str(), nullptr);
  if (err) return fromGError(lib, ctx, err);
  return removed ? Error() : ErrNotFound;
}

}  // namespace tarnel::platform::credstore
