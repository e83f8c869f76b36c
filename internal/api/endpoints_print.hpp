// Endpoints of the printing subsystem's work from the Tarnel: documents to
// print on this computer's queues (print jobs) and files to write into its
// output folders (output files), with the window's changes to output folders.
// Every request is authorised; all but the creation of an output folder are
// idempotent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/json.hpp"

namespace tarnel::api {

// A document to print.
struct PrintJob {
  std::string UUID{};
  std::string Alias{};                   // the published printer's alias
  std::optional<std::string> Printer{};  // the local queue; absent: the Tarnel named none
  std::string FileName{};
  std::optional<std::string> Mime{};
  int64_t Bytes = 0;
  int64_t Copies = 0;
  std::map<std::string, json::Value> Options{};  // "duplex", "color", "paper", "pin"...
  std::string Status{};
  SysTime CreatedAt{};
};

struct PrintJobsReply {
  std::vector<PrintJob> Jobs{};
  SysTime ServerTime{};
};

// A file to write into an output folder.
struct OutputFile {
  std::string UUID{};
  std::string Folder{};  // the output folder's uuid
  std::string FileName{};
  std::optional<std::string> Mime{};
  int64_t Bytes = 0;
  std::string Status{};
  SysTime CreatedAt{};
};

struct OutputFilesReply {
  std::vector<OutputFile> Files{};
  SysTime ServerTime{};
};

struct OutputFolderInput {
  std::string Name{};
  std::string Path{};
  std::string Pattern{};   // omitted when empty
  std::string OnExists{};  // omitted when empty: "rename", "overwrite" or "skip"
};

// Only the given fields are sent, and so changed.
struct OutputFolderPatch {
  std::optional<std::string> Name{};
  std::optional<std::string> Pattern{};
  std::optional<std::string> OnExists{};
  std::optional<bool> IsActive{};
};

::tarnel::Error FromJson(const json::Value& v, PrintJob& out);
::tarnel::Error FromJson(const json::Value& v, PrintJobsReply& out);
::tarnel::Error FromJson(const json::Value& v, OutputFile& out);
::tarnel::Error FromJson(const json::Value& v, OutputFilesReply& out);
json::Ordered ToJson(const OutputFolderInput& r);
json::Ordered ToJson(const OutputFolderPatch& r);

// GET print-jobs/pending.
Result<PrintJobsReply> PendingPrintJobs(const Context& ctx, const Client& c);
// GET print-jobs/{uuid}/file: the document's bytes go into sink during the
// exchange.
::tarnel::Error DownloadPrintJob(const Context& ctx, const Client& c, std::string_view uuid,
                                 const Sink& sink);
// POST print-jobs/{uuid}/status: "printing", "done" or "error" (with its reason).
Result<PrintJob> ReportPrintJob(const Context& ctx, const Client& c, std::string_view uuid,
                                std::string_view status, std::string_view error_text);

// POST output-folders, retried on transport errors only.
Result<OutputFolder> CreateOutputFolder(const Context& ctx, const Client& c, std::string_view name,
                                        std::string_view path, std::string_view pattern,
                                        std::string_view on_exists);
// PUT output-folders/{uuid}.
Result<OutputFolder> UpdateOutputFolder(const Context& ctx, const Client& c, std::string_view uuid,
                                        const OutputFolderPatch& patch);
// DELETE output-folders/{uuid}.
::tarnel::Error DeleteOutputFolder(const Context& ctx, const Client& c, std::string_view uuid);

// GET output-files/pending.
Result<OutputFilesReply> PendingOutputFiles(const Context& ctx, const Client& c);
// GET output-files/{uuid}/file, into sink.
::tarnel::Error DownloadOutputFile(const Context& ctx, const Client& c, std::string_view uuid,
                                   const Sink& sink);
// POST output-files/{uuid}/status: "written" with the file's path, or "error"
// with the reason.
::tarnel::Error ReportOutputFile(const Context& ctx, const Client& c, std::string_view uuid,
                                 std::string_view status, std::string_view written_path,
                                 std::string_view error_text);

}  // namespace tarnel::api
