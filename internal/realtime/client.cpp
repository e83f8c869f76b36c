/*
 * Keeps one channel subscription of the Pusher protocol alive over a WebSocket. Run repeats
 * session until its context ends, waiting between attempts for a delay taken from Backoff. A
 * session dials Options.URL(), reads the greeting, gets an auth string for the socket id it names,
 * subscribes, and then reads frames until an error ends it. Frames go through parseFrame and their
 * payloads through unwrap before OnEvent sees them. A second thread writes pings during the read
 * loop, and is joined before the connection closes.
 */
#include <algorithm>
#include <thread>

#include "internal/base/strutil.hpp"
#include "internal/base/task.hpp"
#include "internal/realtime/realtime.hpp"

namespace tarnel::realtime {
namespace {

using namespace std::chrono_literals;

// Applies when MaxBackoff is zero or negative.
constexpr Duration kDefaultMaxBackoff = 60s;
// Applies when the greeting gives no positive activity_timeout; pings then go out every 15s, half
// of this.
constexpr Duration kDefaultActivity = 30s;

// By default dump throws on invalid UTF-8; the replace handler substitutes U+FFFD, so odd text
// cannot raise an exception here.
std::string quoteJSON(std::string_view s) {
  return json::Value(std::string(s)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

struct Frame {
  std::string Event;
  std::string Channel;
  std::string Data;  // raw JSON, "" when absent
};

// Only text that is not a JSON object is an error. A missing or non-string event or channel is
// left empty for the caller to deal with.
Result<Frame> parseFrame(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(NewError("not a JSON object"));
  Frame f;
  if (auto it = v->find("event"); it != v->end() && it->is_string()) f.Event = it->get<std::string>();
  if (auto it = v->find("channel"); it != v->end() && it->is_string()) f.Channel = it->get<std::string>();
  // The value is dumped back to JSON, so a string keeps its quotes; unwrap looks at that first
  // quote to tell encoded text from a bare value. A null counts as absent.
  if (auto it = v->find("data"); it != v->end() && !it->is_null()) {
    f.Data = it->dump(-1, ' ', false, json::Value::error_handler_t::replace);
  }
  return f;
}

// The message and code of a "pusher:error"; empty and 0 when unreadable.
std::pair<std::string, int64_t> errorOf(std::string_view data) {
  std::string message;
  int64_t code = 0;
  json::Value d;
  // unwrap's Error is true on failure, so the fields are read only after a good parse.
  if (!unwrap(data, d) && d.is_object()) {
    if (auto it = d.find("message"); it != d.end() && it->is_string()) message = it->get<std::string>();
    if (auto it = d.find("code"); it != d.end() && it->is_number_integer()) code = it->get<int64_t>();
  }
  return {message, code};
}

}  // namespace

std::string Options::URL() const {
  std::string scheme = (Scheme == "http" || Scheme == "ws") ? "ws" : "wss";
  std::string host = Host;
  if (Port != 0 && Port != 80 && Port != 443) host += ":" + std::to_string(Port);
  std::string path = Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto esc = [](std::string_view s) {
    std::string out;
    // The unsigned type keeps bytes from 0x80 up non-negative, as isalnum and the hex index need:
    // 0xC3 gives indexes 12 and 3, hence "%C3".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        static constexpr char hex[] = "0123456789ABCDEF";
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  // The keys in sorted order, as form encoding writes them.
  std::string query = "client=" + esc(Client) + "&flash=false&protocol=7&version=" + esc(Version);
  return scheme + "://" + host + path + "/app/" + Key + "?" + query;
}

// The event and channel are quoted here, but data is inserted as it stands and must already be
// JSON. A ping with data "{}" becomes {"event":"pusher:ping","data":{}}.
std::string encodeFrame(std::string_view event, std::string_view channel, std::string_view data) {
  std::string out = "{\"event\":" + quoteJSON(event);
  if (!channel.empty()) out += ",\"channel\":" + quoteJSON(channel);
  if (!data.empty()) {
    out += ",\"data\":";
    out += data;
  }
  out += '}';
  return out;
}

// Takes a payload either as plain JSON or as JSON encoded in a string: {"a":1} and "{\"a\":1}"
// give the same object. One layer of encoding is removed, no more. On failure target keeps its old
// value.
Error unwrap(std::string_view data, json::Value& target) {
  data = strutil::TrimSpace(data);
  if (data.empty()) return NewError("realtime: empty data");
  if (data.front() == '"') {
    Result<json::Value> text = json::Parse(data);
    if (!text) return text.error();
    if (!text->is_string()) return NewError("realtime: data is not a JSON text");
    Result<json::Value> inner = json::Parse(text->get<std::string>());
    if (!inner) return inner.error();
    target = std::move(*inner);
    return {};
  }
  Result<json::Value> v = json::Parse(data);
  if (!v) return v.error();
  target = std::move(*v);
  return {};
}

Logger Client::log() const {
  if (Log) return *Log;
  // Built on first use and shared by the clients that have no Log of their own.
  static const Logger fallback = Logger::Stderr();
  return fallback;
}

void Client::state(const std::string& s) const {
  if (OnState) OnState(s);
}

// Runs one connection from dial to loss. Every return carries an error, since the read loop ends
// only by failing; Run decides whether to try again.
Error Client::session(const Context& ctx) {
  const std::string url = Options.URL();
  Result<std::unique_ptr<Conn>> dialed = Fail(NewError("realtime: not dialled"));
  {
    // The dial limit gets its own context, so it does not cut short the session that follows.
    auto [dctx, dcancel] = WithTimeout(ctx, Timing.Dial);
    dialed = Dial ? Dial(dctx, url) : DialWebSocket(dctx, url);
    dcancel();
  }
  if (!dialed) return dialed.error();
  std::unique_ptr<Conn> conn = std::move(*dialed);

  // Whatever ends the session: the ping task stops first, then the
  // connection is closed, so that no ping races the closing frame.
  struct Ender {
    // Declared after the owning pointer, so it is destroyed first and this reference is still
    // valid while the thread is joined.
    Conn& conn;
    CancelFunc stop_pings{};
    std::thread pinger{};
    ~Ender() {
      if (stop_pings) stop_pings();
      if (pinger.joinable()) pinger.join();
      conn.Close(1000, "bye");
    }
  } ender{*conn};

  // Set before the first read so that the greeting is bounded too.
  conn->SetReadLimit(kMaxMessage);
  Result<std::string> first = conn->Read(ctx, Timing.FirstFrame);
  if (!first) return first.error();
  Result<Frame> hello = parseFrame(*first);
  if (!hello) return Errorf("realtime: bad frame: %w", hello.error());
  if (hello->Event == "pusher:error") {
    // A refused connection (an unknown app key) says why in its first frame.
    auto [message, code] = errorOf(hello->Data);
    return Errorf("realtime: %s (%d)", message, code);
  }
  if (hello->Event != "pusher:connection_established") {
    return Errorf("realtime: expected connection_established, got %s", hello->Event);
  }
  json::Value established;
  if (Error err = unwrap(hello->Data, established)) return err;
  std::string socket_id;
  int64_t activity_secs = 0;
  if (established.is_object()) {
    if (auto it = established.find("socket_id"); it != established.end() && it->is_string())
      socket_id = it->get<std::string>();
    if (auto it = established.find("activity_timeout"); it != established.end() && it->is_number())
      activity_secs = it->get<int64_t>();
  }

  if (!Auth) return NewError("realtime: channel auth: no authorisation function");
  Result<std::string> auth = Auth(ctx, socket_id, Options.Channel);
  if (!auth) return Errorf("realtime: channel auth: %w", auth.error());

  json::Ordered sub;
  // The keys are written in the order they are added. The subscription data goes out as an object,
  // not as text in a string.
  sub["auth"] = *auth;
  sub["channel"] = Options.Channel;
  if (Error err = conn->Write(ctx, encodeFrame("pusher:subscribe", "", json::DumpCompact(sub)), Timing.Write))
    return err;

  Duration activity = activity_secs > 0 ? Duration(std::chrono::seconds(activity_secs)) : kDefaultActivity;
  auto [pctx, pcancel] = WithCancel(ctx);
  // Stored before the thread starts, so every later return can stop the pings; the join in Ender
  // would otherwise wait on a loop nobody ended.
  ender.stop_pings = pcancel;
  ender.pinger = std::thread([&conn = *conn, pctx = pctx, every = activity / 2, wt = Timing.Write] {
    const std::string ping = encodeFrame("pusher:ping", "", "{}");
    // A failed ping is not fatal: the read deadline notices a dead connection.
    while (Sleep(pctx, every)) (void)conn.Write(pctx, ping, wt);
  });

  for (;;) {
    // An activity time of 120s means a ping every 60s and a read limit of 120s plus ReadGrace, so
    // a live peer has time to answer a ping before the read gives up.
    Result<std::string> msg = conn->Read(ctx, activity + Timing.ReadGrace);
    if (!msg) return msg.error();
    Result<Frame> f = parseFrame(*msg);
    if (!f) return Errorf("realtime: bad frame: %w", f.error());
    const std::string& ev = f->Event;
    if (ev == "pusher:ping") {
      // A pong that cannot be written is not fatal: the next read fails.
      (void)conn->Write(ctx, encodeFrame("pusher:pong", "", "{}"), Timing.Write);
    } else if (ev == "pusher:pong") {
    } else if (ev == "pusher:error") {
      auto [message, code] = errorOf(f->Data);
      // Codes 4000 to 4099 end the session; other errors are logged and reading goes on.
      if (code >= 4000 && code <= 4099) return Errorf("realtime: %s (%d)", message, code);
      log().Warn("realtime: pusher error", {{"message", message}, {"code", code}});
    } else if (ev == "pusher_internal:subscription_succeeded") {
      log().Info("realtime: subscribed", {{"channel", f->Channel}});
      state("connected");
    } else if (ev.starts_with("pusher")) {
      // The protocol's own events (a refused subscription among them).
    } else if (OnEvent) {
      json::Value v;
      // A payload that cannot be unwrapped is still delivered, in its raw form: absent data
      // arrives as "", and the string "hello" arrives with its quotes. Otherwise the handler gets
      // the inner JSON.
      if (unwrap(f->Data, v)) {
        OnEvent(ev, f->Data);
      } else {
        OnEvent(ev, v.dump(-1, ' ', false, json::Value::error_handler_t::replace));
      }
    }
  }
}

// Blocks until ctx ends or a wait is cut short. Session errors are not returned; they appear in
// the debug log.
void Client::Run(const Context& ctx) {
  const Backoff backoff{.first = 1s, .max = MaxBackoff > Duration::zero() ? MaxBackoff : kDefaultMaxBackoff};
  // Never reset while this client lives: a push service that accepts and
  // then drops connections is not hammered.
  int64_t retry = 1;
  while (!ctx.Done()) {
    Error err = session(ctx);
    // A cancelled context returns before "disconnected" is reported, so that state stands for a
    // lost or failed session, not a requested stop.
    if (ctx.Done()) return;
    state("disconnected");
    Duration delay = backoff.Delay(retry++);
    log().Debug("realtime: reconnecting", {{"in", delay}, {"error", err}});
    // Wait, when set, takes the place of Sleep; false from either ends the loop.
    bool waited = Wait ? Wait(ctx, delay) : Sleep(ctx, delay);
    if (!waited || ctx.Done()) return;
  }
}

}  // namespace tarnel::realtime
