#include "internal/api/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/api/endpoints_pairing.hpp"
#include "internal/api/proxy_testing.hpp"
#include "internal/platform/registry.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::api {
namespace {

TEST(ProxyTest, ParseProxy) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error
  } cases[] = {
      {"proxy.lan:3128", "http://proxy.lan:3128"},
      {"http://10.0.0.1:8080", "http://10.0.0.1:8080"},
      {"https://user:pw@p.example:443", "https://user:pw@p.example:443"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"http://", ""},
      {"", ""},
      {"bad host:80", ""},
  };
  for (const auto& c : cases) {
    Result<std::string> got = parseProxy(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      std::string with = c.in.find("://") == std::string::npos ? "http://" + c.in : c.in;
      EXPECT_EQ(got.error().Text(), "proxy: «" + with + "» is not an address like http://proxy.local:8080");
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ProxyTest, PickProxyServer) {
  std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a:8080  ", "a:8080"},
      {"http=a:80;https=b:443", "b:443"},
      {"HTTPS = b:443 ; http=a:80", "b:443"},
      {"http=a:80;http=c:81", "c:81"},
      {"ftp=c:21", ""},
      {"https=;http=a:80", "a:80"},
      {"socks=s:1080;junk;http = a:80 ", "a:80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pickProxyServer(in), want) << in;
}

TEST(ProxyTest, Bypasses) {
  const std::string list = "<local>; *.corp ;10.*;*mid*;exact.example;;";
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"intranet", true},
      {"INTRANET", true},
      {"files.corp", true},
      {"FILES.CORP", true},
      {"10.1.2.3", true},
      {"a-mid-b.example", true},
      {"exact.example", true},
      {"sub.exact.example", false},
      {"tarnel.example", false},
      {"", false},
      {"  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bypasses(list, c.host), c.want) << c.host;
  EXPECT_TRUE(bypasses("*", "anything.example"));
  EXPECT_FALSE(bypasses("", "intranet"));
  // "**" is not longer than two characters: it is a leading-star entry.
  EXPECT_TRUE(bypasses("**", "x*"));
  EXPECT_FALSE(bypasses("**", "x"));
}

TEST(ProxyTest, MaskPassword) {
  EXPECT_EQ(maskPassword("http://user:secret@p.lan:3128"), "http://user:xxxxx@p.lan:3128");
  EXPECT_EQ(maskPassword("http://user:s@cr@t@p.lan:3128/x"), "http://user:xxxxx@p.lan:3128/x");
  EXPECT_EQ(maskPassword("http://user@p.lan:3128"), "http://user@p.lan:3128");
  EXPECT_EQ(maskPassword("http://p.lan:3128/a@b:c"), "http://p.lan:3128/a@b:c");
}

TEST(ProxyTest, EnvironmentRules) {
  std::map<std::string, std::string> vars;
  auto get = [&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  auto env = [&] { return envProxyConfig(get); };
  auto choice = [&](std::string_view url) {
    Result<std::string> r = envProxyFor(env(), url);
    return r ? *r : "ERROR " + r.error().Text();
  };

  EXPECT_EQ(choice("https://tarnel.example/api"), "");

  vars = {{"https_proxy", "sec.lan:3128"}, {"http_proxy", "http://plain.lan:3128"}};
  EXPECT_EQ(choice("https://tarnel.example/api"), "http://sec.lan:3128");
  EXPECT_EQ(choice("wss://push.example/app"), "http://sec.lan:3128");
  EXPECT_EQ(choice("http://tarnel.example/api"), "http://plain.lan:3128");
  EXPECT_EQ(choice("ws://push.example/app"), "http://plain.lan:3128");

  // Upper case wins over lower case.
  vars = {{"HTTPS_PROXY", "http://upper.lan:1"}, {"https_proxy", "http://lower.lan:2"}};
  EXPECT_EQ(choice("https://tarnel.example/"), "http://upper.lan:1");

  // Loopback is never proxied, whatever NO_PROXY says.
  vars = {{"HTTPS_PROXY", "http://p.lan:1"}, {"HTTP_PROXY", "http://p.lan:1"}};
  for (const char* url : {"http://127.0.0.1:8080/x", "http://127.9.9.9/", "https://localhost/",
                          "http://[::1]:80/", "https://LOCALHOST:8443/"})
    EXPECT_EQ(choice(url), "") << url;

  // NO_PROXY: host names with their subdomains, leading dots, "*.", ports, IPs, ranges.
  vars["NO_PROXY"] =
      "corp.example, .sub.example,*.star.example, api.example:8443, 10.1.2.3, 192.168.0.0/16, [fd00::1]";
  struct Case {
    std::string url;
    bool proxied;
  } cases[] = {
      {"https://corp.example/", false},   {"https://a.corp.example/", false},
      {"https://notcorp.example/", true}, {"https://sub.example/", true},
      {"https://x.sub.example/", false},  {"https://star.example/", true},
      {"https://a.star.example/", false}, {"https://api.example:8443/", false},
      {"https://api.example/", true},     {"http://10.1.2.3/", false},
      {"http://10.1.2.4/", true},         {"http://192.168.7.7:81/", false},
      {"http://[fd00::1]/", false},       {"http://[fd00::2]/", true},
      {"https://CORP.EXAMPLE/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(choice(c.url), c.proxied ? "http://p.lan:1" : "") << c.url;

  vars["no_proxy"] = "*";
  vars.erase("NO_PROXY");
  EXPECT_EQ(choice("https://anything.example/"), "");

  // A CGI program's HTTP_PROXY comes from a request header: not used.
  vars = {{"HTTP_PROXY", "http://p.lan:1"}, {"REQUEST_METHOD", "GET"}};
  EXPECT_EQ(choice("http://tarnel.example/"), "");

  // A variable that is no address fails the request rather than going direct.
  vars = {{"HTTPS_PROXY", "::bad::"}};
  EXPECT_EQ(choice("https://tarnel.example/"), "ERROR invalid proxy address \"::bad::\"");
}

// A fake of the Internet settings key.
struct FakeKey {
  bool exists = true;
  std::map<std::string, std::string> strings;
  std::map<std::string, uint32_t> dwords;
  ProxySettingsSource source() const {
    namespace reg = platform::registry;
    return {.ReadString = [this](std::string_view n) -> Result<std::string> {
              auto it = strings.find(std::string(n));
              if (!exists || it == strings.end()) return Fail(reg::ErrNotExist);
              return it->second;
            },
            .ReadDword = [this](std::string_view n) -> Result<uint32_t> {
              auto it = dwords.find(std::string(n));
              if (!exists || it == dwords.end()) return Fail(reg::ErrNotExist);
              return it->second;
            }};
  }
};

TEST(ProxyTest, SystemProxyFromTheSettings) {
  FakeKey k;
  k.strings = {{"ProxyServer", "http=a:80;https=b:443"}, {"ProxyOverride", "<local>;*.corp"}};
  k.dwords = {{"ProxyEnable", 1}};
  SystemProxy sp = readSystemProxyFrom(k.source());
  EXPECT_EQ(sp.Address, "http://b:443");
  EXPECT_EQ(sp.Note, "");
  EXPECT_EQ(sp.Overrides, "<local>;*.corp");

  k.strings["ProxyServer"] = "ftp=c:21";
  EXPECT_EQ(readSystemProxyFrom(k.source()).Address, "");
  k.strings["ProxyServer"] = "a:8080";
  EXPECT_EQ(readSystemProxyFrom(k.source()).Address, "http://a:8080");

  // A script alone, with the proxy switched off.
  k.dwords["ProxyEnable"] = 0;
  k.strings["AutoConfigURL"] = "http://wpad.corp/proxy.pac";
  sp = readSystemProxyFrom(k.source());
  EXPECT_EQ(sp.Address, "");
  ProxyChoice c = proxyFromSystem([](std::string_view) { return Result<std::string>(""); }, sp);
  EXPECT_EQ(c.Description,
            "environment; the system's could not be used: this network configures its proxy with a script "
            "(http://wpad.corp/proxy.pac), which the agent cannot run: write the proxy in config.json");

  // A proxy that is no address: its parse message is the note.
  k.dwords["ProxyEnable"] = 1;
  k.strings["ProxyServer"] = "http://";
  EXPECT_EQ(readSystemProxyFrom(k.source()).Note,
            "proxy: «http://» is not an address like http://proxy.local:8080");

  // A usable proxy clears the note about the script.
  k.strings["ProxyServer"] = "http://u:pw@sys.lan:3128";
  sp = readSystemProxyFrom(k.source());
  EXPECT_EQ(sp.Note, "");
  EXPECT_EQ(proxyFromSystem({}, sp).Description,
            "environment, then the system's: http://u:xxxxx@sys.lan:3128");

  FakeKey none;
  none.exists = false;
  sp = readSystemProxyFrom(none.source());
  EXPECT_EQ(sp.Address, "");
  EXPECT_EQ(sp.Note, "");
  EXPECT_EQ(proxyFromSystem({}, sp).Description, "environment (HTTPS_PROXY / NO_PROXY), none set");
}

TEST(ProxyTest, EnvironmentFirstThenTheSystemUnlessBypassed) {
  SystemProxy sys{.Address = "http://sys.lan:3128", .Note = "", .Overrides = "<local>;*.corp"};
  EnvProxyConfig env{.HTTPSProxy = "http://env.lan:1", .HTTPProxy = "", .NoProxy = ""};
  ProxyChoice c = proxyFromSystem([&](std::string_view url) { return envProxyFor(env, url); }, sys);
  EXPECT_EQ(*c.Func("https://tarnel.example/api"), "http://env.lan:1");
  EXPECT_EQ(*c.Func("http://tarnel.example/api"), "http://sys.lan:3128");
  EXPECT_EQ(*c.Func("http://intranet:8080/"), "");
  EXPECT_EQ(*c.Func("http://FILES.CORP/"), "");
  env.HTTPSProxy = "::bad::";
  EXPECT_FALSE(c.Func("https://tarnel.example/api"));
}

TEST(ProxyTest, ProxyForTheSetting) {
  Result<ProxyChoice> none = ProxyFor(" - ");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Description, "none (proxy: \"-\" in config.json)");
  EXPECT_EQ(*none->Func("https://tarnel.example/"), "");

  Result<ProxyChoice> fixed = ProxyFor("  admin:s3cret@proxy.lan:3128 ");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->Description, "http://admin:xxxxx@proxy.lan:3128 (config.json)");
  EXPECT_EQ(*fixed->Func("http://127.0.0.1:9/"), "http://admin:s3cret@proxy.lan:3128");

  Result<ProxyChoice> bad = ProxyFor("http://");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "proxy: «http://» is not an address like http://proxy.local:8080");

  // Here there is no registry, and the description says so.
  Result<ProxyChoice> empty = ProxyFor("");
  ASSERT_TRUE(empty);
#ifndef _WIN32
  EXPECT_EQ(empty->Description,
            "environment; the system's could not be used: " + platform::registry::ErrNoRegistry.Text());
#endif

  Client c = New("http://127.0.0.1:9", {WithProxy("http://")});
  EXPECT_EQ(c.ProxyError.Text(), "proxy: «http://» is not an address like http://proxy.local:8080");
  EXPECT_FALSE(c.Proxy);
}

// The requests to the stand-in go through a real proxy when config.json names
// one, and not when it says "-".
TEST(ProxyPeerTest, RequestsGoThroughTinyproxyWhenTheSettingNamesIt) {
  auto tp = testing::Tinyproxy::Start();
  if (!tp) PEER_UNAVAILABLE(tp.error().Text());
  stub::Tarnel tarnel;
  std::string path = "/api/local/v1/config";

  Client via = New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token()), WithProxy((*tp)->URL())});
  EXPECT_EQ(via.ProxyDescription, (*tp)->URL() + " (config.json)");
  // The HTTP library's own reading of NO_PROXY does not undo the choice.
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  Result<ConfigPull> pulled = FetchConfig(Background(), via, "");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(pulled) << pulled.error().Text() << "\n" << (*tp)->Log();
  EXPECT_NE((*tp)->Log().find("GET " + tarnel.URL() + path), std::string::npos) << (*tp)->Log();

  std::string before = (*tp)->Log();
  size_t seen = tarnel.Http().Count("GET", "config");
  Client direct = New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token()), WithProxy("-")});
  pulled = FetchConfig(Background(), direct, "");
  ASSERT_TRUE(pulled) << pulled.error().Text();
  EXPECT_EQ(tarnel.Http().Count("GET", "config"), seen + 1);
  EXPECT_EQ((*tp)->Log().find("GET " + tarnel.URL() + path, before.size()), std::string::npos)
      << (*tp)->Log();
}

}  // namespace
}  // namespace tarnel::api
