#include <libsecret/secret.h>

#include <string>

#include "internal/platform/credstore.hpp"

namespace tarnel::platform::credstore {

namespace {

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
  explicit Cancel(const Context& ctx) : c_(g_cancellable_new()) {
    hook_ = ctx.OnDone([c = c_] { g_cancellable_cancel(c); });
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel() {
    hook_.Release();
    g_object_unref(c_);
  }
  GCancellable* get() const { return c_; }

 private:
  GCancellable* c_;
  DoneHook hook_;
};

Error fromGError(const Context& ctx, GError* err) {
  if (Error e = ctx.Err()) {
    g_clear_error(&err);
    return e;
  }
  std::string text = err ? err->message : "unknown error";
  g_clear_error(&err);
  return NewError("credstore: " + text);
}

}  // namespace

Result<std::string> Read(const Context& ctx, std::string_view target) {
  if (Error e = ctx.Err()) return Fail(e);
  Cancel cancel(ctx);
  std::string t(target);
  GError* err = nullptr;
  SecretValue* v =
      secret_password_lookup_binary_sync(&kSchema, cancel.get(), &err, "target", t.c_str(), nullptr);
  if (err) return Fail(fromGError(ctx, err));
  if (!v) return Fail(ErrNotFound);
  gsize n = 0;
  const gchar* data = secret_value_get(v, &n);
  std::string out(data ? data : "", data ? n : 0);
  secret_value_unref(v);
  return out;
}

Error Write(const Context& ctx, std::string_view target, std::string_view user, std::string_view blob) {
  if (Error e = ctx.Err()) return e;
  Cancel cancel(ctx);
  std::string t(target), u(user);
  SecretValue* v =
      secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream");
  GError* err = nullptr;
  gboolean ok =
      secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, t.c_str(), v, cancel.get(), &err,
                                        "target", t.c_str(), "user", u.c_str(), nullptr);
  secret_value_unref(v);
  if (!ok || err) return fromGError(ctx, err);
  return {};
}

Error Delete(const Context& ctx, std::string_view target) {
  if (Error e = ctx.Err()) return e;
  Cancel cancel(ctx);
  std::string t(target);
  GError* err = nullptr;
  gboolean removed = secret_password_clear_sync(&kSchema, cancel.get(), &err, "target", t.c_str(), nullptr);
  if (err) return fromGError(ctx, err);
  return removed ? Error() : ErrNotFound;
}

}  // namespace tarnel::platform::credstore
