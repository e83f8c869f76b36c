// Errors as values: a cheap immutable handle with a text, an optional cause and
// an optional typed payload. No exception crosses a module boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnel {

class Error;

// A typed error's own data. `Is` lets a typed error answer for sentinels (an
// api error with status 404 is ErrNotFound, say).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
  virtual bool Is(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // True when this is an error.
  explicit operator bool() const { return impl_ != nullptr; }
  bool Ok() const { return impl_ == nullptr; }

  // The full text, causes included ("upload a.pdf: tarnel: HTTP 500").
  const std::string& Text() const;
  // The wrapped cause (empty when there is none).
  const Error& Cause() const;
  const ErrorPayload* Payload() const;

  // Identity: two handles are equal when they are the same error value.
  bool operator==(const Error& o) const { return impl_ == o.impl_; }

  static Error Make(std::string text, Error cause = {},
                    std::shared_ptr<const ErrorPayload> payload = nullptr);

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The value or the error of an operation. Like Error it must be looked at: a
// discarded Result does not compile. Where dropping one is truly fine, say so
// with Ignore(result, "why").
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using base = std::expected<T, Error>;

 public:
  using base::base;
  Result() = default;
  Result(base b) : base(std::move(b)) {}
};

// The one way to drop a Result or an Error on purpose; the reason is for the
// reader (and for grep).
template <typename T>
void Ignore(const Result<T>& result, std::string_view why) {
  static_cast<void>(result);
  static_cast<void>(why);
}
inline void Ignore(const Error& err, std::string_view why) {
  static_cast<void>(err);
  static_cast<void>(why);
}

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

Error NewError(std::string text);
// An error whose text is prefix + ": " + cause's text, keeping the cause testable.
Error Wrap(const Error& cause, std::string_view prefix);
// A typed error: the payload is kept for As<T>, its text given.
template <typename T>
Error TypedError(std::string text, T payload, Error cause = {}) {
  static_assert(std::is_base_of_v<ErrorPayload, T>);
  return Error::Make(std::move(text), std::move(cause), std::make_shared<const T>(std::move(payload)));
}

// Walks the chain: identity first, then each typed error's own Is.
bool Is(const Error& err, const Error& target);

// The first typed error of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; *e; e = &e->Cause()) {
    if (auto* p = dynamic_cast<const T*>(e->Payload())) return p;
  }
  return nullptr;
}

// One argument of Errorf, in Go's verbs: %s %v text, %d whole number, %q quoted
// text, %x lower hex, %w an error kept as the cause, %% a percent sign.
struct FormatArg {
  enum class Kind { Text, Int, Uint, Float, Bool, Err } kind;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  Error err;

  FormatArg(const char* s) : kind(Kind::Text), text(s ? s : "") {}
  FormatArg(std::string_view s) : kind(Kind::Text), text(s) {}
  FormatArg(const std::string& s) : kind(Kind::Text), text(s) {}
  FormatArg(bool v) : kind(Kind::Bool), b(v) {}
  FormatArg(double v) : kind(Kind::Float), f(v) {}
  FormatArg(float v) : kind(Kind::Float), f(v) {}
  FormatArg(const Error& e) : kind(Kind::Err), err(e) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : kind(Kind::Int), i(v) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : kind(Kind::Uint), u(v) {}
};

// Formats with Go's verbs (see FormatArg). Used by Errorf and by callers that
// need the same texts without making an error.
std::string GoFormat(std::string_view format, const std::vector<FormatArg>& args);
// Go's %q of a text: double quotes with backslash escapes.
std::string Quote(std::string_view s);

Error ErrorfV(std::string_view format, const std::vector<FormatArg>& args);
template <typename... A>
Error Errorf(std::string_view format, A&&... args) {
  return ErrorfV(format, std::vector<FormatArg>{FormatArg(std::forward<A>(args))...});
}

}  // namespace tarnel
