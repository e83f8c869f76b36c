// JSON for the records of every module, over nlohmann-json.
//
// Writing: records build an Ordered object in their own key order with Put /
// PutOmitEmpty; maps are written with sorted keys; Dump indents by two blanks
// and replaces invalid UTF-8 instead of failing.
//
// Reading: Parse never throws; Get(obj, "key", field) finds the key without
// regard to letter case (an exact match first), ignores keys it is not asked
// for, leaves the field as it is for a missing key or null (containers and
// optionals are emptied by null), and fails with a clear error on a value of
// the wrong type: `json: "limits.max_upload_bytes": want a whole number, got a string`.
//
// A record type T takes part by giving either
//   static Result<T> FromJson(const json::Value&)   and/or   json::Ordered ToJson() const
// as members, or free functions found by lookup in T's namespace:
//   Error FromJson(const json::Value&, T&)          and/or   json::Ordered ToJson(const T&)
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace tarnel::json {

using Value = nlohmann::json;            // read side (keys sorted)
using Ordered = nlohmann::ordered_json;  // write side (keys in insertion order)

// The typed error of a decoding failure: where ("limits.max_upload_bytes",
// "" for the top) and what ("want a whole number, got a string").
struct DecodeError : ErrorPayload {
  std::string Path;
  std::string Message;
};
Error MakeDecodeError(std::string path, std::string message);
// The same error with its path put under key ("x" under "limits" -> "limits.x").
Error PrefixError(const Error& err, std::string_view key);

// "a string", "a number", "an object"... for messages.
std::string_view TypeName(const Value& v);

// The deepest nesting of arrays and objects accepted from outside JSON.
// Copies, comparisons and writing of a parsed value recurse once per level,
// so a document nested deeper is refused where it is read, before anything
// walks it.
inline constexpr size_t kMaxDepth = 64;

// An error when the first JSON value of text nests arrays and objects deeper
// than maxDepth (what follows that value is not examined). Malformed text is
// left to the parser: only the nesting it would build is counted.
Error CheckDepth(std::string_view text, size_t maxDepth = kMaxDepth);

// Both refuse nesting deeper than kMaxDepth.
Result<Value> Parse(std::string_view text);
Result<Ordered> ParseOrdered(std::string_view text);

// Two-blank indentation, no final line end, invalid UTF-8 replaced by U+FFFD.
std::string Dump(const Ordered& v);
std::string Dump(const Value& v);
// One line, no blanks.
std::string DumpCompact(const Ordered& v);
std::string DumpCompact(const Value& v);

Ordered ToOrdered(const Value& v);
Value FromOrdered(const Ordered& v);

// The member of obj named key: an exact match, else the first whose name is
// equal without regard to ASCII letter case; nullptr when obj is not an object
// or has no such member.
const Value* Find(const Value& obj, std::string_view key);

// An error unless v is an object (or null, which reads as an empty object).
Error ExpectObject(const Value& v);

// ---- decoding one value ----------------------------------------------------

Error Decode(const Value& v, std::string& out);
Error Decode(const Value& v, bool& out);
Error Decode(const Value& v, double& out);
Error Decode(const Value& v, float& out);
Error Decode(const Value& v, Value& out);    // any JSON value, as it stands
Error Decode(const Value& v, Ordered& out);  // any JSON value, as it stands
// RFC 3339 text; null and "" leave the time unset.
Error Decode(const Value& v, SysTime& out);
Error DecodeInt(const Value& v, int64_t& out, int64_t min, int64_t max);
Error DecodeUint(const Value& v, uint64_t& out, uint64_t max);

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Error Decode(const Value& v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t x = 0;
    if (Error e = DecodeInt(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) return e;
    out = static_cast<T>(x);
  } else {
    uint64_t x = 0;
    if (Error e = DecodeUint(v, x, std::numeric_limits<T>::max())) return e;
    out = static_cast<T>(x);
  }
  return {};
}

namespace detail {
template <typename T>
concept HasStaticFromJson = requires(const Value& v) {
  { T::FromJson(v) } -> std::same_as<Result<T>>;
};
template <typename T>
concept HasFreeFromJson = requires(const Value& v, T& t) {
  { FromJson(v, t) } -> std::same_as<Error>;
};
template <typename T>
concept HasMemberToJson = requires(const T& t) {
  { t.ToJson() } -> std::convertible_to<Ordered>;
};
template <typename T>
concept HasFreeToJson = requires(const T& t) {
  { ToJson(t) } -> std::convertible_to<Ordered>;
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
requires(detail::HasStaticFromJson<T> || detail::HasFreeFromJson<T>) Error Decode(const Value& v, T& out) {
  if (v.is_null()) return {};
  if constexpr (detail::HasStaticFromJson<T>) {
    Result<T> r = T::FromJson(v);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  } else {
    return FromJson(v, out);
  }
}

template <typename T>
Error Decode(const Value& v, std::optional<T>& out);
template <typename T>
Error Decode(const Value& v, std::vector<T>& out);
template <typename T>
Error Decode(const Value& v, std::map<std::string, T, std::less<>>& out);
template <typename T>
Error Decode(const Value& v, std::map<std::string, T>& out);

template <typename T>
Error Decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T x{};
  if (Error e = Decode(v, x)) return e;
  out = std::move(x);
  return {};
}

template <typename T>
Error Decode(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return MakeDecodeError("", "want an array, got " + std::string(TypeName(v)));
  std::vector<T> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    T x{};
    if (Error e = Decode(v[i], x)) return PrefixError(e, "[" + std::to_string(i) + "]");
    items.push_back(std::move(x));
  }
  out = std::move(items);
  return {};
}

namespace detail {
template <typename M>
Error decodeMap(const Value& v, M& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return MakeDecodeError("", "want an object, got " + std::string(TypeName(v)));
  M items;
  for (auto it = v.begin(); it != v.end(); ++it) {
    typename M::mapped_type x{};
    if (Error e = Decode(it.value(), x)) return PrefixError(e, it.key());
    items.emplace(it.key(), std::move(x));
  }
  out = std::move(items);
  return {};
}
}  // namespace detail

template <typename T>
Error Decode(const Value& v, std::map<std::string, T, std::less<>>& out) {
  return detail::decodeMap(v, out);
}
template <typename T>
Error Decode(const Value& v, std::map<std::string, T>& out) {
  return detail::decodeMap(v, out);
}

// Reads obj's member key into out (see the top of this file). A missing key
// and null leave out as it is, except that null empties containers and
// optionals.
template <typename T>
Error Get(const Value& obj, std::string_view key, T& out) {
  if (Error e = ExpectObject(obj)) return e;
  const Value* v = Find(obj, key);
  if (!v) return {};
  if (Error e = Decode(*v, out)) return PrefixError(e, key);
  return {};
}

// Parses text and decodes the whole of it into a T.
template <typename T>
Result<T> DecodeText(std::string_view text) {
  Result<Value> v = Parse(text);
  if (!v) return Fail(v.error());
  T out{};
  if (Error e = Decode(*v, out)) return Fail(e);
  return out;
}

// ---- encoding --------------------------------------------------------------

inline Ordered Encode(const std::string& v) {
  return v;
}
inline Ordered Encode(std::string_view v) {
  return std::string(v);
}
inline Ordered Encode(const char* v) {
  return std::string(v ? v : "");
}
inline Ordered Encode(bool v) {
  return v;
}
inline Ordered Encode(double v) {
  return v;
}
inline Ordered Encode(float v) {
  return static_cast<double>(v);
}
inline Ordered Encode(const Ordered& v) {
  return v;
}
inline Ordered Encode(const Value& v) {
  return ToOrdered(v);
}
// RFC 3339 with the local offset, as Go writes a time.Time; the unset time is
// "0001-01-01T00:00:00Z".
Ordered Encode(SysTime t);

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Ordered Encode(T v) {
  return v;
}
template <typename T>
requires(detail::HasMemberToJson<T> || detail::HasFreeToJson<T>) Ordered Encode(const T& v) {
  if constexpr (detail::HasMemberToJson<T>) {
    return v.ToJson();
  } else {
    return ToJson(v);
  }
}
template <typename T>
Ordered Encode(const std::optional<T>& v);
template <typename T>
Ordered Encode(const std::vector<T>& v);
template <typename T, typename C>
Ordered Encode(const std::map<std::string, T, C>& v);
template <typename T>
Ordered Encode(const std::unordered_map<std::string, T>& v);

template <typename T>
Ordered Encode(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Encode(*v);
}
// An empty vector is written [] (never null).
template <typename T>
Ordered Encode(const std::vector<T>& v) {
  Ordered a = Ordered::array();
  for (const auto& x : v) a.push_back(Encode(x));
  return a;
}
template <typename T, typename C>
Ordered Encode(const std::map<std::string, T, C>& v) {
  Ordered o = Ordered::object();
  std::vector<const std::string*> keys;
  for (const auto& [k, _] : v) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* k : keys) o[*k] = Encode(v.at(*k));
  return o;
}
template <typename T>
Ordered Encode(const std::unordered_map<std::string, T>& v) {
  std::map<std::string, const T*> sorted;
  for (const auto& [k, x] : v) sorted.emplace(k, &x);
  Ordered o = Ordered::object();
  for (const auto& [k, x] : sorted) o[k] = Encode(*x);
  return o;
}

// Whether Go's omitempty would leave the value out: false, 0, "", an empty
// container or object, an unset optional, the null value, the unset time.
bool IsEmpty(const Ordered& v);

template <typename T>
void Put(Ordered& obj, std::string_view key, const T& v) {
  obj[std::string(key)] = Encode(v);
}
// Puts v unless it is empty (see IsEmpty); records use it for the keys that
// are "omitted when empty". As with Go's omitempty, an optional is left out
// only when unset (a set false or 0 is written), and records and times are
// always written.
template <typename T>
void PutOmitEmpty(Ordered& obj, std::string_view key, const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    if (v) obj[std::string(key)] = Encode(*v);
  } else if constexpr (std::is_same_v<T, SysTime> || detail::HasMemberToJson<T> || detail::HasFreeToJson<T>) {
    obj[std::string(key)] = Encode(v);
  } else {
    Ordered e = Encode(v);
    if (!IsEmpty(e)) obj[std::string(key)] = std::move(e);
  }
}

// Encodes and dumps a value (records, vectors...) with Dump.
template <typename T>
std::string EncodeText(const T& v) {
  return Dump(Encode(v));
}

// ---- one key list per record -----------------------------------------------
//
// A record lists its keys once, in the order they are written, and the same
// list serves reading and writing: in the record's namespace,
//   template <typename F, json::FieldsOf<Device> R>
//   void jsonFields(F& f, R& r) {
//     f("uuid", r.UUID);
//     f("note", r.Note, json::Omit::WhenEmpty);
//   }
// and its FromJson / ToJson return ReadFields(v, out) / WriteFields(in).

// Whether a key is left out of what is written (PutOmitEmpty) when empty.
enum class Omit { Never, WhenEmpty };

// R is T or const T, so that one list takes the record to fill and the one to write.
template <typename R, typename T>
concept FieldsOf = std::same_as<std::remove_const_t<R>, T>;

// Reads each listed key into its field (Get); the first error stops the rest.
struct FieldReader {
  const Value& v;
  Error err{};
  template <typename T>
  void operator()(std::string_view key, T& field, Omit = Omit::Never) {
    if (!err) err = Get(v, key, field);
  }
};

// Writes each listed key in order (Put, or PutOmitEmpty).
struct FieldWriter {
  Ordered o = Ordered::object();
  template <typename T>
  void operator()(std::string_view key, const T& field, Omit omit = Omit::Never) {
    if (omit == Omit::WhenEmpty) {
      PutOmitEmpty(o, key, field);
    } else {
      Put(o, key, field);
    }
  }
};

// An object read through its record's key list into a fresh record; out is
// replaced only when the whole read succeeded.
template <typename T>
Error ReadFields(const Value& v, T& out) {
  if (Error e = ExpectObject(v)) return e;
  T fresh{};
  FieldReader r{v};
  jsonFields(r, fresh);
  if (r.err) return r.err;
  out = std::move(fresh);
  return {};
}

// The record written through its key list.
template <typename T>
Ordered WriteFields(const T& in) {
  FieldWriter w;
  jsonFields(w, in);
  return std::move(w.o);
}

}  // namespace tarnel::json
