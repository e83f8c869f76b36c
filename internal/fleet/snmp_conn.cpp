// The live SNMP version 2c connection: requests, resends, matching of answers.
#include <functional>
#include <optional>
#include <random>

#include "internal/base/strutil.hpp"
#include "internal/fleet/snmp.hpp"
#include "internal/fleet/snmp_udp.hpp"

namespace tarnel::fleet {

namespace {

// Carries two causes at once, so that Is() finds either of them in the one error.
struct Joined : ErrorPayload {
  Error a, b;
  bool Is(const Error& target) const override { return tarnel::Is(a, target) || tarnel::Is(b, target); }
};

// Starts in the lower half of the positive 31-bit range, at a random place, so two connections
// seldom use the same ids.
uint32_t firstRequestID() {
  std::random_device rd;
  return std::uniform_int_distribution<uint32_t>(1, 0x3FFFFFFF)(rd);
}

// Get, Next and Walk all go through request(), which sends on udp_ and advances next_id_. Neither
// is guarded by a lock, so calls on one connection must not overlap.
class liveConn : public Conn {
 public:
  liveConn(const Context& ctx, const Settings& s, std::unique_ptr<UdpPeer> udp)
      : ctx_(ctx), s_(s), udp_(std::move(udp)), next_id_(firstRequestID()) {}
  ~liveConn() override { (void)Close(); }  // nothing left to tell at the end

  Error Close() override {
    // An empty udp_ marks the connection as closed: closing again reports no error, and request()
    // refuses to send.
    if (!udp_) return {};
    Error e = udp_->Close();
    udp_.reset();
    return e;
  }

  // An error is returned only while nothing has been stored. Once one value is in, a bad OID or an
  // unanswered request is skipped, so callers must look for the OIDs they asked for. The map can
  // also be empty without an error, when answers came but held no usable value.
  Result<std::map<std::string, Value>> Get(const std::vector<std::string>& oids) override {
    std::map<std::string, Value> out;
    for (const auto& asked : oids) {
      auto oid = ber::ParseOID(asked);
      if (!oid) {
        if (out.empty()) return Fail(oid.error());
        continue;
      }
      auto pdu = request(ber::TagGetRequest, *oid);
      if (!pdu) {
        if (out.empty()) return Fail(joinErrors(ErrNoAnswer, pdu.error()));
        continue;
      }
      for (const auto& vb : pdu->varbinds) {
        if (auto v = toValue(vb)) {
          // Filed under the text that was asked for, trimmed, even if the agent answered with
          // another name.
          out[trimDot(asked)] = std::move(*v);
          break;
        }
      }
    }
    return out;
  }

  // Three outcomes: an error when no answer came, an empty optional when the answer holds no
  // usable value, or the value. The name found may lie outside the subtree asked about.
  Result<std::optional<Value>> Next(const std::string& asked) override {
    auto oid = ber::ParseOID(asked);
    if (!oid) return Fail(oid.error());
    auto pdu = request(ber::TagGetNextRequest, *oid);
    if (!pdu) return Fail(joinErrors(ErrNoAnswer, pdu.error()));
    for (const auto& vb : pdu->varbinds) {
      if (auto v = toValue(vb)) return std::optional<Value>(std::move(*v));
    }
    return std::optional<Value>();
  }

  Result<std::vector<Value>> Walk(const std::string& root_text) override {
    auto root = ber::ParseOID(root_text);
    if (!root) return Fail(root.error());
    std::vector<Value> out;
    // Each variable is converted while the request that follows it is on its
    // way: a walk waits on one answer after the other, and only the name of
    // the last is needed to ask for the next.
    std::optional<ber::VarBind> last;
    // Resetting last ensures that a variable is added once, though this runs both during requests
    // and after the loop.
    auto keepLast = [&] {
      if (!last) return;
      if (auto v = toValue(*last)) out.push_back(std::move(*v));
      last.reset();
    };
    ber::OID cur = *root;
    for (bool first = true;; first = false) {
      auto pdu = request(ber::TagGetNextRequest, cur, keepLast);
      if (!pdu) return Fail(pdu.error());
      // Must be tested before the general error check, which would turn a normal end into a
      // failure.
      if (pdu->error_status == ber::kNoSuchName) break;  // how version 1 agents say "end of view"
      if (pdu->error_status != 0) {
        return Fail(Errorf("SNMP error status %d at index %d", pdu->error_status, pdu->error_index));
      }
      if (pdu->varbinds.empty()) return Fail(NewError("SNMP answer without variables"));
      ber::VarBind& vb = pdu->varbinds.front();
      if (vb.type == ber::TagEndOfMibView || vb.type == ber::TagNoSuchObject ||
          vb.type == ber::TagNoSuchInstance) {
        break;
      }
      // When the very first answer is already outside the root, the root may itself be a variable,
      // so it is fetched directly.
      if (!ber::OIDUnder(vb.name, *root)) {
        if (first) return leaf(*root);
        break;
      }
      // Guarantees that the walk ends: an agent repeating a name would otherwise keep it going
      // forever.
      if (ber::CompareOID(vb.name, cur) <= 0) {
        return Fail(Errorf("OID not increasing: %s after %s", ber::OIDText(vb.name), ber::OIDText(cur)));
      }
      // The name has to be copied before vb is moved away on the next line.
      cur = vb.name;
      last = std::move(vb);
    }
    // The last variable found has no later request during which it could have been converted.
    keepLast();
    return out;
  }

 private:
  // A walk of a leaf gets the leaf itself.
  Result<std::vector<Value>> leaf(const ber::OID& root) {
    auto pdu = request(ber::TagGetRequest, root);
    if (!pdu) return Fail(pdu.error());
    std::vector<Value> out;
    for (const auto& vb : pdu->varbinds) {
      if (auto v = toValue(vb)) {
        out.push_back(std::move(*v));
        break;
      }
    }
    return out;
  }

  // One request with its resends. Each attempt has its own request id (one
  // after the other), and an answer to any attempt of this request is taken.
  // meanwhile runs once, after the first attempt is sent.
  Result<ber::PDU> request(uint8_t type, const ber::OID& oid, const std::function<void()>& meanwhile = {}) {
    if (!udp_) return Fail(NewError("connection closed"));
    ber::Message m;
    m.community = s_.Community;
    m.pdu.type = type;
    m.pdu.varbinds.push_back({oid, ber::TagNull, {}});
    // Kept because next_id_ moves on with each attempt, while asked() needs the id this request
    // began with.
    const uint32_t first_id = next_id_;
    int attempts = 1 + std::max(0, s_.Retries);
    auto asked = [&](int64_t id, int sent) {
      // Steps through the ids in the same way as the send loop, wrap included: from 0x7FFFFFFF,
      // two attempts cover 0x7FFFFFFF and 1.
      for (int k = 0, at = static_cast<int>(first_id); k < sent; ++k, at = at >= 0x7FFFFFFF ? 1 : at + 1) {
        if (id == at) return true;
      }
      return false;
    };
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (Error e = ctx_.Err()) return Fail(e);
      m.pdu.request_id = next_id_;
      // Ids stay between 1 and 0x7FFFFFFF, so they are positive as signed 32-bit numbers too.
      next_id_ = next_id_ >= 0x7FFFFFFF ? 1 : next_id_ + 1;
      if (Error e = udp_->Send(ber::Encode(m))) return Fail(e);
      if (attempt == 0 && meanwhile) meanwhile();
      // Set after meanwhile() has run, so that work does not eat into the waiting time. The moment
      // is fixed per attempt, so stray datagrams cannot prolong the wait.
      SteadyTime until = std::chrono::steady_clock::now() + s_.Timeout;
      for (;;) {
        auto got = udp_->Receive(until);
        if (!got) {
          // Only a timeout leads to a resend; other errors, such as an ended context, end the
          // request.
          if (got.error() == ErrReceiveTimeout) break;
          return Fail(got.error());
        }
        auto answer = ber::Decode(*got);
        // Whatever is not a proper response is passed over, and the wait for the real one goes on.
        if (!answer || answer->version != ber::kVersion2c || answer->pdu.type != ber::TagResponse) continue;
        if (!asked(answer->pdu.request_id, attempt + 1)) continue;
        return std::move(answer->pdu);
      }
    }
    return Fail(Errorf("%w (after %d retries)", ErrRequestTimeout, attempts - 1));
  }

  Context ctx_;
  Settings s_;
  std::unique_ptr<UdpPeer> udp_;
  uint32_t next_id_;
};

}  // namespace

// With only one error set, that one is returned unchanged; with both, the texts stand on two
// lines, a first.
Error joinErrors(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  Joined j;
  j.a = a;
  j.b = b;
  return TypedError(a.Text() + "\n" + b.Text(), std::move(j));
}

// Only unusable fields are replaced. Zero retries is a valid choice and stays, while a timeout of
// zero does not.
Settings Settings::withDefaults(const Settings& d) const {
  Settings out = *this;
  if (strutil::TrimSpace(Community).empty()) out.Community = d.Community;
  if (Port < 1 || Port > 65535) out.Port = d.Port;
  if (Timeout <= Duration::zero()) out.Timeout = d.Timeout;
  if (Retries < 0) out.Retries = d.Retries;
  return out;
}

// With two seconds per attempt and one resend, an unanswered request takes about four seconds to
// fail.
Settings ReadDefaults() {
  return {"public", 161, std::chrono::seconds(2), 1};
}
Settings WalkHostDefaults() {
  return {"public", 161, std::chrono::seconds(2), 1};
}

// Uses the settings as given; filling in defaults is left to the caller, as WalkHost does.
Result<std::unique_ptr<Conn>> liveDial(const Context& ctx, const std::string& host, const Settings& s) {
  auto udp = UdpPeer::Open(ctx, host, s.Port);
  if (!udp) return Fail(udp.error());
  return std::unique_ptr<Conn>(new liveConn(ctx, s, std::move(*udp)));
}

Result<std::vector<Value>> WalkHost(const Context& ctx, const std::string& host, const std::string& root,
                                    const Settings& s) {
  auto conn = liveDial(ctx, host, s.withDefaults(WalkHostDefaults()));
  if (!conn) return Fail(conn.error());
  // The values are complete before the connection closes, since Walk returns them by value.
  auto values = (*conn)->Walk(root);
  (void)(*conn)->Close();  // the walk is over: a failed close loses nothing
  return values;
}

}  // namespace tarnel::fleet
