// Masking of notification-channel secrets in answers, and the way an update that sends the masks
// back keeps the stored values.
#include "server/internal/api/handlers/notification_channels.h"

#include <gtest/gtest.h>

namespace dovretan::api::handlers {
namespace {

constexpr char kMask[] = "••••••••";

models::Map Stored() {
  return {{"url", "https://hooks.example.com:8443/services/T0/B0/s3cr3t?x=1"},
          {"method", "PUT"},
          {"headers", {{"Authorization", "Bearer abc"}, {"X-Empty", ""}, {"X-Num", 3}}},
          {"smtp", {{"host", "mx.example.com"}, {"password", "pw"}, {"users", {{{"token", "t"}}}}}},
          {"api_key", "k"},
          {"note", "plain"}};
}

TEST(ChannelMaskTest, MasksURLHeadersAndSecretNames) {
  models::Map masked = MaskedChannelConfig(Stored());
  EXPECT_EQ(masked["url"], std::string("https://hooks.example.com:8443/") + kMask);
  EXPECT_EQ(masked["method"], "PUT");
  EXPECT_EQ(masked["headers"]["Authorization"], kMask);
  EXPECT_EQ(masked["headers"]["X-Empty"], "");  // nothing set, nothing hidden
  EXPECT_EQ(masked["headers"]["X-Num"], 3);
  EXPECT_EQ(masked["smtp"]["host"], "mx.example.com");
  EXPECT_EQ(masked["smtp"]["password"], kMask);
  EXPECT_EQ(masked["smtp"]["users"][0]["token"], kMask);
  EXPECT_EQ(masked["api_key"], kMask);
  EXPECT_EQ(masked["note"], "plain");
  EXPECT_EQ(masked.dump().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(MaskedChannelConfig({{"url", "not a url"}})["url"], kMask);
  EXPECT_EQ(MaskedChannelConfig({{"url", "http://user:pw@[::1]/x"}})["url"],
            std::string("http://[::1]/") + kMask);
}

TEST(ChannelMaskTest, MasksSentBackKeepStoredValues) {
  // The answer sent back as it was shown: every secret comes back.
  EXPECT_EQ(RestoreMaskedChannelConfig(MaskedChannelConfig(Stored()), Stored()), Stored());

  // New values replace, masks of values that were never stored stay as sent.
  models::Map changed = MaskedChannelConfig(Stored());
  changed["url"] = "https://other.example.com/new";
  changed["headers"]["Authorization"] = "Bearer new";
  changed["headers"]["X-New"] = kMask;
  changed["smtp"]["password"] = "pw2";
  models::Map restored = RestoreMaskedChannelConfig(changed, Stored());
  EXPECT_EQ(restored["url"], "https://other.example.com/new");
  EXPECT_EQ(restored["headers"]["Authorization"], "Bearer new");
  EXPECT_EQ(restored["headers"]["X-New"], kMask);
  EXPECT_EQ(restored["smtp"]["password"], "pw2");
  EXPECT_EQ(restored["smtp"]["users"][0]["token"], "t");
  EXPECT_EQ(restored["api_key"], "k");

  // The mask of another host's URL is not this URL's mask.
  models::Map moved = {{"url", std::string("https://evil.example.com:8443/") + kMask}};
  EXPECT_EQ(RestoreMaskedChannelConfig(moved, Stored())["url"], moved["url"]);
}

}  // namespace
}  // namespace dovretan::api::handlers
