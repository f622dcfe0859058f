/*
 * Runs the quoting, template, validation and rendering functions on good and hostile texts.
 * ShellQuote is judged by a real shell through ShellEcho, and the validators get tables of
 * accepted and refused values. The rest are compared with exact texts, or searched for exact
 * fragments in the case of the YAML.
 */
#include "server/internal/api/handlers/installers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace dovretan::api::handlers {
namespace {

// What /bin/sh makes of a word.
std::string ShellEcho(const std::string& word) {
  // The word is printf's argument, not its format, so a "%s" or "\n" inside it comes back
  // untouched, and no newline is added that would upset the comparison.
  const std::string cmd = "printf '%s' " + word;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

TEST(Installers, ShellQuoteKeepsEveryTextAsOneInertWord) {
  for (std::string text : {"", "plain", "it's", "'", "''\\'", "$(touch /tmp/x)", "`id`; rm -rf /",
                           "a\nb", "%s %% \\n", "\"$HOME\""}) {
    EXPECT_EQ(ShellEcho(ShellQuote(text)), text) << text;
  }
}

TEST(Installers, RenderPrintf) {
  // The second value is itself "%s": it must come out as given, not be taken for another place to
  // fill.
  EXPECT_EQ(RenderPrintf("a=%s b=%s 100%%", {"1", "%s"}), "a=1 b=%s 100%");
  EXPECT_THROW(RenderPrintf("%s %s", {"1"}), std::logic_error);
  EXPECT_THROW(RenderPrintf("%s", {"1", "2"}), std::logic_error);
  // Here "%" is followed by a space, so it is neither a place nor an escaped percent sign and
  // counts as a template fault.
  EXPECT_THROW(RenderPrintf("50% off", {}), std::logic_error);
}

TEST(Installers, HostPort) {
  for (const char* ok : {"example.com", "example.com:8443", "127.0.0.1:8080", "[::1]:8080",
                         "[2001:db8::1]", "my_host", "a-b.c-d.example"}) {
    EXPECT_TRUE(ValidHostPort(ok)) << ok;
  }
  // Ports 0 and 65536 lie just outside the range on either side.
  for (const char* bad :
       {"", "example.com:", "example.com:0", "example.com:65536", "example.com:80:80", "a..b", ".a",
        "a b", "a;touch x", "a'b", "$(id)", "a/b", "[::1", "[]", "[::1]x", "user@host", "h:8o"}) {
    EXPECT_FALSE(ValidHostPort(bad)) << bad;
  }
}

TEST(Installers, Values) {
  EXPECT_TRUE(ValidEnrollmentToken(std::string(64, 'a')));
  EXPECT_FALSE(ValidEnrollmentToken(std::string(64, 'A')));
  EXPECT_FALSE(ValidEnrollmentToken(std::string(63, 'a')));
  EXPECT_TRUE(ValidReleaseVersion("0.153.0"));
  EXPECT_TRUE(ValidReleaseVersion("1.0.0-rc.1+build"));
  // The last entry has 65 characters, one more than the 64 allowed.
  for (const std::string& bad :
       {std::string(), std::string(".1"), std::string("0.1/../x"), std::string("0.1 x"),
        std::string("0.1\""), std::string(65, '1')}) {
    EXPECT_FALSE(ValidReleaseVersion(bad)) << bad;
  }
  EXPECT_TRUE(ValidEnvironment("prod-eu.1"));
  for (const char* bad : {"", "-prod", "prod-", "pr od", "p\"q"}) {
    EXPECT_FALSE(ValidEnvironment(bad)) << bad;
  }
}

TEST(Installers, OpAMPEndpoints) {
  EXPECT_EQ(OpAMPWebSocketEndpoint("https://h:8443"), "wss://h:8443/v1/opamp");
  EXPECT_EQ(OpAMPWebSocketEndpoint("http://h/"), "ws://h//v1/opamp");  // the "/" stays
  EXPECT_EQ(OpAMPHTTPEndpoint("http://h//"), "http://h/v1/opamp");
}

TEST(Installers, SupervisorConfigQuotesItsValues) {
  const std::string yaml = RenderSupervisorConfig("wss://h/v1/opamp\"x", "t\\", "e\n");
  EXPECT_NE(yaml.find("endpoint: \"wss://h/v1/opamp\\\"x\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("Authorization: \"Bearer t\\\\\""), std::string::npos) << yaml;
  // The newline is byte 0x0a, hence the four characters \x0a in the YAML.
  EXPECT_NE(yaml.find("dovretan.environment: \"e\\x0a\""), std::string::npos) << yaml;
}

}  // namespace
}  // namespace dovretan::api::handlers
