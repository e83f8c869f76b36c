// The window's bridge: how the page reaches the UI service and hears the
// host's events, the same under every shell and in the tests. A loopback
// HTTP/1.1 listener serves the page's files, a small runtime script
// (/bridge/runtime.js) that gives the page `bridge.call(name, ...args)` and
// `bridge.on(event, fn)`, method calls (POST /bridge/call with {name, args},
// answered {result} or {error}) and the host's events as Server-Sent Events
// (GET /bridge/events).
//
// Only the page the host opened may use it: every request carries the
// per-process token (from the start address, then as a cookie or the
// X-Bridge-Token header), its Host must be the loopback address it listens
// on (no DNS rebinding) and an Origin, when sent, must be its own (no other
// local page); anything else is refused with 403.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::ui {

// One file of the page, by its path under the page's root ("index.html",
// "fonts/a.woff2").
struct PageFile {
  std::string_view Path;
  std::string_view Body;
};

// The page's files built into the program.
std::span<const PageFile> EmbeddedPage();

// The Content-Type of a file by its extension.
std::string ContentTypeOf(std::string_view path);

// Answers one call by qualified name; an error reaches the page as its text.
using CallHandler = std::function<Result<json::Ordered>(const Context& ctx, const std::string& name,
                                                        const json::Value& args)>;

class Bridge {
 public:
  struct Options {
    // The page's files; empty: the embedded page.
    std::span<const PageFile> Files;
    // The most connections open at once; more are closed on accept.
    size_t MaxConnections = 64;
  };

  // Listens on 127.0.0.1 at a free port and serves until destroyed.
  static Result<std::unique_ptr<Bridge>> Start(CallHandler handler, Options opt);
  static Result<std::unique_ptr<Bridge>> Start(CallHandler handler) {
    return Start(std::move(handler), Options{});
  }
  ~Bridge();  // stops, ends the event streams and waits for every connection
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  std::string Token() const;
  // The address that opens the page: path (such as "/" or
  // "/?screen=folders") with the token added to its query.
  std::string StartURL(std::string_view path = "/") const;

  // Sends a named event with its data to every page listening; a page that
  // is not listening yet misses it.
  void Emit(std::string_view name, const json::Ordered& data);
  // The number of event streams open now.
  size_t Listeners() const;

  struct Impl;

 private:
  explicit Bridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnel::ui
