// A call of the page whose args nest too deep is refused where the bridge
// reads it, before the handler copies the value.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/ui/bridge.hpp"
#include "tests/window/curl_client.hpp"

namespace tarnel::ui {
namespace {

TEST(BridgeDepth, ACallNestedTooDeepIsRefusedAndTheBridgeGoesOn) {
  std::atomic<int> calls{0};
  auto b = Bridge::Start(
      [&](const Context&, const std::string&, const json::Value& args) -> Result<json::Ordered> {
        ++calls;
        return json::Ordered(args);
      },
      {});
  ASSERT_TRUE(b) << b.error().Text();
  auto& bridge = *b;
  auto call = [&](const std::string& body) {
    return testing::Do({.Method = "POST",
                        .URL = bridge->Origin() + "/bridge/call",
                        .Headers = {"X-Bridge-Token: " + bridge->Token(), "Origin: " + bridge->Origin(),
                                    "Content-Type: application/json"},
                        .Body = body});
  };
  // About 400 KB of "[": copying the parsed args would run off the stack.
  auto deep = call(R"({"name":"tarnel.UI.Echo","args":[)" + std::string(400000, '[') +
                   std::string(400000, ']') + "]}");
  EXPECT_EQ(deep.Status, 400);
  EXPECT_EQ(deep.Body, R"({"error":"bridge: json: the document nests deeper than 64 levels"})");
  EXPECT_EQ(calls, 0);

  auto fine = call(R"({"name":"tarnel.UI.Echo","args":[[[1]]]})");
  EXPECT_EQ(fine.Status, 200);
  EXPECT_EQ(fine.Body, R"({"result":[[[1]]]})");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarnel::ui
