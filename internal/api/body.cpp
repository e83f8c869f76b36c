/*
 * Builds request bodies and reads replies as JSON. Each producer keeps its input in a closure and
 * makes a new Body when called, so a repeated attempt starts again from the first byte. Files and
 * bytes in memory are both read through Reader. In the other direction, decodeValue checks a
 * reply's text before it parses the first value.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spanstream>

#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/sysenv.hpp"

namespace tarnel::api {
namespace {

// Owns the open handle and closes it when destroyed, so f must not be null.
class FileReader : public Reader {
 public:
  FileReader(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  ~FileReader() override { std::fclose(f_); }
  Result<size_t> Read(char* buf, size_t n) override {
    size_t got = std::fread(buf, 1, n, f_);
    // fread gives 0 both at the end and on failure; ferror tells them apart. Bytes read before a
    // failure are handed over first.
    if (got == 0 && std::ferror(f_)) return Fail(Errorf("read %s: %s", path_, std::strerror(errno)));
    return got;
  }

 private:
  std::FILE* f_;
  std::string path_;
};

// Bytes in memory, its own copy or a view of bytes that outlive it.
class MemoryReader : public Reader {
 public:
  // data_ points into this object's own owned_, which must stay declared first so that it is
  // filled before the view is taken.
  explicit MemoryReader(std::string data) : owned_(std::move(data)), data_(owned_) {}
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the size, so the subtraction can't wrap: 10 bytes read with n = 4 come as
    // 4, 4, 2 and then 0.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string owned_;
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<Reader>> OpenFile(const std::string& path) {
  std::FILE* f = sysenv::OpenFile(fsutil::FromUtf8(path), "rb");
  if (!f) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  return std::unique_ptr<Reader>(new FileReader(f, path));
}

std::unique_ptr<Reader> StringReader(std::string data) {
  return std::make_unique<MemoryReader>(std::move(data));
}

std::unique_ptr<Reader> ViewReader(std::string_view data) {
  return std::make_unique<MemoryReader>(data);
}

BodyProducer jsonBody(json::Ordered value) {
  auto v = std::make_shared<const json::Ordered>(std::move(value));
  return [v]() -> Result<Body> {
    Body b;
    b.ContentType = "application/json";
    b.Data = json::DumpCompact(*v);
    b.Length = static_cast<int64_t>(b.Data.size());
    return b;
  };
}

BodyProducer bytesBody(std::string data, std::string content_type) {
  auto d = std::make_shared<const std::string>(std::move(data));
  return [d, content_type = std::move(content_type)]() -> Result<Body> {
    Body b;
    b.ContentType = content_type;
    // Only the pointer is copied, so the Body keeps the bytes alive even if the producer goes
    // first.
    b.Shared = d;
    b.Length = static_cast<int64_t>(d->size());
    return b;
  };
}

BodyProducer formBody(std::vector<FormField> fields, std::string file_field, std::string file_name,
                      std::string file_type, OpenFunc open) {
  return [fields = std::move(fields), file_field = std::move(file_field), file_name = std::move(file_name),
          file_type = std::move(file_type), open = std::move(open)]() -> Result<Body> {
    Result<std::unique_ptr<Reader>> file = open();
    if (!file) return Fail(file.error());
    Body b;
    b.IsForm = true;
    b.Length = -1;
    // Copied, not moved: the closure needs its fields again for the next attempt.
    for (const auto& f : fields) b.Form.push_back({.Name = f.Name, .Value = f.Value});
    FormPart part;
    part.Name = file_field;
    part.FileName = file_name;
    part.ContentType = file_type;
    part.File = std::shared_ptr<Reader>(std::move(*file));
    b.Form.push_back(std::move(part));
    return b;
  };
}

::tarnel::Error decodeValue(const Reply& reply, json::Value& out) {
  // A blank body gets its own sentinel, so a caller can tell it from malformed JSON.
  if (strutil::TrimSpace(reply.Body).empty()) return ErrNoJSON;
  if (::tarnel::Error e = json::CheckDepth(reply.Body)) return Errorf("api: the reply is not JSON: %w", e);
  // Only the first value counts: what follows it is not examined.
  std::ispanstream in(std::span<const char>(reply.Body.data(), reply.Body.size()));
  try {
    in >> out;
  } catch (const std::exception& e) {
    return Errorf("api: the reply is not JSON: %s", e.what());
  }
  return {};
}

}  // namespace tarnel::api
