/*
 * Runs the print server on a loopback port and checks what it answers, logs and spools when whole
 * HTTP requests carrying IPP messages are sent to it. Fixture tests set the server's fields first
 * and then call Start, because the running server works from copies taken there. Replies are
 * decoded back into messages and read through small accessors whose fallback values make a missing
 * attribute fail a comparison. A job handed on does not arrive with its reply, so the tests
 * collect such jobs with WaitJobs. The last tests build their own Server, or call a helper without
 * starting one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "internal/printer/server_fixture_test.hpp"
#include "internal/printer/server_impl.hpp"
#include "tests/support/windows/sockets.hpp"

namespace tarnel::printer {
namespace {

using namespace printertest;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using ipp::Value;
using ::testing::HasSubstr;

// For messages known to be encodable, as the Result is not looked at; tests that want to check it
// call ipp::Encode themselves.
std::string encoded(const ipp::Message& m) {
  return ipp::Encode(m).value();
}

// Makes an attribute with exactly one value. A test that needs more values fills Values itself.
ipp::Attribute attr(std::string name, Value v) {
  return {std::move(name), {std::move(v)}};
}

// Gives -1 when the attribute is absent, has no value or holds something other than an integer.
// The numbers expected in these tests are above 0, so -1 cannot pass for one of them.
int32_t intOf(const ipp::Message& m, ipp::GroupTag tag, std::string_view name, size_t nth = 0) {
  const ipp::Attribute* a = FindIn(m, tag, name, nth);
  if (!a || a->Values.empty() || !a->Values[0].Int()) return -1;
  return *a->Values[0].Int();
}

// The fallback is a visible word and not an empty string, so an attribute that is present but
// empty can be told from one that is missing.
std::string textOf(const ipp::Message& m, ipp::GroupTag tag, std::string_view name, size_t nth = 0) {
  const ipp::Attribute* a = FindIn(m, tag, name, nth);
  if (!a || a->Values.empty() || !a->Values[0].TextValue()) return "<none>";
  return *a->Values[0].TextValue();
}

// Adds nothing to the fixture; GoogleTest takes the suite's name from this class.
class ServerTest : public ServerFixture {};

// Sends raw and counts the replies until the server closes.
int countReplies(int port, const std::string& raw) {
  // A failed connection gives -1, which no count of replies can equal.
  int fd = tarnel::testing::DialLoopback(port);
  if (fd < 0) return -1;
  // Bounds the wait of a read, so a server that leaves the connection open does not hang the test.
  tarnel::testing::SetReadTimeout(fd, 5s);
  tarnel::testing::SendSome(fd, raw.data(), raw.size());
  std::string in;
  char buf[4096];
  // Reads until a result of 0 or less. The last request in raw should therefore ask for the
  // connection to be closed, or the loop has only the timeout to end it.
  for (long n; (n = tarnel::testing::RecvSome(fd, buf, sizeof buf)) > 0;)
    in.append(buf, static_cast<size_t>(n));
  tarnel::testing::CloseSocket(fd);
  int count = 0;
  // Moving one past the start of a match keeps the same status line from being found again. Only
  // 200 replies count, so a refused request makes the total too small.
  for (size_t pos = 0; (pos = in.find("HTTP/1.1 200 OK", pos)) != std::string::npos; ++pos) ++count;
  return count;
}

// The refusals here are plain HTTP statuses with short text bodies, not IPP replies. The message
// sent is the same valid one in each case, so only the method, path or headers can decide the
// outcome.
TEST_F(ServerTest, GuardAnswersBeforeAnyIppIsRead) {
  server->Queues = {"general", "sales"};
  Start();
  // 0x000B is Get-Printer-Attributes, which needs no document and creates no job.
  const std::string gpa = encoded(Request(0x000B));
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    int status;
    // body is compared only for statuses other than 200, and log only where it is not empty. An
    // empty log in a refused case means that no log line is checked, not that none is written.
    std::string body, log;
  };
  const std::vector<Case> cases = {
      {"get", "GET", "/ipp/print", {"Content-Type: application/ipp"}, 405, "IPP endpoint", ""},
      {"not under the printer path",
       "POST",
       "/ipp/printer",
       {"Content-Type: application/ipp"},
       404,
       "404 page not found",
       ""},
      {"plain text",
       "POST",
       "/ipp/print",
       {"Content-Type: Text/Plain; charset=utf-8"},
       403,
       "IPP endpoint",
       "content type \"text/plain\""},
      {"no content type", "POST", "/ipp/print", {}, 403, "IPP endpoint", "content type \"\""},
      {"a page",
       "POST",
       "/ipp/print",
       {"Content-Type: application/ipp", "Origin: http://evil.example"},
       403,
       "IPP endpoint",
       "it comes from the page http://evil.example"},
      {"a browser",
       "POST",
       "/ipp/print",
       {"Content-Type: application/ipp", "Sec-Fetch-Mode: no-cors"},
       403,
       "IPP endpoint",
       "it comes from a browser"},
      {"another computer",
       "POST",
       "/ipp/print",
       {"Content-Type: application/ipp", "Host: printer.example:631"},
       403,
       "IPP endpoint",
       "it is addressed to printer.example:631"},
      {"a private address",
       "POST",
       "/ipp/print",
       {"Content-Type: application/ipp", "Host: 10.0.0.5"},
       403,
       "IPP endpoint",
       "it is addressed to 10.0.0.5"},
      {"charset parameter",
       "POST",
       "/ipp/print",
       {"Content-Type:  application/IPP ; charset=utf-8"},
       200,
       "",
       ""},
      {"localhost",
       "POST",
       "/ipp/print",
       {"Content-Type: application/ipp", "Host: LocalHost:631"},
       200,
       "",
       ""},
      {"127.0.0.5",
       "POST",
       "/ipp/print",
       {"Content-Type: application/ipp", "Host: 127.0.0.5:9"},
       200,
       "",
       ""},
      {"[::1]", "POST", "/ipp/print", {"Content-Type: application/ipp", "Host: [::1]:631"}, 200, "", ""},
      {"unknown queue",
       "POST",
       "/ipp/print/front",
       {"Content-Type: application/ipp"},
       404,
       "404 page not found",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = c.method + " " + c.path + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& h : c.headers) {
      raw += h + "\r\n";
      // Once set it stays set, whatever headers follow. The match is case-sensitive, so a case
      // that brings its own Host must spell it this way.
      has_host |= h.starts_with("Host:");
    }
    // Only cases that say nothing about the host get the loopback one; a second Host header beside
    // their own would change what is being tested.
    if (!has_host) raw += "Host: 127.0.0.1\r\n";
    // The length is that of the IPP message alone, which follows the blank line ending the
    // headers.
    raw += "Content-Length: " + std::to_string(gpa.size()) + "\r\nConnection: close\r\n\r\n" + gpa;
    HttpReply r = SendRaw(port, raw);
    EXPECT_EQ(r.status, c.status) << r.head;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "application/ipp");
    }
    if (!c.log.empty()) {
      // The log line is checked in two pieces because the client's port, which changes from run to
      // run, stands between the address and the reason.
      EXPECT_TRUE(Logged("refused a request that is not a print driver's from 127.0.0.1:")) << c.log;
      EXPECT_TRUE(Logged(": " + c.log)) << c.log;
    }
  }
  // An HTTP/1.0 request without a Host header is a print driver's too.
  HttpReply old =
      SendRaw(port, "POST /ipp/print HTTP/1.0\r\nContent-Type: application/ipp\r\nContent-Length: " +
                        std::to_string(gpa.size()) + "\r\n\r\n" + gpa);
  ASSERT_EQ(old.status, 200) << old.head;
  // With no Host header to take the host from, the URI is built on the address the server listens
  // on.
  EXPECT_EQ(textOf(Ipp(old), ipp::GroupTag::Printer, "printer-uri-supported"),
            "ipp://" + server->ListenAddr() + "/ipp/print");
}

// Without a token, a path may name a queue, end in a slash or carry a job tail, and still reach
// its queue. /ipp/print/sales/job/4 goes to sales and /ipp/print/job/4 to general, while
// /ipp/print/sales/x has a segment too many and finds nothing.
TEST_F(ServerTest, PathsReachTheirQueuesWithoutAToken) {
  server->Queues = {"general", "sales"};
  Start();
  // An empty queue stands for an expected 404. The path /ipp/print/print leads to general although
  // no queue is called print.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ipp/print", "general"},           {"/ipp/print/", "general"},
      {"/ipp/print/print", "general"},     {"/ipp/print/sales", "sales"},
      {"/ipp/print/sales/job/4", "sales"}, {"/ipp/print/job/4", "general"},
      {"/ipp/print/sales/x", ""},          {"/ipp/print/front", ""},
      {"/ipp/print/general", "general"},   {"/ipp/print/sales/", "sales"},
  };
  for (const auto& [path, queue] : cases) {
    SCOPED_TRACE(path);
    // Asking for printer-name alone is enough, since its value is the label of the queue that
    // served the request.
    HttpReply r = Post(
        port, path, encoded(Request(0x000B, {attr("requested-attributes", Value::Keyword("printer-name"))})));
    if (queue.empty()) {
      EXPECT_EQ(r.status, 404);
      // A 404 carries no IPP message, so there is nothing to decode.
      continue;
    }
    EXPECT_EQ(textOf(Ipp(r), ipp::GroupTag::Printer, "printer-name"), server->QueueLabel(queue));
  }
  EXPECT_EQ(server->QueueLabel("general"), "MORVIK Tarnel");
  // A queue other than general gets its name after a middle dot when no label was given for it.
  EXPECT_EQ(server->QueueLabel("sales"), "MORVIK Tarnel \u00b7 sales");
}

// The token stands as its own segment right after the queue, and a job tail may follow it. A path
// with a missing or wrong token gets 404, the same answer as for an unknown queue, so the status
// does not tell whether the queue exists.
TEST_F(ServerTest, WithATokenEveryQueueNeedsIt) {
  const std::string token = "s3cr3t-T0ken_value";
  server->Token = token;
  server->Queues = {"general", "sales"};
  Start();
  std::string wrong = token;
  // Keeps the length and changes only the last character, so a comparison that stopped early would
  // let it through.
  wrong.back() = 'X';
  // /ipp/print/ followed directly by the token fails because the token then stands where the queue
  // belongs: even general must be named once a token is set. The case with an extra x shows that a
  // matching beginning is not enough.
  const std::vector<std::pair<std::string, int>> cases = {
      {"/ipp/print/general/" + token, 200},
      {"/ipp/print/sales/" + token, 200},
      {"/ipp/print/sales/" + token + "/job/3", 200},
      {"/ipp/print/" + token, 404},
      {"/ipp/print/general/" + wrong, 404},
      {"/ipp/print/general/" + token + "x", 404},
      {"/ipp/print", 404},
      {"/ipp/print/general", 404},
  };
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    HttpReply r = Post(
        port, path,
        encoded(Request(0x000B, {attr("requested-attributes", Value::Keyword("printer-uri-supported"))})));
    EXPECT_EQ(r.status, status);
    if (status == 200) {
      // The URI handed back must contain the token, or a client that went on to use that URI would
      // be turned away.
      std::string uri = textOf(Ipp(r), ipp::GroupTag::Printer, "printer-uri-supported");
      EXPECT_TRUE(uri.ends_with("/" + token)) << uri;
    }
  }
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Texts of different lengths are unequal even when one begins with the other.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

// These requests pass the HTTP checks and are answered by IPP replies with a status inside. The
// exception is the garbage at the end, which never becomes a message.
TEST_F(ServerTest, BadRequestsGetTheirStatus) {
  Start();
  auto swapped = Request(0x000B);
  // IPP wants attributes-charset first and attributes-natural-language second, so the same two in
  // the other order make a bad request.
  std::swap(swapped.Groups[0].Attributes[0], swapped.Groups[0].Attributes[1]);
  auto two_values = Request(0x000B);
  // The first attribute is the charset; a second value breaks the rule that it has exactly one,
  // even though both values might be acceptable.
  two_values.Groups[0].Attributes[0].Values.push_back(Value::Charset("utf-8"));
  auto v3 = Request(0x000B);
  // A major version the server does not speak is answered in 2.0 with 0x0503, while a 1.0 request
  // is served and answered in 1.0.
  v3.Ver = {3, 0};
  auto v1 = Request(0x000B);
  v1.Ver = {1, 0};
  // The empty last argument leaves printer-uri out. The job-uri is accepted as the target in its
  // place, but the job number is not taken from it, so the missing job-id still gives 0x0400.
  auto job_uri_only = Request(0x0009, {attr("job-uri", Value::Uri("ipp://h/ipp/print/job/1"))}, "");
  struct Case {
    std::string name;
    ipp::Message m;
    uint16_t status;
    ipp::Version ver;
  };
  // The IPP statuses used are 0x0400 for a bad request, 0x0406 for not found, 0x0501 for an
  // unsupported operation and 0x0503 for an unsupported version. Close-Job and Cancel-My-Jobs
  // succeed even though there is no job to act on.
  const std::vector<Case> cases = {
      {"version 3.0", v3, 0x0503, {2, 0}},
      {"version 1.0", v1, 0x0000, {1, 0}},
      {"request id 0", Request(0x000B, {}, "ipp://127.0.0.1/ipp/print", 0), 0x0400, {2, 0}},
      {"swapped", swapped, 0x0400, {2, 0}},
      {"two charsets", two_values, 0x0400, {2, 0}},
      {"no printer-uri", Request(0x000B, {}, ""), 0x0400, {2, 0}},
      {"job-uri will do; no job-id", job_uri_only, 0x0400, {2, 0}},
      {"unknown job", Request(0x0009, {attr("job-id", Value::Integer(99))}), 0x0406, {2, 0}},
      {"cancel unknown job", Request(0x0008, {attr("job-id", Value::Integer(99))}), 0x0406, {2, 0}},
      {"job-id not an integer", Request(0x0008, {attr("job-id", Value::Keyword("1"))}), 0x0400, {2, 0}},
      {"unsupported operation", Request(0x000F), 0x0501, {2, 0}},
      {"pause printer", Request(0x0010), 0x0501, {2, 0}},
      {"validate", Request(0x0004), 0x0000, {2, 0}},
      {"identify", Request(0x003C), 0x0000, {2, 0}},
      {"close job", Request(0x003B), 0x0000, {2, 0}},
      {"cancel my jobs", Request(0x0039), 0x0000, {2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipp::Message r = Call("/ipp/print", c.m);
    EXPECT_EQ(r.Code, c.status);
    EXPECT_EQ(r.Ver, c.ver);
    // The client matches replies to requests by this number, so it is echoed even when it is the
    // invalid 0.
    EXPECT_EQ(r.RequestID, c.m.RequestID);
    ASSERT_FALSE(r.Groups.empty());
    // Error replies too must open with these two attributes, in this order and with nothing after
    // them in the group.
    EXPECT_THAT(NamesOf(r, ipp::GroupTag::Operation).front(),
                ElementsAre("attributes-charset", "attributes-natural-language"));
    if (c.status != 0) {
      // A failed request gets the operation group and nothing else, so no job or printer group can
      // be mistaken for a result.
      EXPECT_EQ(r.Groups.size(), 1u);
    }
  }
  EXPECT_TRUE(Logged("Identify-Printer (would flash the tray icon)"));
  // An operation without a known name is logged by its number in hex, after a left arrow.
  EXPECT_TRUE(Logged("\u2190 0x000f (id 1, v2.0) on queue \"general\""));

  // One byte is shorter than the fixed eight-byte start of an IPP message. There is no request id
  // to echo, so the answer is HTTP 400 with text instead of an IPP reply.
  HttpReply garbage = Post(port, "/ipp/print", "\x02");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_THAT(garbage.body, HasSubstr("malformed IPP message"));
  EXPECT_TRUE(Logged("bad IPP request from 127.0.0.1:"));
}

TEST_F(ServerTest, PrintJobSpoolsTheDocumentAsReceived) {
  Start();
  // The document is 9 + 300000 + 7 = 300016 bytes, and the byte count and the spooled file are
  // both compared with it below.
  const std::string pdf = "%PDF-1.7\n" + std::string(300000, 'x') + "\n%%EOF\n";
  ipp::Message r = Call("/ipp/print",
                        Request(0x0002, {attr("requesting-user-name", Value::Name("ana")),
                                         attr("job-name", Value::Name("informe")),
                                         attr("document-format", Value::MimeType("application/pdf"))}),
                        pdf);
  ASSERT_EQ(r.Code, 0);
  EXPECT_EQ(intOf(r, ipp::GroupTag::Job, "job-id"), 1);
  // In IPP, 9 is completed and 3 is pending. A job counts as completed for the client once its
  // document is spooled.
  EXPECT_EQ(intOf(r, ipp::GroupTag::Job, "job-state"), 9);
  EXPECT_EQ(textOf(r, ipp::GroupTag::Job, "job-state-reasons"), "job-completed-successfully");
  EXPECT_EQ(textOf(r, ipp::GroupTag::Job, "job-uri"),
            "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/job/1");
  EXPECT_EQ(textOf(r, ipp::GroupTag::Job, "job-originating-host-name"), "127.0.0.1");
  // Times count seconds of the printer's running, and a job made right after Start gets 1, so the
  // count does not begin at 0. The check relies on the job arriving within the first second.
  EXPECT_EQ(intOf(r, ipp::GroupTag::Job, "time-at-creation"), 1);
  EXPECT_EQ(intOf(r, ipp::GroupTag::Job, "time-at-completed"), 1);
  EXPECT_EQ(intOf(r, ipp::GroupTag::Job, "job-impressions-completed"), 1);
  // ElementsAre also fixes the order, so adding or moving a job attribute means changing this list
  // and the counts of 14 and 13 in GetJobsListsAndFilters.
  EXPECT_THAT(NamesOf(r, ipp::GroupTag::Job).front(),
              ElementsAre("job-id", "job-uri", "job-state", "job-state-reasons", "job-name",
                          "job-originating-user-name", "job-printer-uri", "time-at-creation",
                          "time-at-processing", "time-at-completed", "job-impressions-completed",
                          "job-printer-up-time", "job-originating-host-name", "job-state-message"));
  // OnJob runs as a task of its own, so the reply may arrive before the job does.
  auto jobs = WaitJobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  const Job& j = jobs[0];
  EXPECT_EQ(j.ID, 1);
  EXPECT_EQ(j.Queue, "general");
  EXPECT_EQ(j.Name, "informe");
  EXPECT_EQ(j.User, "ana");
  EXPECT_EQ(j.Sniffed, "application/pdf");
  EXPECT_EQ(j.Bytes, static_cast<int64_t>(pdf.size()));
  // The name is made of the job number padded to three digits, the queue and the extension.
  EXPECT_EQ(j.Path, (dir.path / "spool" / "job-001-general.pdf").string());
  EXPECT_EQ(ReadAll(j.Path), pdf);
  // The expected text stops at the arrow; the part of the line after it is not compared here.
  EXPECT_TRUE(
      Logged("\u2714 job 1 on \"general\": declared=\"application/pdf\" sniffed=\"application/pdf\" bytes=" +
             std::to_string(pdf.size()) + " name=\"informe\" user=\"ana\" \u2192 "));
  EXPECT_TRUE(Logged("\u2190 Print-Job (id 1, v2.0) on queue \"general\" document-format=[application/pdf]"));
}

// A Print-Job hidden in the body of a request with an unknown transfer coding
// is never read as a request of its own.
TEST_F(ServerTest, APrintJobSmuggledBehindATransferCodingIsNotSpooled) {
  Start();
  Result<std::string> job = ipp::Encode(Request(0x0002));
  ASSERT_TRUE(job);
  // The inner request is complete and valid, so it would spool a job if it were read. Its length
  // adds 8 for the bytes of %PDF-1.7 after the message.
  const std::string inner =
      "POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
      "Content-Length: " +
      std::to_string(job->size() + 8) + "\r\n\r\n" + *job + "%PDF-1.7";
  HttpReply r = SendRaw(port,
                        "POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                        "Transfer-Encoding: xchunked\r\n\r\n" +
                            inner);
  // With a coding it does not know, the server cannot tell where the body ends, so it must not
  // look for a next request in the bytes that follow.
  EXPECT_EQ(r.status, 501);
  // That no job came can only be shown by waiting a while for one.
  EXPECT_EQ(WaitJobs(1, 500ms).size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path / "spool"));
}

// A document past the cap is refused with the IPP status for a request too
// large, and nothing of it stays in the spool or reaches OnJob.
TEST_F(ServerTest, DocumentsPastTheCapAreRefused) {
  server->MaxDocumentBytes = 100000;
  Start();
  // The first line is 9 bytes, so 9 + 99991 gives 100000, exactly the cap, which must still be
  // accepted.
  const std::string fits = "%PDF-1.7\n" + std::string(100000 - 9, 'x');
  ipp::Message ok = Call("/ipp/print", Request(0x0002), fits);
  EXPECT_EQ(ok.Code, 0x0000);
  ASSERT_EQ(WaitJobs(1).size(), 1u);

  // One byte more makes 100001. The status 0x0408 means that the request entity is too large.
  ipp::Message big = Call("/ipp/print", Request(0x0002), fits + "y");
  EXPECT_EQ(big.Code, 0x0408);
  // Asks for a second job that must not come; the one found is the document that fitted.
  EXPECT_EQ(WaitJobs(2, 300ms).size(), 1u);
  size_t files = 0;
  // Adds 1 for a regular file and 0 otherwise. A total of 1 shows that the partly written document
  // was removed.
  for (const auto& e : std::filesystem::directory_iterator(dir.path / "spool")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(Logged("spool failed: the document is larger than the printer takes"));
}

// A message of very many tiny attributes costs far more than its bytes: past
// the bound it is a bad request.
TEST_F(ServerTest, MessagesOfTooManyAttributesAreRefused) {
  Start();
  // A single attribute with 5000 values is past the bound of 4096, so values count towards it and
  // not only attributes.
  std::vector<Value> many(5000, Value::Keyword("a"));
  auto m = Request(0x000B, {ipp::Attribute{"requested-attributes", many}});
  Result<std::string> bytes = ipp::Encode(m);
  ASSERT_TRUE(bytes);
  HttpReply r = Post(port, "/ipp/print", *bytes);
  // The bound is applied while the message is being decoded, so the refusal is an HTTP status and
  // not an IPP one.
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("more than 4096 attributes and values"));

  // 200 values stay far below the bound and are answered normally, though none of them names an
  // attribute of the printer.
  many.resize(200);
  EXPECT_EQ(Call("/ipp/print", Request(0x000B, {ipp::Attribute{"requested-attributes", many}})).Code, 0x0000);
}

TEST_F(ServerTest, SniffingNamesTheSpoolFile) {
  server->Queues = {"general", "sales"};
  Start();
  struct Case {
    std::string doc, declared, sniffed, ext;
    int32_t state;
  };
  // The extension follows the sniffed type where it has one, and otherwise the declared type:
  // garbage declared as PDF is still reported unknown but gets .pdf. PCL has no extension of its
  // own here and ends as .bin. The PCL literal is split after its escape because the E would
  // otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"", "", "empty", ".bin", 3},
      {"", "application/pdf", "empty", ".pdf", 3},
      {"RaS2....", "image/pwg-raster", "image/pwg-raster", ".pwg", 9},
      {"UNIRAST\0..", "image/urf", "image/urf", ".urf", 9},
      {"%!PS-Adobe", "", "application/postscript", ".ps", 9},
      {"\xff\xd8\xff\xe0 jpeg", "image/jpeg", "unknown", ".bin", 9},
      {"\x1b"
       "E pcl",
       "application/octet-stream", "application/vnd.hp-pcl", ".bin", 9},
      {"\x1b%-12345X", "", "application/vnd.hp-pcl", ".bin", 9},
      {"garbage", "application/pdf", "unknown", ".pdf", 9},
      {"%PD", "", "unknown", ".bin", 9},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.sniffed + " " + c.declared);
    std::vector<ipp::Attribute> extra;
    // An undeclared format is sent as no attribute at all, not as an empty one.
    if (!c.declared.empty()) extra.push_back(attr("document-format", Value::MimeType(c.declared)));
    ipp::Message r = Call("/ipp/print/sales", Request(0x0002, extra), c.doc);
    EXPECT_EQ(intOf(r, ipp::GroupTag::Job, "job-state"), c.state);
    // An empty document leaves the job pending, so its completion time is present without a value
    // and no impressions are reported.
    if (c.state == 3) {
      const ipp::Attribute* t = FindIn(r, ipp::GroupTag::Job, "time-at-completed");
      ASSERT_TRUE(t);
      EXPECT_EQ(t->Values[0].Type, ipp::Tag::NoValue);
      EXPECT_FALSE(FindIn(r, ipp::GroupTag::Job, "job-impressions-completed"));
    }
    // The server lives through the whole loop, so the total grows by one with each case and the
    // newest job is the last.
    auto jobs = WaitJobs(i + 1);
    ASSERT_EQ(jobs.size(), i + 1);  // handed on whatever the number of bytes
    const Job& j = jobs.back();
    EXPECT_EQ(j.Sniffed, c.sniffed);
    EXPECT_EQ(std::filesystem::path(j.Path).filename().string(),
              fmt::format("job-{:03d}-sales{}", j.ID, c.ext));
    EXPECT_EQ(ReadAll(j.Path), c.doc);
  }
}

TEST_F(ServerTest, CreateJobWaitsForItsDocument) {
  Start();
  // 0x0005 is Create-Job and 0x0006, used by send below, is Send-Document. The job gets number 1
  // as the first of this run.
  ipp::Message created = Call("/ipp/print", Request(0x0005, {attr("job-name", Value::Name("two parts"))}));
  ASSERT_EQ(created.Code, 0);
  EXPECT_EQ(intOf(created, ipp::GroupTag::Job, "job-state"), 3);
  EXPECT_TRUE(Logged("job 1 created (Create-Job), waiting for Send-Document"));
  // Sends to job 1 only. An empty format leaves document-format out of the request.
  auto send = [&](std::string doc, bool last, std::string format = "") {
    std::vector<ipp::Attribute> extra = {attr("job-id", Value::Integer(1)),
                                         attr("last-document", Value::Boolean(last))};
    if (!format.empty()) extra.push_back(attr("document-format", Value::MimeType(format)));
    return Call("/ipp/print", Request(0x0006, extra), doc);
  };
  // No bytes and more to come: the job must stay pending and must not be handed on yet.
  ipp::Message empty = send("", false);
  EXPECT_EQ(empty.Code, 0);
  EXPECT_EQ(intOf(empty, ipp::GroupTag::Job, "job-state"), 3);
  // Gives a wrongly started handing on the time to show itself; the check after it then looks
  // without waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(WaitJobs(0, 0ms).empty());

  // The empty file of the first part gives way to the document.
  ipp::Message full = send("%PDF-1.4 two", true, "application/pdf");
  EXPECT_EQ(intOf(full, ipp::GroupTag::Job, "job-state"), 9);
  auto jobs = WaitJobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Format, "application/pdf");
  EXPECT_EQ(jobs[0].Name, "two parts");
  EXPECT_EQ(ReadAll(jobs[0].Path), "%PDF-1.4 two");

  // The job has its document: a further one is refused and the first kept.
  ipp::Message again = send("%PDF-1.4 other", true, "application/pdf");
  // 0x0404 means not possible: the job exists but is already completed. Cancelling it gives the
  // same status.
  EXPECT_EQ(again.Code, 0x0404);
  EXPECT_EQ(ReadAll(jobs[0].Path), "%PDF-1.4 two");
  EXPECT_EQ(Call("/ipp/print", Request(0x0008, {attr("job-id", Value::Integer(1))})).Code, 0x0404);

  // last-document alone completes a job without handing it on.
  Call("/ipp/print", Request(0x0005));
  ipp::Message closed =
      Call("/ipp/print",
           Request(0x0006, {attr("job-id", Value::Integer(2)), attr("last-document", Value::Boolean(true))}));
  EXPECT_EQ(intOf(closed, ipp::GroupTag::Job, "job-state"), 9);
  std::this_thread::sleep_for(100ms);
  // Still only job 1 has been handed on, because job 2 was closed without receiving a document.
  EXPECT_EQ(WaitJobs(1).size(), 1u);
  EXPECT_EQ(Call("/ipp/print", Request(0x0008, {attr("job-id", Value::Integer(2))})).Code, 0x0404);
  Call("/ipp/print", Request(0x0005));
  // Job 3 is still pending, so unlike the two completed jobs it can be cancelled.
  EXPECT_EQ(Call("/ipp/print", Request(0x0008, {attr("job-id", Value::Integer(3))})).Code, 0);
}

TEST_F(ServerTest, NewJobsAreNumberedPastDocumentsOfEarlierRuns) {
  // The files must be there before Start, because the highest number in use is taken from the
  // folder then.
  std::filesystem::create_directories(dir.path / "spool");
  const auto kept = dir.path / "spool" / "job-007-general.pdf";
  std::ofstream(kept) << "%PDF earlier";
  std::ofstream(dir.path / "spool" / "job-003-sales.bin") << "x";
  // 12345678901 does not fit the 32-bit job number and is passed over. The highest number left is
  // 7, so the next job is 8.
  std::ofstream(dir.path / "spool" / "job-12345678901-x.pdf") << "not a number we give";
  Start();
  ipp::Message r = Call("/ipp/print", Request(0x0002), "%PDF new");
  EXPECT_EQ(intOf(r, ipp::GroupTag::Job, "job-id"), 8);
  EXPECT_EQ(ReadAll(kept), "%PDF earlier");
  EXPECT_EQ(ReadAll(dir.path / "spool" / "job-008-general.pdf"), "%PDF new");

  // A file of the same name appearing meanwhile is never replaced.
  std::ofstream(dir.path / "spool" / "job-009-general.pdf") << "%PDF other";
  ipp::Message clash = Call("/ipp/print", Request(0x0002), "%PDF mine");
  // The failed spooling is reported as 0x0500, an internal error, with no job group beside it.
  EXPECT_EQ(clash.Code, 0x0500);
  EXPECT_EQ(clash.Groups.size(), 1u);
  EXPECT_TRUE(Logged("spool failed: open "));
  EXPECT_EQ(ReadAll(dir.path / "spool" / "job-009-general.pdf"), "%PDF other");
  // The job stays in the table, waiting.
  ipp::Message listed = Call("/ipp/print", Request(0x000A));
  EXPECT_EQ(intOf(listed, ipp::GroupTag::Job, "job-id"), 9);
}

// Job 1 is completed and belongs to ana, job 2 is pending on sales for Ana, and job 3 is pending
// for ana. The expected lists below follow from these three.
TEST_F(ServerTest, GetJobsListsAndFilters) {
  server->Queues = {"general", "sales"};
  Start();
  Call("/ipp/print", Request(0x0002, {attr("requesting-user-name", Value::Name("ana"))}), "%PDF a");
  Call("/ipp/print/sales", Request(0x0005, {attr("requesting-user-name", Value::Name("Ana"))}));
  Call("/ipp/print", Request(0x0005, {attr("requesting-user-name", Value::Name("ana"))}));
  // Relies on job-id being in each job group, so it suits only requests whose answer includes that
  // attribute.
  auto ids = [](const ipp::Message& m) {
    std::vector<int32_t> out;
    for (const auto& g : m.Groups) {
      if (g.Tag == ipp::GroupTag::Job) out.push_back(*g.Find("job-id")->Values[0].Int());
    }
    return out;
  };
  ipp::Message pending = Call("/ipp/print", Request(0x000A));
  // Without which-jobs the list holds the jobs not yet completed, so job 1 is left out.
  EXPECT_THAT(ids(pending), ElementsAre(2, 3));
  for (const auto& names : NamesOf(pending, ipp::GroupTag::Job))
    EXPECT_THAT(names, ElementsAre("job-id", "job-uri"));
  // Jobs are found whatever queue the request addresses; the URIs follow it.
  EXPECT_EQ(textOf(pending, ipp::GroupTag::Job, "job-uri"),
            "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/job/2");

  ipp::Message all =
      Call("/ipp/print/sales", Request(0x000A, {attr("which-jobs", Value::Keyword("all")),
                                                attr("requested-attributes", Value::Keyword("all"))}));
  EXPECT_THAT(ids(all), ElementsAre(1, 2, 3));
  // Job 1 has 14 attributes and the pending job 2 has 13, because job-impressions-completed is
  // given only for a completed job.
  EXPECT_EQ(NamesOf(all, ipp::GroupTag::Job)[0].size(), 14u);
  EXPECT_EQ(NamesOf(all, ipp::GroupTag::Job)[1].size(), 13u);
  EXPECT_EQ(textOf(all, ipp::GroupTag::Job, "job-uri"),
            "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/sales/job/1");

  EXPECT_THAT(ids(Call("/ipp/print", Request(0x000A, {attr("which-jobs", Value::Keyword("completed"))}))),
              ElementsAre(1));
  // User names are compared with regard to letter case, so job 2 of Ana is not among the jobs of
  // ana.
  EXPECT_THAT(ids(Call("/ipp/print", Request(0x000A, {attr("which-jobs", Value::Keyword("all")),
                                                      attr("my-jobs", Value::Boolean(true)),
                                                      attr("requesting-user-name", Value::Name("ana"))}))),
              ElementsAre(1, 3));

  // A name the server does not know adds nothing to the answer and does not make the request fail.
  ipp::Message one =
      Call("/ipp/print", Request(0x0009, {attr("job-id", Value::Integer(1)),
                                          attr("requested-attributes", Value::Keyword("job-state")),
                                          attr("requested-attributes", Value::Keyword("nonsense"))}));
  EXPECT_THAT(NamesOf(one, ipp::GroupTag::Job), ElementsAre(ElementsAre("job-state")));
  ipp::Message whole = Call("/ipp/print", Request(0x0009, {attr("job-id", Value::Integer(3))}));
  EXPECT_EQ(NamesOf(whole, ipp::GroupTag::Job)[0].size(), 13u);
}

TEST_F(ServerTest, PrinterAttributesAreFilteredByTheRequest) {
  Start();
  auto gpa = [&](std::vector<std::string> names) {
    std::vector<Value> v;
    for (auto& n : names) v.push_back(Value::Keyword(n));
    return Call("/ipp/print", Request(0x000B, {{"requested-attributes", v}}));
  };
  // The answer keeps the printer's own order, not that of the request, and silently drops the
  // unknown name.
  EXPECT_THAT(NamesOf(gpa({"media-col-ready", "printer-name", "no-such-attribute"}), ipp::GroupTag::Printer),
              ElementsAre(ElementsAre("printer-name", "media-col-ready")));
  EXPECT_EQ(NamesOf(gpa({"media-col-database"}), ipp::GroupTag::Printer)[0].size(), 124u);
  // A group name widens the answer to the full set, even with a single attribute named beside it.
  EXPECT_EQ(NamesOf(gpa({"printer-description", "printer-name"}), ipp::GroupTag::Printer)[0].size(), 124u);
  EXPECT_EQ(NamesOf(Call("/ipp/print", Request(0x000B)), ipp::GroupTag::Printer)[0].size(), 124u);

  // The log shows six values and counts the rest.
  gpa({"a", "b", "c", "d", "e", "f", "g", "h"});
  EXPECT_TRUE(Logged("requested-attributes=[a b c d e f \u2026 +2]"));
}

TEST_F(ServerTest, BodiesComeChunkedOrAfterAContinue) {
  Start();
  const std::string msg =
      encoded(Request(0x0002, {attr("document-format", Value::MimeType("application/pdf"))}));
  const std::string doc = "%PDF-1.5 " + std::string(100000, 'c');
  const std::string body = msg + doc;
  std::string chunked;
  // Chunks of 7001 bytes, 1b59 in hex, take no notice of where the message ends: the first one
  // carries the whole message and the start of the document. The decoder must leave those document
  // bytes for the spool. The last chunk is shorter because substr stops at the end.
  for (size_t pos = 0; pos < body.size(); pos += 7001) {
    std::string part = body.substr(pos, 7001);
    chunked += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  // A chunk of size zero ends the body.
  chunked += "0\r\n\r\n";
  std::string head = "POST /ipp/print HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n";
  HttpReply a = SendRaw(port, head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked);
  EXPECT_EQ(Ipp(a).Code, 0);
  // The body is sent along with the headers, without waiting for the interim reply. The reply
  // decoded must be the final one and not the 100 Continue.
  HttpReply b =
      SendRaw(port, head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(Ipp(b).Code, 0);
  auto jobs = WaitJobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& j : jobs) EXPECT_EQ(ReadAll(j.Path), doc);

  // The connection carries the next request after a Content-Length body.
  std::string validate = encoded(Request(0x0004));
  // With no Connection header, HTTP/1.1 keeps the connection open for the next request.
  std::string kept = head + "Content-Length: " + std::to_string(validate.size()) + "\r\n\r\n" + validate;
  std::string last = head + "Content-Length: " + std::to_string(validate.size()) +
                     "\r\nConnection: close\r\n\r\n" + validate;
  // All three requests are sent in one go, so the server must stop reading each body exactly at
  // its length to find the next one. The last asks for the close that ends the counting.
  EXPECT_EQ(countReplies(port, kept + kept + last), 3);
}

TEST(PrinterServer, ListensOnLoopbackOnly) {
  TempDir dir;
  // Wildcard addresses are refused as well, since they would listen on the loopback address and on
  // others too.
  for (const std::string addr : {"0.0.0.0:0", "192.0.2.1:0", "[::]:0", "example.org:0"}) {
    Server s;
    s.Addr = addr;
    s.SpoolDir = dir.path.string();
    s.Logf = [](const std::string&) {};
    // An Error that tests true is a failure, so here Start must fail.
    EXPECT_TRUE(s.Start(Background())) << addr;
  }
  Server first;
  first.Addr = "127.0.0.1:0";
  first.SpoolDir = dir.path.string();
  first.Logf = [](const std::string&) {};
  ASSERT_FALSE(first.Start(Background()));
  Server second;
  // Port 0 let the system choose, so the port really taken is known only from the running first
  // server.
  second.Addr = first.ListenAddr();
  second.SpoolDir = dir.path.string();
  second.Logf = [](const std::string&) {};
  Error err = second.Start(Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp " + first.ListenAddr() + ": bind: address already in use");
}

TEST(PrinterServer, StopsWhenItsContextEnds) {
  TempDir dir;
  // Declared before s so that it outlives the server, whose Logf writes to it.
  std::vector<std::string> lines;
  Server s;
  s.Addr = "127.0.0.1:0";
  // Neither a nor b exists yet; Start has to create both.
  s.SpoolDir = (dir.path / "a" / "b").string();
  s.Queues = {"general", "x"};
  s.Logf = [&](const std::string& l) { lines.push_back(l); };
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_FALSE(s.Start(ctx));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "a" / "b"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "IPP server listening on http://" + s.ListenAddr() + "/ipp/print (queues: [general x])");
  int port = std::atoi(s.ListenAddr().substr(s.ListenAddr().rfind(':') + 1).c_str());
  // An idle connection does not hold the stop up.
  int idle = tarnel::testing::DialLoopback(port);
  ASSERT_GE(idle, 0);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  // Connects again and again until it is refused, which shows that the listener has gone.
  for (int i = 0; i < 200; ++i) {
    int probe = tarnel::testing::DialLoopback(port);
    bool refused = probe < 0;
    tarnel::testing::CloseSocket(probe);
    if (refused) break;
    std::this_thread::sleep_for(10ms);
  }
  // If the port were never refused, the 200 pauses of 10 ms would take at least 2 s, so this bound
  // fails then too.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  char c;
  // A result of 0 or less means that the server ended the idle connection without sending anything
  // on it.
  EXPECT_LE(tarnel::testing::RecvSome(idle, &c, 1), 0);
  tarnel::testing::CloseSocket(idle);
}

TEST(PrinterServer, SetQueuesKeepsGeneralFirstAndLabelsAsGiven) {
  Server s;
  // The empty name and the second sales are dropped, general moves to the front and the rest keep
  // their order. The empty label for general counts as none, so the default label is used.
  s.SetQueues({"sales", "", "general", "sales", "front"}, {{"sales", "Ventas"}, {"general", ""}});
  EXPECT_THAT(s.Queues, ElementsAre("general", "sales", "front"));
  EXPECT_EQ(s.QueueLabel("sales"), "Ventas");
  EXPECT_EQ(s.QueueLabel("general"), "MORVIK Tarnel");
  EXPECT_EQ(s.QueueLabel("front"), "MORVIK Tarnel \u00b7 front");
}

// Accepts the name localhost in whatever letter case, the whole 127 range, ::1 with or without
// brackets, and a loopback IPv4 address mapped into IPv6, each with or without a port as listed.
TEST(PrinterServer, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST:1", "127.0.0.1", "127.255.0.9:631", "[::1]:631", "[::1]",
                        "::1", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // An empty host is not loopback, and a name that only begins like a loopback one, such as
  // localhost.example, must not match.
  for (const char* h : {"", "10.0.0.1", "[::2]:631", "localhost.example", "127.0.0.1.example",
                        "[fe80::1%lo]:1", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace tarnel::printer
