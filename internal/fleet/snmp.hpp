// SNMP access of the fleet: one version 2c connection with one printer, the
// conversion of its variables into plain values, and the decoding of the texts
// that printers send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/fleet/snmp_ber.hpp"

namespace tarnel::fleet {

// No answer came within the time-out and its resends (or the request could not
// be sent). Found by identity inside the joined error of Get and Next.
inline const Error ErrNoAnswer = NewError("no SNMP answer");
// The client's own reason when every attempt of a request went unanswered.
inline const Error ErrRequestTimeout = NewError("request timeout");

// The SNMP settings of one operation. Zero or blank fields take the
// operation's defaults through withDefaults.
struct Settings {
  std::string Community;
  int Port = 0;
  Duration Timeout{0};
  int Retries = 0;

  Settings withDefaults(const Settings& defaults) const;
};

// The defaults of the operations of this layer.
Settings ReadDefaults();      // "public", 161, 2 s, 1 retry
Settings WalkHostDefaults();  // "public", 161, 2 s, 1 retry

// What a Value holds.
enum Kind : int {
  KindText = 0,  // text or an address
  KindInt = 1,   // an integer of any SNMP integer type
  KindOID = 2,   // an object identifier
};

// One SNMP variable, converted.
struct Value {
  std::string OID;  // dotted decimal, no leading dot
  fleet::Kind Kind = KindText;
  std::string Text;
  int64_t Int = 0;
  std::string Raw;  // the bytes of an octet string

  bool operator==(const Value&) const = default;
};

// {"oid", "kind", "text"?, "int"?, "raw"? (Base64)}
nlohmann::ordered_json ToJson(const Value& v);

// One SNMP connection with one host, used by one task at a time. The context
// given to the dialer stays bound to it: its end aborts the request under way.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Close() = 0;
  // One get request per OID, in order. Values are keyed by the OID as asked
  // (after trimDot). A failed request fails the whole call only while nothing
  // has been stored yet; otherwise that OID is skipped.
  virtual Result<std::map<std::string, Value>> Get(const std::vector<std::string>& oids) = 0;
  // One get-next request. nullopt when nothing in the answer converts.
  virtual Result<std::optional<Value>> Next(const std::string& oid) = 0;
  // The subtree under root by get-next requests, all or nothing.
  virtual Result<std::vector<Value>> Walk(const std::string& root) = 0;
};

using Dialer = std::function<Result<std::unique_ptr<Conn>>(const Context& ctx, const std::string& host,
                                                           const Settings& s)>;

// The real connection over UDP. The settings are used as given: callers apply
// withDefaults first.
Result<std::unique_ptr<Conn>> liveDial(const Context& ctx, const std::string& host, const Settings& s);

// Dials with liveDial, walks root and closes: what the fleet command's walk uses.
Result<std::vector<Value>> WalkHost(const Context& ctx, const std::string& host, const std::string& root,
                                    const Settings& s);

// One variable of an answer as a Value; nullopt for the types that do not
// convert (NULL, Opaque, the exceptions and every other type).
std::optional<Value> toValue(const ber::VarBind& vb);

// OIDs as text.
std::string trimDot(std::string_view oid);
bool under(std::string_view oid, std::string_view root);
std::string suffix(std::string_view oid, std::string_view root);
// Six bytes, not all zero, as 00:1B:A9:12:34:56; otherwise empty.
std::string hexMAC(std::string_view bytes);

// Printer texts: the bytes in the given IANA character set (0: unknown), then
// cleaned.
std::string decodeText(std::string_view bytes, int charset);
// Drops control characters and U+FFFD and trims blanks; the input is UTF-8.
std::string clean(std::string_view text);

// An error whose text is a's, a line break and b's, in which both can be found
// with Is.
Error joinErrors(const Error& a, const Error& b);

}  // namespace tarnel::fleet
