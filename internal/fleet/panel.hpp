// The panel relay: the Tarnel queues HTTP requests for printers' built-in web
// panels, and this computer performs them from inside the local network and
// posts the printers' answers back. Only private address literals (never one
// of this computer's own), the standard web ports and a few methods are
// relayed; cookies are kept per panel session, in memory; the exchange's own
// credentials, host and framing headers never reach the printer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/net/request.hpp"

namespace tarnel::fleet {

inline constexpr int64_t kPanelMaxBody = 5 << 20;  // 5 MiB, relayed whole; a byte more is refused
inline constexpr Duration kPanelDeadline = std::chrono::seconds(12);
inline constexpr size_t kPanelParallel = 8;  // exchanges under way at once in one round

// The methods relayed, and the response headers relayed back, in their order.
const std::set<std::string, std::less<>>& PanelMethods();
const std::vector<std::string>& PanelRelayedHeaders();

// A cookie store for one panel session (RFC 6265, no public-suffix list),
// safe for concurrent exchanges. Cookies live in memory only.
using CookieJar = net::CookieJar;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request to a printer, as the relay builds it.
struct PanelRequest {
  std::string Method;  // upper case
  std::string URL;
  HeaderPairs Headers;  // canonical names, one value each
  std::optional<std::string> Body;
};

struct PanelResponse {
  int Status = 0;
  HeaderPairs Headers{};  // every header of the final response, in order
  std::string Body{};
  bool TooLarge = false;  // more than kPanelMaxBody bytes arrived
  Error ReadError{};      // the response came but its body could not be read
};

// What is posted back for one exchange. Headers absent: null.
struct PanelAnswer {
  int Status = 0;
  std::optional<std::map<std::string, std::string>> Headers;
  std::string Body;  // raw bytes; Base64 only on the way to the Tarnel
};

// The URL of an exchange, or the refusal whose text is answered.
Result<std::string> panelTarget(const api::PanelSession& s, const api::PanelExchange& ex);

// Sends one request with the jar: 12 s overall, 8 s to connect and shake
// hands, no redirect followed, no proxy, the printer's certificate not
// checked, no connection kept. An error means no response came.
Result<PanelResponse> panelDo(const Context& ctx, const PanelRequest& req, CookieJar& jar);

// Whether text is an address of one of this computer's interfaces.
bool ownAddress(std::string_view text);

class PanelRelay {
 public:
  struct Options {
    // The held configuration's panel sessions by id (a later entry wins).
    std::function<std::map<std::string, api::PanelSession>()> Sessions;
    std::function<Result<std::vector<api::PanelExchange>>(const Context&)> Pending;
    std::function<Error(const Context&, int64_t id, const PanelAnswer& answer)> Answer;
    // A configuration pull, not forced.
    std::function<Error(const Context&)> Refresh;
    // panelDo unless set.
    std::function<Result<PanelResponse>(const Context&, const PanelRequest&, CookieJar&)> Do;
    // ownAddress unless set.
    std::function<bool(std::string_view)> Own;
    Logger Log;
    Duration Tick = std::chrono::seconds(2);
    size_t Parallel = kPanelParallel;
  };

  explicit PanelRelay(Options o);
  PanelRelay(const PanelRelay&) = delete;
  PanelRelay& operator=(const PanelRelay&) = delete;

  // Rounds on each tick while sessions are listed (no round at start), and
  // at once on each kick, until ctx ends. With none listed it does not tick.
  void Run(const Context& ctx);
  // Asks for a round; kicks sent while one is pending collapse into it.
  void Kick();
  // Tells the loop that the listed sessions may have changed: it looks
  // again, and rounds at once when some are listed.
  void Recheck();
  // One round: every pending exchange answered once, the round waiting for all.
  void Tick(const Context& ctx);
  // Performs one exchange; every failure becomes an answer.
  PanelAnswer Fetch(const Context& ctx, const api::PanelSession& s, const api::PanelExchange& ex);

  std::shared_ptr<CookieJar> Jar(const std::string& session);
  // Drops the jar of every panel session not in current.
  void DropJars(const std::map<std::string, api::PanelSession>& current);
  size_t JarCount() const;

 private:
  std::map<std::string, api::PanelSession> sessions() const;
  void answer(const Context& ctx, int64_t id, const PanelAnswer& a);

  Options opt_;
  ::tarnel::Kick kick_;
  std::atomic<bool> round_{false};  // a kick asked for a round, not just a look
  mutable std::mutex mu_;           // guards jars_; never held across a request
  std::map<std::string, std::shared_ptr<CookieJar>, std::less<>> jars_;
};

// The panel sessions of a configuration's list, a later entry replacing an
// earlier one of the same id.
std::map<std::string, api::PanelSession> panelSessionsOf(const std::vector<api::PanelSession>& list);

}  // namespace tarnel::fleet
