/*
 * Checks the codec helpers against inputs built by hand: frames with good and bad headers, gzip
 * bodies that are whole, oversized, cut short or not gzip at all, and protobuf descriptions and
 * configuration maps filled entry by entry. Failures are compared by error code through
 * testing::CodeOf, not by message text. No test depends on state left by another.
 */
#include "server/internal/opamp/codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/error.h"
#include "common/hash.h"
#include "common/testing.h"

namespace dovretan::opamp {
namespace {

// Compresses data into one gzip stream with a single deflate call. That needs an output buffer
// large enough for the whole result up front, hence deflateBound; afterwards total_out gives the
// real length and the unused tail is cut off.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Codec, ConfigHashOfOneFileIsShaOfNameZeroBodyZero) {
  const auto hash = ComputeConfigHash({{"a", "1"}});
  // The expected input is the four bytes a, 0, 1, 0. The literal is split because a zero escape
  // directly followed by the digit 1 would be read as one octal escape, and the explicit length
  // keeps the embedded zeros.
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(hash.data()), 32)),
            Sha256Hex(std::string("a\0"
                                  "1\0",
                                  4)));
  // Names in byte order, whatever the insertion order.
  std::map<std::string, std::string> one{{"b", "2"}, {"a", "1"}};
  // The hash array is a temporary that lives until the end of the full expression, so its data()
  // pointer stays valid while HexEncode reads it. The expected input is eight bytes: a, 0, 1, 0,
  // b, 0, 2, 0.
  EXPECT_EQ(
      HexEncode(std::string_view(reinterpret_cast<const char*>(ComputeConfigHash(one).data()), 32)),
      Sha256Hex(std::string("a\0"
                            "1\0b\0"
                            "2\0",
                            8)));
  EXPECT_EQ(HashEffectiveConfig(pb::AgentConfigMap()), "");
}

TEST(Codec, WebSocketFraming) {
  pb::ServerToAgent out;
  out.set_instance_uid(std::string(16, 'u'));
  const std::string frame = EncodeWSMessage(out);
  ASSERT_EQ(frame[0], '\0');

  pb::AgentToServer in;
  in.set_instance_uid(std::string(16, 'x'));
  in.set_sequence_num(7);
  const std::string good = std::string(1, '\0') + in.SerializeAsString();
  pb::AgentToServer got;
  DecodeWSMessage(good, got);
  EXPECT_EQ(got.sequence_num(), 7u);
  // An empty message is valid.
  DecodeWSMessage(std::string(1, '\0'), got);

  // The rows fail with the same code on different paths: headers 1 and 128 are read in full and
  // refused for not being 0, the empty frame and the lone 0x80 run out of header bytes, and the
  // last row has a valid header before bytes that are no protobuf.
  struct Row {
    const char* what;
    std::string frame;
  } bad[] = {
      {"header 1", std::string(1, '\x01') + in.SerializeAsString()},
      {"two-byte header 128", std::string("\x80\x01", 2)},
      {"empty frame", ""},
      {"unterminated header", std::string("\x80", 1)},
      {"garbage body", std::string(1, '\0') + "\xff\xff\xff"},
  };
  for (const auto& row : bad) {
    EXPECT_EQ(testing::CodeOf([&] { DecodeWSMessage(row.frame, got); }), Code::kInvalidArgument)
        << row.what;
  }
}

TEST(Codec, GzipBoundedInflate) {
  const std::string body(1 << 20, 'z');
  EXPECT_EQ(InflateGzip(Gzip(body), 2 << 20).value(), body);
  // A bomb: 64 MiB of zeros compress to a few dozen KiB; inflation stops at the limit.
  const std::string bomb = Gzip(std::string(64u << 20, '\0'));
  EXPECT_LT(bomb.size(), 200u << 10);
  // Inflation goes 64 KiB a round, so 256 rounds fill the 16 MiB limit exactly and the next one
  // passes it.
  EXPECT_FALSE(InflateGzip(bomb, 16u << 20).has_value());
  EXPECT_EQ(testing::CodeOf([&] { (void)InflateGzip("not gzip", 100); }), Code::kInvalidArgument);
  const std::string gz = Gzip("hello");
  // A gzip stream ends with a 4-byte CRC and a 4-byte length, so dropping 6 bytes keeps all of
  // "hello" and cuts into the CRC. The body must be refused although its data came out complete.
  EXPECT_EQ(testing::CodeOf([&] { (void)InflateGzip(gz.substr(0, gz.size() - 6), 100); }),
            Code::kInvalidArgument);
}

TEST(Codec, AgentInfoAndRendering) {
  pb::AgentDescription d;
  auto add = [](auto* list, const std::string& k, const std::string& v) {
    auto* kv = list->Add();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  };
  add(d.mutable_identifying_attributes(), "service.name", "opentelemetry-collector-contrib");
  add(d.mutable_identifying_attributes(), "service.version", "0.99");
  add(d.mutable_non_identifying_attributes(), "os.type", "linux");
  add(d.mutable_non_identifying_attributes(), "host.arch", "amd64");
  add(d.mutable_non_identifying_attributes(), "host.name", "h1");
  add(d.mutable_non_identifying_attributes(), "host.name", "h2");  // last wins
  // This second os.type replaces "linux" with an empty value, which is why Platform below is
  // "amd64" and not "linux-amd64".
  auto* num = d.add_non_identifying_attributes();
  num->set_key("os.type");
  num->mutable_value()->set_int_value(3);  // not a string: empty
  AgentInfo info = ExtractAgentInfo(d);
  EXPECT_EQ(info.CollectorType, "otelcol-contrib");
  EXPECT_EQ(info.Version, "0.99");
  EXPECT_EQ(info.Hostname, "h2");
  EXPECT_EQ(info.Platform, "amd64");

  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"otelcol", "otelcol"},
                                                        {"opentelemetry-collector", "otelcol"},
                                                        {"grafana-alloy", "alloy"},
                                                        {"alloy", "alloy"},
                                                        {"mine", "mine"},
                                                        {"", ""}}) {
    EXPECT_EQ(NormalizeCollectorType(in), want) << in;
  }

  pb::AgentConfigMap m;
  EXPECT_EQ(RenderEffectiveConfig(m).text, "");
  (*m.mutable_config_map())[""].set_body("solo");
  auto r = RenderEffectiveConfig(m);
  EXPECT_EQ(r.text, "solo");
  // A lone unnamed file is carried by text alone. Once b.yaml joins it, files holds both and text
  // still comes from the unnamed one, although there is now a named file.
  EXPECT_FALSE(r.files.has_value());
  (*m.mutable_config_map())["b.yaml"].set_body("b");
  r = RenderEffectiveConfig(m);
  EXPECT_EQ(r.text, "solo");
  EXPECT_EQ(r.files->size(), 2u);
}

TEST(Codec, BearerToken) {
  // The rows probe the length and prefix tests: "Bearer" has exactly 6 characters, "bearer abc"
  // differs in case, and "Bearer" followed by several spaces passes the prefix but trims to
  // nothing.
  struct Row {
    const char* header;
    const char* token;
  } rows[] = {{"Bearer abc", "abc"},
              {"Bearer   abc  ", "abc"},
              {"bearer abc", ""},
              {"Bearer    ", ""},
              {"Bearer", ""},
              {"Basic abc", ""},
              {"", ""}};
  for (const auto& row : rows) EXPECT_EQ(BearerToken(row.header), row.token) << row.header;
}

}  // namespace
}  // namespace dovretan::opamp
