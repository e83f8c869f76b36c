// libcups as an independent IPP codec for the tests: it reads what ours writes
// and writes what ours must read, and its messages are turned into ours for
// comparison.
#pragma once

#include <cups/cups.h>
#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/ipp/ipp_codec.hpp"

namespace tarnel::ipp::cupstest {

struct IppDeleter {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

struct Buffer {
  std::string data;
  size_t pos = 0;
};

inline ssize_t writeCb(void* ctx, ipp_uchar_t* buf, size_t n) {
  static_cast<Buffer*>(ctx)->data.append(reinterpret_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

inline ssize_t readCb(void* ctx, ipp_uchar_t* buf, size_t n) {
  auto* b = static_cast<Buffer*>(ctx);
  size_t k = std::min(n, b->data.size() - b->pos);
  std::memcpy(buf, b->data.data() + b->pos, k);
  b->pos += k;
  return static_cast<ssize_t>(k);
}

// libcups reads the bytes; nullptr when it refuses them. `used` receives the
// bytes it consumed.
inline IppPtr Read(const std::string& bytes, size_t* used = nullptr) {
  Buffer b{bytes, 0};
  IppPtr m(ippNew());
  ipp_state_t st;
  while ((st = ippReadIO(&b, readCb, 1, nullptr, m.get())) != IPP_STATE_DATA) {
    if (st == IPP_STATE_ERROR) {
      ADD_FAILURE() << "libcups: " << cupsLastErrorString();
      return nullptr;
    }
  }
  if (used) *used = b.pos;
  return m;
}

inline std::string Write(ipp_t* m) {
  Buffer b;
  ippSetState(m, IPP_STATE_IDLE);
  ipp_state_t st;
  while ((st = ippWriteIO(&b, writeCb, 1, nullptr, m)) != IPP_STATE_DATA) {
    if (st == IPP_STATE_ERROR) {
      ADD_FAILURE() << "libcups cannot write the message";
      return {};
    }
  }
  return b.data;
}

inline ipp::Value valueOf(ipp_attribute_t* a, int i);

inline ipp::Collection collectionOf(ipp_t* c) {
  ipp::Collection out;
  for (ipp_attribute_t* a = ippFirstAttribute(c); a; a = ippNextAttribute(c)) {
    ipp::Attribute attr{ippGetName(a) ? ippGetName(a) : "", {}};
    for (int i = 0; i < ippGetCount(a); ++i) attr.Values.push_back(valueOf(a, i));
    out.push_back(std::move(attr));
  }
  return out;
}

inline ipp::Value valueOf(ipp_attribute_t* a, int i) {
  auto tag = static_cast<ipp_tag_t>(ippGetValueTag(a) & IPP_TAG_CUPS_MASK);
  auto t = static_cast<ipp::Tag>(tag);
  switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM:
      return {t, static_cast<int32_t>(ippGetInteger(a, i))};
    case IPP_TAG_BOOLEAN:
      return ipp::Value::Boolean(ippGetBoolean(a, i) != 0);
    case IPP_TAG_STRING: {
      int len = 0;
      auto* p = static_cast<const char*>(ippGetOctetString(a, i, &len));
      return ipp::Value::Octets(std::string(p ? p : "", static_cast<size_t>(len)));
    }
    case IPP_TAG_DATE: {
      const ipp_uchar_t* d = ippGetDate(a, i);
      ipp::DateTime x;
      x.Year = static_cast<uint16_t>((d[0] << 8) | d[1]);
      x.Month = d[2];
      x.Day = d[3];
      x.Hour = d[4];
      x.Minutes = d[5];
      x.Seconds = d[6];
      x.Deciseconds = d[7];
      x.UtcDirection = static_cast<char>(d[8]);
      x.UtcHours = d[9];
      x.UtcMinutes = d[10];
      return ipp::Value::Date(x);
    }
    case IPP_TAG_RESOLUTION: {
      int y = 0;
      ipp_res_t units;
      int x = ippGetResolution(a, i, &y, &units);
      return ipp::Value::Res(x, y, static_cast<int8_t>(units));
    }
    case IPP_TAG_RANGE: {
      int upper = 0;
      int lower = ippGetRange(a, i, &upper);
      return ipp::Value::RangeOf(lower, upper);
    }
    case IPP_TAG_BEGIN_COLLECTION:
      return ipp::Value::Coll(collectionOf(ippGetCollection(a, i)));
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG: {
      const char* lang = nullptr;
      const char* s = ippGetString(a, i, &lang);
      return ipp::Value::WithLanguage(t, lang ? lang : "", s ? s : "");
    }
    default:
      if (tag >= IPP_TAG_UNSUPPORTED_VALUE && tag <= 0x1F) return ipp::Value::OutOfBand(t);
      return ipp::Value::String(t, ippGetString(a, i, nullptr) ? ippGetString(a, i, nullptr) : "");
  }
}

// The message as libcups holds it, in our form.
inline ipp::Message ToOurs(ipp_t* m) {
  ipp::Message out;
  int major = 0, minor = 0;
  major = ippGetVersion(m, &minor);
  out.Ver = {static_cast<uint8_t>(major), static_cast<uint8_t>(minor)};
  out.Code = static_cast<uint16_t>(ippGetOperation(m));
  out.RequestID = static_cast<uint32_t>(ippGetRequestId(m));
  bool new_group = true;
  for (ipp_attribute_t* a = ippFirstAttribute(m); a; a = ippNextAttribute(m)) {
    if (!ippGetName(a)) {  // a separator between two groups of the same tag
      new_group = true;
      continue;
    }
    auto g = static_cast<ipp::GroupTag>(ippGetGroupTag(a));
    if (new_group || out.Groups.empty() || out.Groups.back().Tag != g) out.AddGroup(g);
    new_group = false;
    ipp::Attribute attr{ippGetName(a), {}};
    for (int i = 0; i < ippGetCount(a); ++i) attr.Values.push_back(valueOf(a, i));
    out.Groups.back().Attributes.push_back(std::move(attr));
  }
  return out;
}

// What libcups reads of a request, as "group name tag=value..." lines.
inline std::vector<std::string> View(const ipp::Message& m) {
  auto bytes = ipp::Encode(m);
  EXPECT_TRUE(bytes);
  auto theirs = Read(*bytes);
  if (!theirs) return {};
  std::vector<std::string> out;
  for (ipp_attribute_t* a = ippFirstAttribute(theirs.get()); a; a = ippNextAttribute(theirs.get())) {
    char value[1024];
    ippAttributeString(a, value, sizeof value);
    out.push_back(fmt::format("{} {} {}={}", ippTagString(ippGetGroupTag(a)), ippGetName(a),
                              ippTagString(ippGetValueTag(a)), value));
  }
  int minor = 0;
  int major = ippGetVersion(theirs.get(), &minor);
  out.insert(out.begin(),
             fmt::format("{}.{} {} id={}", major, minor, ippOpString(ippGetOperation(theirs.get())),
                         ippGetRequestId(theirs.get())));
  return out;
}

}  // namespace tarnel::ipp::cupstest
