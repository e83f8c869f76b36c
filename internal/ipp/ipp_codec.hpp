// IPP messages on the wire (RFC 8010): the binary encoding of requests and
// replies, shared by the client that talks to network printers and by the
// virtual printer's server. Groups and attributes keep the order they are
// given or read in; the decoder stops right after the end-of-attributes tag,
// so that a document that follows the message in the same stream stays unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::ipp {

// Delimiter tags: the start of an attribute group, or the end of the message.
enum class GroupTag : uint8_t {
  Operation = 0x01,
  Job = 0x02,
  End = 0x03,
  Printer = 0x04,
  Unsupported = 0x05,
  Subscription = 0x06,
  EventNotification = 0x07,
  Resource = 0x08,
  Document = 0x09,
  System = 0x0A,
};

// Value tags. Any byte from 0x10 up may appear on the wire; those not named
// here are kept with their raw bytes.
enum class Tag : uint8_t {
  // out-of-band values (no value bytes)
  Unsupported = 0x10,
  Default = 0x11,
  Unknown = 0x12,
  NoValue = 0x13,
  NotSettable = 0x15,
  DeleteAttribute = 0x16,
  AdminDefine = 0x17,
  // integers
  Integer = 0x21,
  Boolean = 0x22,
  Enum = 0x23,
  // octet strings
  OctetString = 0x30,
  DateTime = 0x31,
  Resolution = 0x32,
  RangeOfInteger = 0x33,
  BegCollection = 0x34,
  TextWithLanguage = 0x35,
  NameWithLanguage = 0x36,
  EndCollection = 0x37,
  // character strings
  TextWithoutLanguage = 0x41,
  NameWithoutLanguage = 0x42,
  Keyword = 0x44,
  Uri = 0x45,
  UriScheme = 0x46,
  Charset = 0x47,
  NaturalLanguage = 0x48,
  MimeMediaType = 0x49,
  MemberAttrName = 0x4A,
  // the value's first four bytes hold the real type
  Extension = 0x7F,
};

struct DateTime {
  uint16_t Year = 0;
  uint8_t Month = 1, Day = 1, Hour = 0, Minutes = 0, Seconds = 0, Deciseconds = 0;
  char UtcDirection = '+';  // '+' or '-'
  uint8_t UtcHours = 0, UtcMinutes = 0;
  bool operator==(const DateTime&) const = default;
};

struct Resolution {
  int32_t CrossFeed = 0;
  int32_t Feed = 0;
  int8_t Units = 3;  // 3 dots per inch, 4 dots per centimetre
  bool operator==(const Resolution&) const = default;
};

struct Range {
  int32_t Lower = 0;
  int32_t Upper = 0;
  bool operator==(const Range&) const = default;
};

// textWithLanguage / nameWithLanguage.
struct StringWithLanguage {
  std::string Language;
  std::string Text;
  bool operator==(const StringWithLanguage&) const = default;
};

struct Attribute;
// The members of one collection value, in order: a vector of attributes that
// can be named before Attribute is complete (its special members are defined
// below Attribute).
struct Collection : std::vector<Attribute> {
  using std::vector<Attribute>::vector;
  Collection();
  Collection(const Collection&);
  Collection(Collection&&) noexcept;
  Collection& operator=(const Collection&);
  Collection& operator=(Collection&&) noexcept;
  ~Collection();
  bool operator==(const Collection&) const;
};

struct Value {
  Tag Type = Tag::NoValue;
  // monostate: out-of-band; int32_t: integer, enum; bool: boolean;
  // string: character strings, octetString and every tag without a syntax of
  // its own (raw bytes); the rest as named.
  std::variant<std::monostate, int32_t, bool, std::string, StringWithLanguage, DateTime, Resolution, Range,
               Collection>
      Data;

  static Value Integer(int32_t v) { return {Tag::Integer, v}; }
  static Value Enum(int32_t v) { return {Tag::Enum, v}; }
  static Value Boolean(bool v) { return {Tag::Boolean, v}; }
  // A value of a string tag (keyword, uri, charset, octetString...).
  static Value String(Tag t, std::string s) { return {t, std::move(s)}; }
  static Value Keyword(std::string s) { return {Tag::Keyword, std::move(s)}; }
  static Value Text(std::string s) { return {Tag::TextWithoutLanguage, std::move(s)}; }
  static Value Name(std::string s) { return {Tag::NameWithoutLanguage, std::move(s)}; }
  static Value Uri(std::string s) { return {Tag::Uri, std::move(s)}; }
  static Value Charset(std::string s) { return {Tag::Charset, std::move(s)}; }
  static Value Language(std::string s) { return {Tag::NaturalLanguage, std::move(s)}; }
  static Value MimeType(std::string s) { return {Tag::MimeMediaType, std::move(s)}; }
  static Value Octets(std::string s) { return {Tag::OctetString, std::move(s)}; }
  static Value WithLanguage(Tag t, std::string language, std::string text) {
    return {t, StringWithLanguage{std::move(language), std::move(text)}};
  }
  static Value OutOfBand(Tag t) { return {t, std::monostate{}}; }
  static Value Date(DateTime d) { return {Tag::DateTime, d}; }
  static Value Res(int32_t cross_feed, int32_t feed, int8_t units) {
    return {Tag::Resolution, Resolution{cross_feed, feed, units}};
  }
  static Value RangeOf(int32_t lower, int32_t upper) { return {Tag::RangeOfInteger, Range{lower, upper}}; }
  static Value Coll(Collection members);

  // The number of an integer or enum.
  std::optional<int32_t> Int() const;
  std::optional<bool> Bool() const;
  // The text of a character-string value (text, name, keyword, uri, charset,
  // language, media type, with or without language); nullptr for others.
  const std::string* TextValue() const;
  const Collection* Members() const { return std::get_if<Collection>(&Data); }

  bool operator==(const Value&) const;
};

struct Attribute {
  std::string Name;
  std::vector<Value> Values;

  bool operator==(const Attribute&) const;
};

inline Collection::Collection() = default;
inline Collection::Collection(const Collection&) = default;
inline Collection::Collection(Collection&&) noexcept = default;
inline Collection& Collection::operator=(const Collection&) = default;
inline Collection& Collection::operator=(Collection&&) noexcept = default;
inline Collection::~Collection() = default;
inline bool Collection::operator==(const Collection& o) const {
  return static_cast<const std::vector<Attribute>&>(*this) == static_cast<const std::vector<Attribute>&>(o);
}

struct Group {
  GroupTag Tag = GroupTag::Operation;
  std::vector<Attribute> Attributes;

  // Appends an attribute with one value; returns it for further values.
  Attribute& Add(std::string name, Value v);
  Attribute& Add(std::string name, std::vector<Value> values);
  // The first attribute of that name, or nullptr.
  const Attribute* Find(std::string_view name) const;

  bool operator==(const Group&) const = default;
};

struct Version {
  uint8_t Major = 2;
  uint8_t Minor = 0;
  bool operator==(const Version&) const = default;
};

struct Message {
  Version Ver;
  // The operation of a request, the status of a reply.
  uint16_t Code = 0;
  uint32_t RequestID = 0;
  std::vector<Group> Groups;

  Group& AddGroup(GroupTag t);
  // The first attribute of that name in any group, or nullptr.
  const Attribute* Find(std::string_view name) const;

  bool operator==(const Message&) const = default;
};

// Every attribute of every group by name; a name met twice keeps its first one.
// The pointers point into the message.
std::unordered_map<std::string, const Attribute*> Gather(const Message& m);

// Every decoding failure wraps this, so callers can tell a bad message from a
// broken stream.
inline const Error ErrMalformed = NewError("malformed IPP message");

// The most bytes the decoder takes for one message (attributes only; the
// document after it is not counted).
inline constexpr size_t kMaxMessageBytes = 4 << 20;

// Pulls up to n bytes into buf and gives their number; 0 at the end of the data.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

// Decodes the message at the front of data. `used`, when given, receives the
// number of bytes the message took: a document, if any, starts there.
Result<Message> Decode(std::string_view data, size_t* used = nullptr);
// Decodes one message from a stream, reading exactly up to and including its
// end-of-attributes tag. Errors of the stream are returned as they come.
// max_entries, when not 0, bounds the attributes and values of every kind
// together (a message of many tiny entries costs far more than its bytes).
Result<Message> DecodeFrom(const ReadFunc& read, size_t max_bytes = kMaxMessageBytes, size_t max_entries = 0);

// Encodes a message; a message that cannot go on the wire (an attribute
// without values or without a name, a text longer than the format allows, a
// value that does not fit its tag) is an error.
Result<std::string> Encode(const Message& m);

// The registered keyword of a status code ("client-error-not-found"), or empty.
std::string_view StatusKeyword(uint16_t status);
// The registered name of an operation ("Print-Job"), or empty.
std::string_view OperationName(uint16_t op);

}  // namespace tarnel::ipp
