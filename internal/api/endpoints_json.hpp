// Reading helpers shared by the endpoint files: a record's keys read
// one after the other until the first error, and the record under one key of
// a reply object ({"job": {...}}).
#pragma once

#include <string_view>

#include "internal/api/api.hpp"
#include "internal/base/json.hpp"

namespace tarnel::api::detail {

struct KeyReader {
  const json::Value& v;
  ::tarnel::Error err = json::ExpectObject(v);
  template <typename T>
  KeyReader& operator()(std::string_view key, T& field) {
    if (!err) err = json::Get(v, key, field);
    return *this;
  }
};

// The record under key of the reply's JSON object. An empty body fails; a
// missing key leaves the record empty, as decoding does everywhere.
template <typename T>
Result<T> decodeUnder(const Reply& rep, std::string_view key) {
  json::Value v;
  if (::tarnel::Error e = decodeValue(rep, v)) return Fail(e);
  T out{};
  if (::tarnel::Error e = KeyReader{v}(key, out).err) return Fail(e);
  return out;
}

// The outcome of a request whose reply body is not needed.
inline ::tarnel::Error noResult(const Result<Reply>& rep) {
  return rep ? ::tarnel::Error() : rep.error();
}

}  // namespace tarnel::api::detail
