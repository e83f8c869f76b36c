// Editing a document of the Tarnel on this computer: its description, its
// bytes and each new version sent back. A document is named by a reference of
// the form "scheme:reference", as the edit links and the Tarnel give it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::api {

// The Tarnel's description of a document that can be edited.
struct EditableFile {
  std::string Ref{};
  std::string Title{};
  std::string FileName{};  // the name under which the file is opened locally
  std::optional<std::string> Mime{};
  int64_t Bytes = 0;
  int64_t Version = 0;
  bool CanSave = false;                 // this person may upload new versions
  std::optional<std::string> Reason{};  // why saving is not allowed, for the person
};

::tarnel::Error FromJson(const json::Value& v, EditableFile& out);
json::Ordered ToJson(const EditableFile& r);

// Splits at the first colon into scheme and reference part; a colon that is
// the first or the last character (or none at all) fails with
// "api: «ref» is not a scheme:reference".
Result<std::pair<std::string, std::string>> splitRef(std::string_view ref);

// GET edit/{scheme}/{ref}: the document's description (the reply's "file").
Result<EditableFile> DescribeEditable(const Context& ctx, const Client& c, std::string_view ref);

// GET edit/{scheme}/{ref}/file: the document's bytes go into sink during the
// exchange.
::tarnel::Error DownloadEditable(const Context& ctx, const Client& c, std::string_view ref, const Sink& sink);

// POST edit/{scheme}/{ref}/versions: a form with the one file part "file",
// streamed from open (called once per attempt); repeated only when no reply
// came back. Returns the new version number.
Result<int64_t> UploadVersion(const Context& ctx, const Client& c, std::string_view ref,
                              const std::string& file_name, const OpenFunc& open);

}  // namespace tarnel::api
