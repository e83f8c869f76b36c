#include "internal/api/endpoints_broadcast.hpp"

#include <gtest/gtest.h>

#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::api {
namespace {

using stub::Response;

Client on(std::string base) {
  return New(base, {WithSession("tenant-1", "tok-1")});
}

TEST(OnThisTarnel, AcceptsOnlyTheTarnelsOwnSchemeAndHost) {
  struct Case {
    std::string base, address, want;  // want "" = refused
  } cases[] = {
      {"https://t.example", "/broadcasting/auth", "https://t.example/broadcasting/auth"},
      {"https://t.example/sub", "  /broadcasting/auth ", "https://t.example/broadcasting/auth"},
      {"https://t.example", "https://T.EXAMPLE/b/auth", "https://T.EXAMPLE/b/auth"},
      {"https://t.example:8443", "https://t.example:8443/a", "https://t.example:8443/a"},
      {"https://t.example", "https://t.example:8443/a", ""},
      {"https://t.example", "http://t.example/a", ""},
      {"https://t.example", "https://evil.example/a", ""},
      {"https://t.example", "//evil.example/a", ""},
      {"https://t.example", "//t.example/a", "https://t.example/a"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = onThisTarnel(on(c.base), c.address);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.address << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.address;
    }
  }
}

TEST(OnThisTarnel, RefusalNamesBothAddressesAndMasksAPassword) {
  Result<std::string> got = onThisTarnel(on("https://t.example"), "https://ana:s3cret@evil.example/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      "api: https://ana:xxxxx@evil.example/x is not this computer's Tarnel (https://t.example); the token "
      "does not go there");
  Result<std::string> none = onThisTarnel(on(""), "/broadcasting/auth");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "api: this computer has no Tarnel address to check \"/broadcasting/auth\" against");
}

class BroadcastAuthTest : public ::testing::Test {
 protected:
  stub::Tarnel tarnel;
  void SetUp() override { stub::SetBroadcastApp(tarnel, "app-key", "app-secret"); }
  Client paired() { return New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token())}); }
};

TEST_F(BroadcastAuthTest, PostsTheChannelAndSocketToThePathOnTheTarnelsHost) {
  Client c = paired();
  c.BaseURL = tarnel.URL() + "/tenant/path";
  Result<std::string> auth =
      BroadcastAuth(Background(), c, "/broadcasting/auth", "123.456", "private-agent-9");
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(*auth, stub::SignChannel("app-key", "app-secret", "123.456", "private-agent-9"));
  auto reqs = tarnel.Http().RequestsTo("POST", "/broadcasting/auth");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, R"({"channel_name":"private-agent-9","socket_id":"123.456"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + tarnel.Token());
  EXPECT_EQ(reqs[0].Header("X-Tenant"), tarnel.TenantUUID());
  EXPECT_EQ(reqs[0].Header("User-Agent"), c.UserAgent);
}

TEST_F(BroadcastAuthTest, FailuresSendNothingOrTryOnce) {
  // No credentials, or an address elsewhere: nothing is sent.
  Client anon = New(tarnel.URL());
  EXPECT_TRUE(
      Is(BroadcastAuth(Background(), anon, "/broadcasting/auth", "1.2", "c").error(), ErrDisconnected));
  stub::Server other;
  Result<std::string> elsewhere =
      BroadcastAuth(Background(), paired(), other.URL() + "/broadcasting/auth", "1.2", "c");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(other.Requests().size(), 0u);
  EXPECT_EQ(tarnel.Http().Requests().size(), 0u);

  // A 200 without auth quotes the body; a 500 is not retried; a 401 is an
  // Error of that status (the caller does not disconnect for it).
  tarnel.Http().Script("POST", "/broadcasting/auth",
                       {Response::Json(200, nlohmann::json::object()), Response::Text(500, "boom"),
                        Response::Json(401, {{"message", "Unauthenticated."}})});
  Result<std::string> empty = BroadcastAuth(Background(), paired(), "/broadcasting/auth", "1.2", "c");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "api: broadcasting/auth answered without auth: {}");
  Result<std::string> boom = BroadcastAuth(Background(), paired(), "/broadcasting/auth", "1.2", "c");
  ASSERT_FALSE(boom);
  EXPECT_EQ(tarnel.Http().Count("POST", "/broadcasting/auth"), 2u);
  Result<std::string> refused = BroadcastAuth(Background(), paired(), "/broadcasting/auth", "1.2", "c");
  ASSERT_FALSE(refused);
  auto* e = As<Error>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 401);
}

TEST_F(BroadcastAuthTest, ARedirectElsewhereIsNeverFollowed) {
  stub::Server other;
  other.Handle("POST", "/broadcasting/auth", [](const stub::Request&) {
    return Response::Json(200, {{"auth", "stolen"}});
  });
  tarnel.Http().Script("POST", "/broadcasting/auth",
                       {Response::Text(307, "").With("Location", other.URL() + "/broadcasting/auth")});
  Result<std::string> got = BroadcastAuth(Background(), paired(), "/broadcasting/auth", "1.2", "c");
  ASSERT_FALSE(got);
  EXPECT_EQ(other.Requests().size(), 0u);
}

TEST_F(BroadcastAuthTest, ReadsAtMost64KiBOfTheReply) {
  std::string big = R"({"auth":")" + std::string(70 * 1024, 'a') + R"("})";
  tarnel.Http().Script("POST", "/broadcasting/auth", {Response::Text(200, big, "application/json")});
  Result<std::string> got = BroadcastAuth(Background(), paired(), "/broadcasting/auth", "1.2", "c");
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().Text().starts_with("api: broadcasting/auth answered without auth: {\"auth\":\"aaa"));
  EXPECT_LE(got.error().Text().size(), 64u * 1024 + 100);
}

}  // namespace
}  // namespace tarnel::api
