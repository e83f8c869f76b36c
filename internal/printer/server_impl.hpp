// The private side of Server, shared by its source files.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/printer/web.hpp"
#include "internal/printer/printer.hpp"
#include "internal/printer/tasks.hpp"

namespace tarnel::printer {

// One IPP request being answered.
struct Call {
  web::Request& http;
  const ipp::Message& req;
  std::string queue;
};

// The bounds on what one request may cost.
inline constexpr int64_t kDefaultMaxDocument = int64_t{512} << 20;
inline constexpr size_t kMaxRequestEntries = 4096;
inline constexpr std::ptrdiff_t kDecodingAtOnce = 8;

// A document past Server::MaxDocumentBytes; the request is answered with the
// IPP status for a request too large.
inline const Error ErrDocumentTooLarge = NewError("the document is larger than the printer takes");

struct Server::Impl {
  // Copies of the creator's fields, taken by Start.
  LogFunc logf;
  std::function<void(Job)> on_job;
  std::string token;
  std::vector<std::string> formats;
  std::string spool_dir;
  std::string addr;  // as listened on
  int64_t max_document = 0;
  // Requests whose attributes are being decoded now: each may hold a few MiB.
  std::counting_semaphore<> decoding{kDecodingAtOnce};

  mutable std::mutex mu;  // over jobs
  std::map<int32_t, Job> jobs;
  mutable std::shared_mutex qmu;  // over queues and labels
  std::vector<std::string> queues;
  std::map<std::string, std::string> labels;
  std::atomic<int32_t> next_job{0};
  SysTime started{};

  std::unique_ptr<web::HttpServer> http;
  CancelContext life{Background(), [] {}};
  Tasks tasks;  // the stop's and OnJob's

  web::Response handle(web::Request& r);
  std::optional<std::string> queueOf(std::string_view path) const;
  std::string queueLabel(const std::string& slug) const;
  ipp::Message operate(Call& c);
  void log(std::string_view format, const std::vector<FormatArg>& args) const;

  // Operations.
  Job newJob(const Call& c);
  Error spool(Job& job, web::BodyReader& body);
  void jobAttributes(ipp::Message& reply, const Call& c, const Job& job) const;
  void handOn(const Job& job);
};

// The host the client addressed, for the URIs handed back to it.
std::string RequestHost(const Call& c, const std::string& addr);
// The operation attributes' log hint (" job-id=[3] last-document=[true]").
std::string RequestHint(const ipp::Message& req);
// "[a b c]".
std::string ListText(const std::vector<std::string>& items);
bool ConstantTimeEqual(std::string_view a, std::string_view b);
bool IsLoopbackHost(std::string_view host_header);
// Why the request is not a print driver's; empty when it is.
std::string NotAPrintDriver(const web::Request& r);
int32_t HighestSpooledJob(const std::string& dir);
// The format a document's first bytes show, and the spool file's extension.
std::string Sniff(std::string_view first_bytes);
std::string SpoolExtension(std::string_view sniffed, std::string_view declared);

}  // namespace tarnel::printer
