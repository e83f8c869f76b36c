#include "internal/net/transfer.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/tarnel/server.hpp"

namespace tarnel::net {
namespace {

using namespace std::chrono_literals;

size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

Outcome get(const Context& ctx, const std::string& url, std::string* body, TransferOptions opt = {}) {
  Transfer t(opt);
  auto* h = static_cast<CURL*>(t.Easy());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  return t.Run(ctx);
}

TEST(Transfer, RunsToItsEndAndGivesTheStatus) {
  stub::Server srv;
  srv.Handle("GET", "/x", [](const stub::Request&) { return stub::Response::Text(404, "nope"); });
  std::string body;
  Outcome out = get(Background(), srv.URL() + "/x", &body);
  EXPECT_TRUE(out.Finished);
  EXPECT_EQ(out.Code, CURLE_OK);
  EXPECT_EQ(out.Status, 404);
  EXPECT_EQ(body, "nope");

  out = get(Background(), "http://127.0.0.1:" + std::to_string(stub::Server::ClosedPort()) + "/", &body);
  EXPECT_TRUE(out.Finished);
  EXPECT_EQ(out.Code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(out.Reason.empty());
  EXPECT_EQ(out.Status, 0);
}

TEST(Transfer, TheContextsEndWakesAWaitingTransferAtOnce) {
  stub::Server srv;
  srv.Handle("GET", "/slow",
             [](const stub::Request&) { return stub::Response::Text(200, "late").After(10s); });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  std::string body;
  Outcome out = get(ctx, srv.URL() + "/slow", &body);
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_FALSE(out.Finished);
  EXPECT_LT(took, 900ms);  // well before curl's one-second poll would have looked again
  EXPECT_TRUE(body.empty());
}

TEST(Transfer, TheSharedCacheReusesOneConnection) {
  stub::Server srv;
  srv.Handle("GET", "/a", [](const stub::Request&) { return stub::Response::Text(200, "a"); });
  std::string body;
  ASSERT_EQ(get(Background(), srv.URL() + "/a", &body).Status, 200);
  ASSERT_EQ(get(Background(), srv.URL() + "/a", &body).Status, 200);
  EXPECT_EQ(srv.Connections(), 1u);
  ASSERT_EQ(get(Background(), srv.URL() + "/a", &body, {.SharedCache = false}).Status, 200);
  EXPECT_EQ(srv.Connections(), 2u);
}

}  // namespace
}  // namespace tarnel::net
