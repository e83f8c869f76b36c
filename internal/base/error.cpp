/*
 * Implements errors as shared, immutable nodes, each with a text, an optional cause and an
 * optional payload. An error without a node means success, and it also ends every cause chain.
 * Wrap and ErrorfV put a new node in front of a cause, and Is walks back through those nodes to
 * find a target. The formatter follows Go's verbs in a reduced form and serves both plain text and
 * errors.
 */
#include "internal/base/error.hpp"

#include <fmt/format.h>

namespace tarnel {

struct Error::Impl {
  std::string text;
  Error cause;
  std::shared_ptr<const ErrorPayload> payload;
};

bool ErrorPayload::Is(const Error&) const { return false; }

namespace {
// Accessors return references, so an empty error needs these lasting objects to refer to.
const std::string kEmpty;
const Error kNoError;
}  // namespace

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }
const Error& Error::Cause() const { return impl_ ? impl_->cause : kNoError; }
const ErrorPayload* Error::Payload() const { return impl_ ? impl_->payload.get() : nullptr; }

Error Error::Make(std::string text, Error cause, std::shared_ptr<const ErrorPayload> payload) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), std::move(cause), std::move(payload)});
  return e;
}

Error NewError(std::string text) { return Error::Make(std::move(text)); }

Error Wrap(const Error& cause, std::string_view prefix) {
  // No error stays no error, so a result can be wrapped without checking it first.
  if (!cause) return cause;
  return Error::Make(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty error; the loop below could never find it.
  if (!target) return !err;
  for (const Error* e = &err; *e; e = &e->Cause()) {
    if (*e == target) return true;
    if (auto* p = e->Payload(); p && p->Is(target)) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // unsigned, they are copied unchanged and UTF-8 text survives.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

std::string plain(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::Text: return a.text;
    case FormatArg::Kind::Int: return fmt::format("{}", a.i);
    case FormatArg::Kind::Uint: return fmt::format("{}", a.u);
    case FormatArg::Kind::Float: return fmt::format("{}", a.f);
    case FormatArg::Kind::Bool: return a.b ? "true" : "false";
    case FormatArg::Kind::Err: return a.err ? a.err.Text() : "<nil>";
  }
  return {};
}

std::string formatWithCause(std::string_view format, const std::vector<FormatArg>& args, Error* cause) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      // Too few arguments show up in the text instead of failing: "%d" with none left gives
      // "%!d(MISSING)".
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'q': out += Quote(plain(a)); break;
      case 'x':
        if (a.kind == FormatArg::Kind::Int) out += fmt::format("{:x}", a.i);
        else if (a.kind == FormatArg::Kind::Uint) out += fmt::format("{:x}", a.u);
        else {
          // Other kinds are written as the hex of their text's bytes, so "hi" becomes 6869.
          for (unsigned char ch : plain(a)) out += fmt::format("{:02x}", ch);
        }
        break;
      case 'w':
        // Only the first non-empty error given to %w becomes the cause; later ones add just their
        // text. GoFormat passes no cause pointer, so there %w merely prints.
        if (cause && a.kind == FormatArg::Kind::Err && !*cause) *cause = a.err;
        out += plain(a);
        break;
      default: out += plain(a); break;
    }
  }
  return out;
}

}  // namespace

std::string GoFormat(std::string_view format, const std::vector<FormatArg>& args) {
  return formatWithCause(format, args, nullptr);
}

Error ErrorfV(std::string_view format, const std::vector<FormatArg>& args) {
  Error cause;
  std::string text = formatWithCause(format, args, &cause);
  // Without a %w error the cause is still empty, and the new error ends its own chain.
  return Error::Make(std::move(text), std::move(cause));
}

}  // namespace tarnel
