// A server on a free loopback port with a spool folder of its own, and a
// plain HTTP client that sends exactly the bytes a test gives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/ipp/ipp_codec.hpp"
#include "internal/printer/printer.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::printer::printertest {

using ::tarnel::testing::TempDir;

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // The first header of that name, or "".
  std::string Header(std::string_view name) const;
};

// Sends raw (a whole request) to 127.0.0.1:port and reads the reply until
// the server closes the connection or one reply has arrived.
HttpReply SendRaw(int port, const std::string& raw);

// An IPP request with the usual operation group: charset, language and
// printer-uri (unless printer_uri is empty), then `extra` operation attributes.
ipp::Message Request(uint16_t op, std::vector<ipp::Attribute> extra = {},
                     std::string printer_uri = "ipp://127.0.0.1/ipp/print", uint32_t id = 1);

// Posts an IPP message and a document to path with Content-Length.
HttpReply Post(int port, const std::string& path, const std::string& body,
               const std::vector<std::string>& headers = {"Content-Type: application/ipp"});
// The reply's IPP message (a failed test when it is none).
ipp::Message Ipp(const HttpReply& r);

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the server with the fields set so far.
  void Start();

  // Sends an IPP request to path and gives the reply's message.
  ipp::Message Call(const std::string& path, const ipp::Message& m, const std::string& document = {});
  // Waits for n OnJob calls and gives them.
  std::vector<Job> WaitJobs(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::vector<std::string> LogLines() const;
  bool Logged(std::string_view part) const;

  TempDir dir;
  std::unique_ptr<Server> server;
  CancelContext ctx{Background(), [] {}};
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> jobs;
  std::vector<std::string> lines;
};

// The attribute of that name in the first group of that tag, or nullptr.
const ipp::Attribute* FindIn(const ipp::Message& m, ipp::GroupTag tag, std::string_view name, size_t nth = 0);
// The attribute names of the groups of that tag, in order.
std::vector<std::vector<std::string>> NamesOf(const ipp::Message& m, ipp::GroupTag tag);
std::string ReadAll(const std::filesystem::path& p);
// A spool file named as the server names it (UTF-8).
std::string ReadAll(const std::string& utf8);

}  // namespace tarnel::printer::printertest
