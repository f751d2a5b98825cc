#include "lib/kube/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace plova::kube {
namespace {

using ::testing::HasSubstr;

TEST(ProxyTest, NoProxyMatching) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"*", "api.example.test", true},
      {"example.test", "example.test", true},
      {"example.test", "api.example.test", true},
      {".example.test", "api.EXAMPLE.test.", true},
      {"example.test", "badexample.test", false},
      {"api.example.test", "example.test", false},
      {"foo, bar  example.test", "x.example.test", true},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.10", false},
      {"192.0.2.0/24", "192.0.2.77", true},
      {"192.0.2.0/25", "192.0.2.200", false},
      {"198.18.0.0/15", "198.19.255.1", true},
      {"2001:db8::/32", "[2001:db8::1]", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"192.0.2.0/24", "api.example.test", false},
      {"", "example.test", false},
      {"*.example.test", "api.example.test", false},  // not a pattern language
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.match) << c.list << " / " << c.host;
  }
}

TEST(ProxyTest, WhichProxyCarriesTheConnection) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string proxy_url;  // the kubeconfig's
    std::string want;       // display of the proxy, "" for direct, or "error: ..."
  };
  const Case cases[] = {
      {"none", {}, "https", "", ""},
      {"https_proxy", {{"https_proxy", "http://192.0.2.1:3128"}}, "https", "",
       "http://192.0.2.1:3128"},
      {"HTTPS_PROXY without scheme or port", {{"HTTPS_PROXY", "proxy.example.test"}}, "https", "",
       "http://proxy.example.test:1080"},
      {"lower case first",
       {{"https_proxy", "http://192.0.2.1:1"}, {"HTTPS_PROXY", "http://192.0.2.2:2"}}, "https", "",
       "http://192.0.2.1:1"},
      {"all_proxy as the fallback", {{"ALL_PROXY", "http://[2001:db8::1]:8080/"}}, "https", "",
       "http://[2001:db8::1]:8080"},
      {"http servers read only http_proxy",
       {{"HTTP_PROXY", "http://192.0.2.1:1"}, {"https_proxy", "http://192.0.2.2:2"}}, "http", "",
       ""},
      {"http_proxy", {{"http_proxy", "http://192.0.2.1:1"}}, "http", "", "http://192.0.2.1:1"},
      {"no_proxy exempts",
       {{"https_proxy", "http://192.0.2.1:3128"}, {"NO_PROXY", "localhost,192.0.2.0/24"}},
       "https", "", ""},
      {"kubeconfig's proxy-url wins over no_proxy",
       {{"no_proxy", "*"}}, "https", "http://192.0.2.9:80", "http://192.0.2.9:80"},
      {"socks refused", {{"https_proxy", "socks5://192.0.2.1:1080"}}, "https", "",
       "error: only http:// proxies are supported, not socks5://"},
      {"TLS to the proxy refused", {}, "https", "https://192.0.2.1:443",
       "error: only http:// proxies are supported, not https://"},
      {"bad port", {{"https_proxy", "http://192.0.2.1:x"}}, "https", "", "error: bad port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto getenv = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto proxy = proxyFor(c.scheme, "192.0.2.50", c.proxy_url, getenv);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(proxy);
      EXPECT_THAT(proxy.error().message(), HasSubstr(c.want.substr(7)));
      continue;
    }
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_EQ(*proxy ? (*proxy)->display : "", c.want);
  }
}

TEST(ProxyTest, CredentialsBecomeBasicAuthorization) {
  auto proxy = parseProxyUrl("http://us%40er:p%3Ass@192.0.2.1:3128");
  ASSERT_TRUE(proxy) << proxy.error().message();
  EXPECT_EQ(proxy->authorization, "Basic dXNAZXI6cDpzcw==");  // us@er:p:ss
  EXPECT_EQ(proxy->display, "http://192.0.2.1:3128");
  EXPECT_FALSE(parseProxyUrl("http://user:%zz@192.0.2.1:1"));
}

}  // namespace
}  // namespace plova::kube
