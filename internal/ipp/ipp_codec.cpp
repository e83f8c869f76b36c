#include "internal/ipp/ipp_codec.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <utility>

namespace tarnel::ipp {

Value Value::Coll(Collection members) {
  return {Tag::BegCollection, std::move(members)};
}

std::optional<int32_t> Value::Int() const {
  if (auto* i = std::get_if<int32_t>(&Data)) return *i;
  return std::nullopt;
}

std::optional<bool> Value::Bool() const {
  if (auto* b = std::get_if<bool>(&Data)) return *b;
  return std::nullopt;
}

namespace {

bool isCharacterString(Tag t) {
  switch (t) {
    case Tag::TextWithoutLanguage:
    case Tag::NameWithoutLanguage:
    case Tag::Keyword:
    case Tag::Uri:
    case Tag::UriScheme:
    case Tag::Charset:
    case Tag::NaturalLanguage:
    case Tag::MimeMediaType:
      return true;
    default:
      return false;
  }
}

bool isOutOfBand(uint8_t t) {
  return t >= 0x10 && t <= 0x1F;
}

}  // namespace

const std::string* Value::TextValue() const {
  if (Type == Tag::TextWithLanguage || Type == Tag::NameWithLanguage) {
    if (auto* s = std::get_if<StringWithLanguage>(&Data)) return &s->Text;
    return nullptr;
  }
  if (!isCharacterString(Type)) return nullptr;
  return std::get_if<std::string>(&Data);
}

bool Value::operator==(const Value&) const = default;
bool Attribute::operator==(const Attribute&) const = default;

Attribute& Group::Add(std::string name, Value v) {
  Attributes.push_back(Attribute{std::move(name), {std::move(v)}});
  return Attributes.back();
}

Attribute& Group::Add(std::string name, std::vector<Value> values) {
  Attributes.push_back(Attribute{std::move(name), std::move(values)});
  return Attributes.back();
}

const Attribute* Group::Find(std::string_view name) const {
  for (const auto& a : Attributes) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

Group& Message::AddGroup(GroupTag t) {
  Groups.push_back(Group{t, {}});
  return Groups.back();
}

const Attribute* Message::Find(std::string_view name) const {
  for (const auto& g : Groups) {
    if (auto* a = g.Find(name)) return a;
  }
  return nullptr;
}

std::unordered_map<std::string, const Attribute*> Gather(const Message& m) {
  std::unordered_map<std::string, const Attribute*> out;
  for (const auto& g : m.Groups) {
    for (const auto& a : g.Attributes) out.try_emplace(a.Name, &a);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Deep enough for any real collection (media-col nests two levels), shallow
// enough that hostile input cannot exhaust the stack.
constexpr int kMaxCollectionDepth = 32;

class Source {
 public:
  explicit Source(size_t max) : max_(max) {}
  virtual ~Source() = default;
  // Reads exactly n bytes. False when the data ends first.
  Result<bool> Read(char* p, size_t n) {
    if (n > max_ - std::min(max_, offset_)) return Fail(malformed(fmt::format("longer than {} bytes", max_)));
    auto r = pull(p, n);
    if (r && *r) offset_ += n;
    return r;
  }
  size_t Offset() const { return offset_; }
  Error malformed(std::string_view why) const {
    return Error::Make(fmt::format("malformed IPP message: {} (at byte {})", why, offset_), ErrMalformed);
  }

 protected:
  virtual Result<bool> pull(char* p, size_t n) = 0;

 private:
  size_t max_;
  size_t offset_ = 0;
};

class BufferSource : public Source {
 public:
  BufferSource(std::string_view data, size_t max) : Source(max), data_(data) {}

 protected:
  Result<bool> pull(char* p, size_t n) override {
    if (data_.size() - pos_ < n) return false;
    if (n) std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class StreamSource : public Source {
 public:
  StreamSource(const ReadFunc& read, size_t max) : Source(max), read_(read) {}

 protected:
  Result<bool> pull(char* p, size_t n) override {
    size_t got = 0;
    while (got < n) {
      auto r = read_(p + got, n - got);
      if (!r) return Fail(r.error());
      if (*r == 0) return false;
      got += std::min(*r, n - got);
    }
    return true;
  }

 private:
  const ReadFunc& read_;
};

uint16_t be16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

uint32_t be32(const char* p) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(p[3]));
}

// One tag-name-value entry as it stands on the wire.
struct Entry {
  uint8_t tag = 0;
  std::string name;
  std::string value;
};

class Parser {
 public:
  explicit Parser(Source& src, size_t max_entries = 0) : src_(src), max_entries_(max_entries) {}

  Result<Message> Run() {
    char head[8];
    auto ok = src_.Read(head, sizeof head);
    if (!ok) return Fail(ok.error());
    if (!*ok) return Fail(src_.malformed("shorter than its header"));
    Message m;
    m.Ver = {static_cast<uint8_t>(head[0]), static_cast<uint8_t>(head[1])};
    m.Code = be16(head + 2);
    m.RequestID = be32(head + 4);

    Attribute* last = nullptr;
    for (;;) {
      auto tag = readTag("no end-of-attributes tag");
      if (!tag) return Fail(tag.error());
      if (*tag == static_cast<uint8_t>(GroupTag::End)) return m;
      if (*tag < 0x10) {
        if (*tag == 0) return Fail(src_.malformed("group tag 0x00"));
        m.AddGroup(static_cast<GroupTag>(*tag));
        last = nullptr;
        continue;
      }
      if (m.Groups.empty()) return Fail(src_.malformed("an attribute before any group"));
      auto e = readEntry(*tag);
      if (!e) return Fail(e.error());
      auto v = valueOf(*e, 0);
      if (!v) return Fail(v.error());
      if (e->name.empty()) {
        if (!last) return Fail(src_.malformed("an additional value without an attribute"));
        last->Values.push_back(std::move(*v));
      } else {
        last = &m.Groups.back().Add(std::move(e->name), std::move(*v));
      }
    }
  }

 private:
  Result<uint8_t> readTag(std::string_view at_end) {
    char t;
    auto ok = src_.Read(&t, 1);
    if (!ok) return Fail(ok.error());
    if (!*ok) return Fail(src_.malformed(at_end));
    return static_cast<uint8_t>(t);
  }

  Result<std::string> readCounted(std::string_view what) {
    char len[2];
    auto ok = src_.Read(len, 2);
    if (!ok) return Fail(ok.error());
    if (!*ok) return Fail(src_.malformed(fmt::format("{} length cut short", what)));
    std::string s(be16(len), '\0');
    ok = src_.Read(s.data(), s.size());
    if (!ok) return Fail(ok.error());
    if (!*ok) return Fail(src_.malformed(fmt::format("{} cut short", what)));
    return s;
  }

  Result<Entry> readEntry(uint8_t tag) {
    if (max_entries_ && ++entries_ > max_entries_)
      return Fail(src_.malformed(fmt::format("more than {} attributes and values", max_entries_)));
    Entry e{tag, {}, {}};
    auto name = readCounted("attribute name");
    if (!name) return Fail(name.error());
    e.name = std::move(*name);
    auto value = readCounted("attribute value");
    if (!value) return Fail(value.error());
    e.value = std::move(*value);
    return e;
  }

  Error badLength(const Entry& e, std::string_view syntax) const {
    return src_.malformed(fmt::format("{} value of {} bytes in {}", syntax, e.value.size(),
                                      e.name.empty() ? std::string("an additional value") : Quote(e.name)));
  }

  Result<Value> valueOf(const Entry& e, int depth) {
    const char* p = e.value.data();
    const size_t n = e.value.size();
    const Tag t = static_cast<Tag>(e.tag);
    if (isOutOfBand(e.tag)) return Value::OutOfBand(t);
    switch (t) {
      case Tag::Integer:
      case Tag::Enum:
        if (n != 4) return Fail(badLength(e, "integer"));
        return Value{t, static_cast<int32_t>(be32(p))};
      case Tag::Boolean:
        if (n != 1) return Fail(badLength(e, "boolean"));
        return Value{t, p[0] != 0};
      case Tag::DateTime: {
        if (n != 11) return Fail(badLength(e, "dateTime"));
        DateTime d;
        d.Year = be16(p);
        d.Month = static_cast<uint8_t>(p[2]);
        d.Day = static_cast<uint8_t>(p[3]);
        d.Hour = static_cast<uint8_t>(p[4]);
        d.Minutes = static_cast<uint8_t>(p[5]);
        d.Seconds = static_cast<uint8_t>(p[6]);
        d.Deciseconds = static_cast<uint8_t>(p[7]);
        d.UtcDirection = p[8];
        d.UtcHours = static_cast<uint8_t>(p[9]);
        d.UtcMinutes = static_cast<uint8_t>(p[10]);
        return Value::Date(d);
      }
      case Tag::Resolution:
        if (n != 9) return Fail(badLength(e, "resolution"));
        return Value::Res(static_cast<int32_t>(be32(p)), static_cast<int32_t>(be32(p + 4)),
                          static_cast<int8_t>(p[8]));
      case Tag::RangeOfInteger:
        if (n != 8) return Fail(badLength(e, "rangeOfInteger"));
        return Value::RangeOf(static_cast<int32_t>(be32(p)), static_cast<int32_t>(be32(p + 4)));
      case Tag::TextWithLanguage:
      case Tag::NameWithLanguage: {
        if (n < 2) return Fail(badLength(e, "string with language"));
        size_t ll = be16(p);
        if (n < 4 + ll) return Fail(badLength(e, "string with language"));
        size_t tl = be16(p + 2 + ll);
        if (n != 4 + ll + tl) return Fail(badLength(e, "string with language"));
        return Value::WithLanguage(t, std::string(p + 2, ll), std::string(p + 4 + ll, tl));
      }
      case Tag::BegCollection: {
        auto c = collection(depth + 1);
        if (!c) return Fail(c.error());
        return Value::Coll(std::move(*c));
      }
      case Tag::EndCollection:
        return Fail(src_.malformed("end of a collection that was not begun"));
      case Tag::MemberAttrName:
        return Fail(src_.malformed("a member name outside a collection"));
      default:
        // Character strings, octet strings, the extension tag and every tag
        // this codec does not know: their bytes as they came.
        return Value{t, e.value};
    }
  }

  Result<Collection> collection(int depth) {
    if (depth > kMaxCollectionDepth) return Fail(src_.malformed("collections nested too deep"));
    Collection c;
    for (;;) {
      auto tag = readTag("a collection without its end");
      if (!tag) return Fail(tag.error());
      if (*tag < 0x10) return Fail(src_.malformed("a delimiter inside a collection"));
      auto e = readEntry(*tag);
      if (!e) return Fail(e.error());
      if (!e->name.empty()) return Fail(src_.malformed("a named value inside a collection"));
      if (*tag == static_cast<uint8_t>(Tag::EndCollection) ||
          *tag == static_cast<uint8_t>(Tag::MemberAttrName)) {
        if (!c.empty() && c.back().Values.empty()) {
          return Fail(src_.malformed(fmt::format("member {} without a value", Quote(c.back().Name))));
        }
        if (*tag == static_cast<uint8_t>(Tag::EndCollection)) return c;
        if (e->value.empty()) return Fail(src_.malformed("an empty member name"));
        c.push_back(Attribute{std::move(e->value), {}});
        continue;
      }
      if (c.empty()) return Fail(src_.malformed("a member value without a member name"));
      auto v = valueOf(*e, depth);
      if (!v) return Fail(v.error());
      c.back().Values.push_back(std::move(*v));
    }
  }

  Source& src_;
  size_t max_entries_;
  size_t entries_ = 0;
};

}  // namespace

Result<Message> Decode(std::string_view data, size_t* used) {
  BufferSource src(data, kMaxMessageBytes);
  auto m = Parser(src).Run();
  if (m && used) *used = src.Offset();
  return m;
}

Result<Message> DecodeFrom(const ReadFunc& read, size_t max_bytes, size_t max_entries) {
  StreamSource src(read, max_bytes);
  return Parser(src, max_entries).Run();
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(std::string_view s) { out_.append(s); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

constexpr size_t kMaxField = 0xFFFF;

class Encoder {
 public:
  Error Run(const Message& m) {
    w_.u8(m.Ver.Major);
    w_.u8(m.Ver.Minor);
    w_.u16(m.Code);
    w_.u32(m.RequestID);
    for (const auto& g : m.Groups) {
      auto t = static_cast<uint8_t>(g.Tag);
      if (t == 0 || t >= 0x10 || t == static_cast<uint8_t>(GroupTag::End)) {
        return Errorf("encode IPP message: 0x%x is not a group tag", static_cast<unsigned>(t));
      }
      w_.u8(t);
      for (const auto& a : g.Attributes) {
        if (a.Name.empty()) return Errorf("encode IPP message: an attribute without a name");
        if (a.Values.empty()) return Errorf("encode IPP attribute %q: no values", a.Name);
        if (a.Name.size() > kMaxField) return Errorf("encode IPP attribute %q: name too long", a.Name);
        for (size_t i = 0; i < a.Values.size(); ++i) {
          if (auto err =
                  value(a.Name, i == 0 ? std::string_view(a.Name) : std::string_view(), a.Values[i], 0)) {
            return err;
          }
        }
      }
    }
    w_.u8(static_cast<uint8_t>(GroupTag::End));
    return {};
  }
  std::string take() { return w_.take(); }

 private:
  void entry(uint8_t tag, std::string_view name, std::string_view val) {
    w_.u8(tag);
    w_.u16(static_cast<uint16_t>(name.size()));
    w_.bytes(name);
    w_.u16(static_cast<uint16_t>(val.size()));
    w_.bytes(val);
  }

  Error value(const std::string& attr, std::string_view name, const Value& v, int depth) {
    const auto tag = static_cast<uint8_t>(v.Type);
    auto wrong = [&](std::string_view why) { return Errorf("encode IPP attribute %q: %s", attr, why); };
    if (tag < 0x10) return wrong(fmt::format("0x{:02x} is a delimiter, not a value tag", tag));
    if (isOutOfBand(tag)) {
      if (!std::holds_alternative<std::monostate>(v.Data)) return wrong("an out-of-band value with data");
      entry(tag, name, {});
      return {};
    }
    switch (v.Type) {
      case Tag::Integer:
      case Tag::Enum: {
        auto* i = std::get_if<int32_t>(&v.Data);
        if (!i) return wrong("an integer tag without an integer");
        Writer b;
        b.u32(static_cast<uint32_t>(*i));
        entry(tag, name, b.take());
        return {};
      }
      case Tag::Boolean: {
        auto* x = std::get_if<bool>(&v.Data);
        if (!x) return wrong("a boolean tag without a boolean");
        entry(tag, name, std::string(1, *x ? '\1' : '\0'));
        return {};
      }
      case Tag::DateTime: {
        auto* d = std::get_if<DateTime>(&v.Data);
        if (!d) return wrong("a dateTime tag without a date");
        Writer b;
        b.u16(d->Year);
        for (uint8_t x : {d->Month, d->Day, d->Hour, d->Minutes, d->Seconds, d->Deciseconds}) b.u8(x);
        b.u8(static_cast<uint8_t>(d->UtcDirection));
        b.u8(d->UtcHours);
        b.u8(d->UtcMinutes);
        entry(tag, name, b.take());
        return {};
      }
      case Tag::Resolution: {
        auto* r = std::get_if<Resolution>(&v.Data);
        if (!r) return wrong("a resolution tag without a resolution");
        Writer b;
        b.u32(static_cast<uint32_t>(r->CrossFeed));
        b.u32(static_cast<uint32_t>(r->Feed));
        b.u8(static_cast<uint8_t>(r->Units));
        entry(tag, name, b.take());
        return {};
      }
      case Tag::RangeOfInteger: {
        auto* r = std::get_if<Range>(&v.Data);
        if (!r) return wrong("a rangeOfInteger tag without a range");
        Writer b;
        b.u32(static_cast<uint32_t>(r->Lower));
        b.u32(static_cast<uint32_t>(r->Upper));
        entry(tag, name, b.take());
        return {};
      }
      case Tag::TextWithLanguage:
      case Tag::NameWithLanguage: {
        auto* s = std::get_if<StringWithLanguage>(&v.Data);
        if (!s) return wrong("a string-with-language tag without language and text");
        if (4 + s->Language.size() + s->Text.size() > kMaxField) return wrong("text too long");
        Writer b;
        b.u16(static_cast<uint16_t>(s->Language.size()));
        b.bytes(s->Language);
        b.u16(static_cast<uint16_t>(s->Text.size()));
        b.bytes(s->Text);
        entry(tag, name, b.take());
        return {};
      }
      case Tag::BegCollection: {
        auto* c = std::get_if<Collection>(&v.Data);
        if (!c) return wrong("a collection tag without members");
        if (depth >= kMaxCollectionDepth) return wrong("collections nested too deep");
        entry(tag, name, {});
        for (const auto& m : *c) {
          if (m.Name.empty()) return wrong("a collection member without a name");
          if (m.Name.size() > kMaxField) return wrong("a collection member name too long");
          if (m.Values.empty())
            return wrong(fmt::format("collection member {} without values", Quote(m.Name)));
          entry(static_cast<uint8_t>(Tag::MemberAttrName), {}, m.Name);
          for (const auto& mv : m.Values) {
            if (auto err = value(attr, {}, mv, depth + 1)) return err;
          }
        }
        entry(static_cast<uint8_t>(Tag::EndCollection), {}, {});
        return {};
      }
      case Tag::EndCollection:
      case Tag::MemberAttrName:
        return wrong("collection delimiters are written by the encoder");
      case Tag::Extension: {
        auto* s = std::get_if<std::string>(&v.Data);
        if (!s || s->size() < 4) return wrong("an extension value without its four-byte type");
        if (static_cast<uint8_t>((*s)[0]) & 0x80) return wrong("an extension type above 0x7fffffff");
        if (s->size() > kMaxField) return wrong("value too long");
        entry(tag, name, *s);
        return {};
      }
      default: {
        auto* s = std::get_if<std::string>(&v.Data);
        if (!s) return wrong(fmt::format("tag 0x{:02x} takes a string", tag));
        if (s->size() > kMaxField) return wrong("value too long");
        entry(tag, name, *s);
        return {};
      }
    }
  }

  Writer w_;
};

}  // namespace

Result<std::string> Encode(const Message& m) {
  Encoder e;
  if (auto err = e.Run(m)) return Fail(err);
  return e.take();
}

// ---------------------------------------------------------------------------
// Registered names

namespace {

struct Named {
  uint16_t code;
  std::string_view name;
};

constexpr Named kStatuses[] = {
    {0x0000, "successful-ok"},
    {0x0001, "successful-ok-ignored-or-substituted-attributes"},
    {0x0002, "successful-ok-conflicting-attributes"},
    {0x0003, "successful-ok-ignored-subscriptions"},
    {0x0005, "successful-ok-too-many-events"},
    {0x0007, "successful-ok-events-complete"},
    {0x0200, "redirection-other-site"},
    {0x0400, "client-error-bad-request"},
    {0x0401, "client-error-forbidden"},
    {0x0402, "client-error-not-authenticated"},
    {0x0403, "client-error-not-authorized"},
    {0x0404, "client-error-not-possible"},
    {0x0405, "client-error-timeout"},
    {0x0406, "client-error-not-found"},
    {0x0407, "client-error-gone"},
    {0x0408, "client-error-request-entity-too-large"},
    {0x0409, "client-error-request-value-too-long"},
    {0x040A, "client-error-document-format-not-supported"},
    {0x040B, "client-error-attributes-or-values-not-supported"},
    {0x040C, "client-error-uri-scheme-not-supported"},
    {0x040D, "client-error-charset-not-supported"},
    {0x040E, "client-error-conflicting-attributes"},
    {0x040F, "client-error-compression-not-supported"},
    {0x0410, "client-error-compression-error"},
    {0x0411, "client-error-document-format-error"},
    {0x0412, "client-error-document-access-error"},
    {0x0413, "client-error-attributes-not-settable"},
    {0x0414, "client-error-ignored-all-subscriptions"},
    {0x0415, "client-error-too-many-subscriptions"},
    {0x0418, "client-error-document-password-error"},
    {0x0419, "client-error-document-permission-error"},
    {0x041A, "client-error-document-security-error"},
    {0x041B, "client-error-document-unprintable-error"},
    {0x041C, "client-error-account-info-needed"},
    {0x041D, "client-error-account-closed"},
    {0x041E, "client-error-account-limit-reached"},
    {0x041F, "client-error-account-authorization-failed"},
    {0x0420, "client-error-not-fetchable"},
    {0x0500, "server-error-internal-error"},
    {0x0501, "server-error-operation-not-supported"},
    {0x0502, "server-error-service-unavailable"},
    {0x0503, "server-error-version-not-supported"},
    {0x0504, "server-error-device-error"},
    {0x0505, "server-error-temporary-error"},
    {0x0506, "server-error-not-accepting-jobs"},
    {0x0507, "server-error-busy"},
    {0x0508, "server-error-job-canceled"},
    {0x0509, "server-error-multiple-document-jobs-not-supported"},
    {0x050A, "server-error-printer-is-deactivated"},
    {0x050B, "server-error-too-many-jobs"},
    {0x050C, "server-error-too-many-documents"},
};

// Operations 0x0002 to 0x0064 in order; empty where the code is reserved or
// its operation was withdrawn.
constexpr std::array<std::string_view, 0x65> kOperations = {
    "",
    "",
    "Print-Job",
    "Print-URI",
    "Validate-Job",
    "Create-Job",
    "Send-Document",
    "Send-URI",
    "Cancel-Job",
    "Get-Job-Attributes",
    "Get-Jobs",
    "Get-Printer-Attributes",
    "Hold-Job",
    "Release-Job",
    "Restart-Job",
    "",
    "Pause-Printer",
    "Resume-Printer",
    "Purge-Jobs",
    "Set-Printer-Attributes",
    "Set-Job-Attributes",
    "Get-Printer-Supported-Values",
    "Create-Printer-Subscriptions",
    "Create-Job-Subscriptions",
    "Get-Subscription-Attributes",
    "Get-Subscriptions",
    "Renew-Subscription",
    "Cancel-Subscription",
    "Get-Notifications",
    "",
    "Get-Resource-Attributes",
    "",
    "Get-Resources",
    "",
    "Enable-Printer",
    "Disable-Printer",
    "Pause-Printer-After-Current-Job",
    "Hold-New-Jobs",
    "Release-Held-New-Jobs",
    "Deactivate-Printer",
    "Activate-Printer",
    "Restart-Printer",
    "Shutdown-Printer",
    "Startup-Printer",
    "Reprocess-Job",
    "Cancel-Current-Job",
    "Suspend-Current-Job",
    "Resume-Job",
    "Promote-Job",
    "Schedule-Job-After",
    "",
    "Cancel-Document",
    "Get-Document-Attributes",
    "Get-Documents",
    "Delete-Document",
    "Set-Document-Attributes",
    "Cancel-Jobs",
    "Cancel-My-Jobs",
    "Resubmit-Job",
    "Close-Job",
    "Identify-Printer",
    "Validate-Document",
    "Add-Document-Images",
    "Acknowledge-Document",
    "Acknowledge-Identify-Printer",
    "Acknowledge-Job",
    "Fetch-Document",
    "Fetch-Job",
    "Get-Output-Device-Attributes",
    "Update-Active-Jobs",
    "Deregister-Output-Device",
    "Update-Document-Status",
    "Update-Job-Status",
    "Update-Output-Device-Attributes",
    "Get-Next-Document-Data",
    "Allocate-Printer-Resources",
    "Create-Printer",
    "Deallocate-Printer-Resources",
    "Delete-Printer",
    "Get-Printers",
    "Shutdown-One-Printer",
    "Startup-One-Printer",
    "Cancel-Resource",
    "Create-Resource",
    "Install-Resource",
    "Send-Resource-Data",
    "Set-Resource-Attributes",
    "Create-Resource-Subscriptions",
    "Create-System-Subscriptions",
    "Disable-All-Printers",
    "Enable-All-Printers",
    "Get-System-Attributes",
    "Get-System-Supported-Values",
    "Pause-All-Printers",
    "Pause-All-Printers-After-Current-Job",
    "Register-Output-Device",
    "Restart-System",
    "Resume-All-Printers",
    "Set-System-Attributes",
    "Shutdown-All-Printers",
    "Startup-All-Printers",
};

}  // namespace

std::string_view StatusKeyword(uint16_t status) {
  for (const auto& s : kStatuses) {
    if (s.code == status) return s.name;
  }
  return {};
}

std::string_view OperationName(uint16_t op) {
  if (op < kOperations.size()) return kOperations[op];
  return {};
}

}  // namespace tarnel::ipp
