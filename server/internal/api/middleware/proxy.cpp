/*
 * Decides whether a request's socket peer lies in a configured network and, from that, which
 * client address the rest of the chain sees. ParseCIDRs turns the configured text into networks
 * once, when a middleware is built, and Contains is the test both middlewares use. TrustedProxies
 * must run before RealIP, because it strips the headers of other peers and leaves its verdict in
 * req.ctx, where RealIP reads it through FromTrustedProxy. RealIP then writes req.remote_addr,
 * which ClientIP reads.
 */
#include "server/internal/api/middleware/proxy.h"

#include "common/ascii.h"

namespace dovretan::api::middleware {

namespace ip = boost::asio::ip;

namespace {

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::optional<ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// The host part of "host:port", "[v6]:port", a bare IPv4 or IPv6 address.
std::string_view HostPart(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    const size_t close = peer.find(']');
    // Without a closing bracket the text is returned whole, so ParseAddress rejects it and
    // RemoteIsTrusted answers false.
    if (close == std::string_view::npos) return peer;
    return peer.substr(1, close - 1);
  }
  const size_t colon = peer.find(':');
  if (colon != std::string_view::npos && peer.find(':', colon + 1) == std::string_view::npos) {
    return peer.substr(0, colon);  // IPv4 with port
  }
  return peer;  // no port, or a bare IPv6 address
}

constexpr std::string_view kForwardingHeaders[] = {
    "X-Forwarded-Proto", "X-Forwarded-Host", "X-Forwarded-For", "X-Real-IP", "True-Client-IP"};

}  // namespace

std::vector<Network> ParseCIDRs(const std::vector<std::string>& entries) {
  std::vector<Network> out;
  for (const auto& raw : entries) {
    std::string entry(Trim(raw));
    if (entry.empty()) continue;
    if (entry.find('/') == std::string::npos) {
      auto a = ParseAddress(entry);
      if (!a) continue;
      entry += a->is_v4() ? "/32" : "/128";
    }
    boost::system::error_code ec;
    if (entry.find(':') == std::string::npos) {
      // canonical() clears the host bits, so an entry written as a host address with /8 is stored
      // as the network itself.
      auto n = ip::make_network_v4(entry, ec);
      if (!ec) out.emplace_back(n.canonical());
    } else {
      auto n = ip::make_network_v6(entry, ec);
      if (!ec) out.emplace_back(n.canonical());
    }
  }
  return out;
}

ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool Contains(const std::vector<Network>& networks, const ip::address& raw) {
  // Unmapping first sends an IPv4-mapped peer to the IPv4 networks; the IPv6 ones then see only
  // genuine IPv6 addresses.
  const ip::address address = Unmapped(raw);
  for (const auto& n : networks) {
    if (const auto* v4 = std::get_if<ip::network_v4>(&n)) {
      if (!address.is_v4()) continue;
      const uint32_t mask = v4->netmask().to_uint();
      if ((address.to_v4().to_uint() & mask) == (v4->network().to_uint() & mask)) return true;
    } else if (const auto* v6 = std::get_if<ip::network_v6>(&n)) {
      if (!address.is_v6()) continue;
      const auto a = address.to_v6().to_bytes();
      const auto b = v6->network().to_bytes();
      unsigned bits = v6->prefix_length();
      bool match = true;
      // Compares whole bytes first and then the leftover bits: a /20 prefix takes 8, 8 and 4 bits,
      // the last with mask 0xF0. A /0 prefix never enters the loop, so match stays true for each
      // IPv6 address.
      for (size_t i = 0; i < a.size() && bits > 0 && match; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const uint8_t m = static_cast<uint8_t>(0xFF << (8 - take));
        match = (a[i] & m) == (b[i] & m);
        bits -= take;
      }
      if (match) return true;
    }
  }
  return false;
}

bool RemoteIsTrusted(std::string_view peer, const std::vector<Network>& networks) {
  auto a = ParseAddress(HostPart(peer));
  if (!a) return false;
  return Contains(networks, *a);
}

Middleware TrustedProxies(const std::vector<std::string>& entries) {
  auto networks = ParseCIDRs(entries);
  return [networks](Handler next) -> Handler {
    return [networks, next = std::move(next)](Request& req, Response& res) {
      const bool trusted = !networks.empty() && Contains(networks, req.peer.address());
      if (!trusted) {
        for (auto name : kForwardingHeaders) {
          req.msg.erase(boost::beast::string_view(name.data(), name.size()));
        }
      }
      // Set on either outcome and before next, so later steps can read the verdict instead of
      // testing the peer again.
      req.ctx = req.ctx.WithValue(kTrustedProxyKey, trusted);
      next(req, res);
    };
  };
}

// A missing key reads as false, so a chain without TrustedProxies treats each peer as untrusted.
bool FromTrustedProxy(const Request& req) {
  const bool* v = req.ctx.Value<bool>(kTrustedProxyKey);
  return v != nullptr && *v;
}

Middleware RealIP(const std::vector<std::string>& entries) {
  auto networks = ParseCIDRs(entries);
  return [networks](Handler next) -> Handler {
    return [networks, next = std::move(next)](Request& req, Response& res) {
      if (FromTrustedProxy(req)) {
        std::optional<ip::address> client;
        // The rightmost entry that is not one of our proxies is the client as our nearest
        // trusted proxy saw it; entries further left were written by the client itself.
        std::string_view xff = req.Header("X-Forwarded-For");
        if (!xff.empty()) {
          // end marks where the entry being read stops, and the walk goes from right to left. For
          // "client, proxyA, proxyB" with both proxies trusted, proxyB and proxyA are passed over
          // and client is taken.
          size_t end = xff.size();
          while (true) {
            const size_t comma = xff.rfind(',', end == 0 ? 0 : end - 1);
            const size_t start = comma == std::string_view::npos ? 0 : comma + 1;
            auto a = ParseAddress(Trim(xff.substr(start, end - start)));
            // An unreadable entry ends the walk without a client, so remote_addr keeps its earlier
            // value; X-Real-IP is not tried in its place.
            if (!a) break;
            if (!Contains(networks, *a)) {
              client = Unmapped(*a);
              break;
            }
            if (comma == std::string_view::npos) {
              client = Unmapped(*a);  // every hop is ours: the leftmost is the client
              break;
            }
            end = comma;
          }
        } else {
          // The first header that holds a valid address wins; an unparsable X-Real-IP falls
          // through to True-Client-IP.
          for (std::string_view name : {"X-Real-IP", "True-Client-IP"}) {
            if (auto a = ParseAddress(Trim(req.Header(name)))) {
              client = Unmapped(*a);
              break;
            }
          }
        }
        // IPv6 text is put in brackets, the form HostPart unwraps again for ClientIP.
        if (client)
          req.remote_addr = client->is_v6() ? "[" + client->to_string() + "]" : client->to_string();
      }
      next(req, res);
    };
  };
}

std::string ClientIP(const Request& req) { return std::string(HostPart(req.remote_addr)); }

}  // namespace dovretan::api::middleware
