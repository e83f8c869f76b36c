// The BER form of SNMP version 2c messages: what the client sends and what it
// reads back, and (for test agents) the other way round. Decoding is strict
// about lengths and never reads past its input: answers come from the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::fleet::ber {

// Tags of the universal, application and context classes that SNMP uses.
enum Tag : uint8_t {
  TagInteger = 0x02,
  TagBitString = 0x03,
  TagOctetString = 0x04,
  TagNull = 0x05,
  TagObjectIdentifier = 0x06,
  TagSequence = 0x30,
  TagIpAddress = 0x40,
  TagCounter32 = 0x41,
  TagGauge32 = 0x42,
  TagTimeTicks = 0x43,
  TagOpaque = 0x44,
  TagNsapAddress = 0x45,
  TagCounter64 = 0x46,
  TagUinteger32 = 0x47,
  TagNoSuchObject = 0x80,
  TagNoSuchInstance = 0x81,
  TagEndOfMibView = 0x82,
  TagGetRequest = 0xA0,
  TagGetNextRequest = 0xA1,
  TagResponse = 0xA2,
  TagSetRequest = 0xA3,
  TagGetBulkRequest = 0xA5,
  TagInformRequest = 0xA6,
  TagTrapV2 = 0xA7,
  TagReport = 0xA8,
};

// The version field of a version 2c message.
inline constexpr int64_t kVersion2c = 1;
// error-status noSuchName, which old agents still answer at the end of a walk.
inline constexpr int64_t kNoSuchName = 2;
// SMI bounds of an object identifier.
inline constexpr size_t kMaxOIDLength = 128;

using OID = std::vector<uint32_t>;

inline const Error ErrMalformed = NewError("malformed SNMP message");

// An OID in dotted decimal, no leading dot.
std::string OIDText(const OID& oid);
// Parses dotted decimal; blanks around it and one leading dot are allowed.
// The result can be encoded (at least two components, a valid first pair).
Result<OID> ParseOID(std::string_view text);
// -1, 0 or 1 by component order, a prefix first.
int CompareOID(const OID& a, const OID& b);
// True when oid lies strictly below root.
bool OIDUnder(const OID& oid, const OID& root);

struct VarBind {
  OID name;
  uint8_t type = TagNull;
  std::string value;  // the content octets of the value, as they stood
};

struct PDU {
  uint8_t type = TagGetRequest;
  int64_t request_id = 0;
  int64_t error_status = 0;  // non-repeaters in a get-bulk
  int64_t error_index = 0;   // max-repetitions in a get-bulk
  std::vector<VarBind> varbinds;
};

struct Message {
  int64_t version = kVersion2c;
  std::string community;
  PDU pdu;
};

std::string Encode(const Message& m);
// Fails with ErrMalformed (wrapped with the reason) on anything that is not
// one whole message.
Result<Message> Decode(std::string_view data);

// Content octets of the value types, for building varbinds.
std::string IntegerContent(int64_t v);
std::string UnsignedContent(uint64_t v);
std::string OIDContent(const OID& oid);

// The value of INTEGER content octets when they fit in 64 bits (signed).
bool IntegerValue(std::string_view content, int64_t& out);
// The value of unsigned application types (Counter32, Gauge32, TimeTicks,
// Counter64, Uinteger32) when they fit in 64 bits.
bool UnsignedValue(std::string_view content, uint64_t& out);
// OID content octets.
bool OIDValue(std::string_view content, OID& out);

}  // namespace tarnel::fleet::ber
