// The window's bridge: how the page reaches the UI service and hears the
// host's events, the same under every shell and in the tests. A loopback
// HTTP/1.1 listener serves the page's files, a small runtime script
// (/bridge/runtime.js) that gives the page `bridge.call(name, ...args)` and
// `bridge.on(event, fn)`, method calls (POST /bridge/call with {name, args},
// answered {result} or {error}) and the host's events as Server-Sent Events
// (GET /bridge/events).
//
// Only the page the host opened may use it: its Host must be the loopback
// address it listens on (no DNS rebinding), an Origin, when sent, must be its
// own (no other local page), and every request carries the per-process token
// as the cookie "tarnel_bridge_<port>" or the X-Bridge-Token header; anything
// else is refused with 403, from the headers alone, before any body is read.
// The token itself never appears in an address: the start address carries a
// one-time code that the first request exchanges for the cookie, so that what
// a web view keeps of its history or cache opens nothing later.
//
// A local program that is not the page can hold connections but not starve
// it: each request has a deadline for its headers and one for its body,
// connections that have not shown the token are few and the oldest of them
// gives way to a new one, and they may send no more than their headers.
#pragma once

#include <chrono>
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

// A failure already in words for a person, with the technical text it
// replaced: the bridge sends that text beside the words ("detail").
struct Explained : ErrorPayload {
  std::string Detail;
};

// Answers one call by qualified name; an error reaches the page as its text
// (and an Explained one its detail too).
using CallHandler = std::function<Result<json::Ordered>(const Context& ctx, const std::string& name,
                                                        const json::Value& args)>;

class Bridge {
 public:
  struct Options {
    // The page's files; empty: the embedded page.
    std::span<const PageFile> Files;
    // The most connections open at once; more are closed on accept.
    size_t MaxConnections = 64;
    // The most of them that have not shown the token yet; a new connection
    // beyond it closes the oldest such one.
    size_t MaxUntrusted = 16;
    // From the connection (or the end of the previous answer) to the end of
    // a request's headers; a connection that has shown the token waits for
    // its next request up to Idle instead.
    std::chrono::milliseconds HeaderTimeout{10'000};
    std::chrono::milliseconds Idle{60'000};
    // From the end of the headers to the end of the body, and for writing
    // an answer (not an event stream).
    std::chrono::milliseconds BodyTimeout{30'000};
    // How long a start code still opens the page after its first use, for a
    // web view that starts its first load over.
    std::chrono::milliseconds StartCodeGrace{5'000};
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
  // "/?screen=folders") with a new one-time code added to its query as
  // "token". Its first use leaves the cookie; StartCodeGrace later it opens
  // nothing. Only the last few codes made are kept.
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
