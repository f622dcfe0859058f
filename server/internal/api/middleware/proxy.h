// The trusted-proxy filter and the real client address of a request.
//
// TrustedProxies lets the forwarding headers ("X-Forwarded-Proto", "X-Forwarded-Host",
// "X-Forwarded-For", "X-Real-IP", "True-Client-IP") through only when the socket peer is inside
// one of the configured networks; from any other peer it deletes them, so a client cannot claim
// another address or scheme. The decision is stored in the request context ("trustedProxy").
// RealIP then sets Request::remote_addr: for a trusted peer, the rightmost "X-Forwarded-For"
// entry that is not itself a trusted proxy (or, without that header, "X-Real-IP" /
// "True-Client-IP"); for every other peer the socket's own address. Audit records, throttles
// and logs read ClientIP.
//
// IPv4-mapped IPv6 peers (how a dual-stack listener sees IPv4 clients) are unmapped before the
// network test, so "127.0.0.1" trusts a local client of a dual-stack listener.
//
// Stateless after construction; thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/internal/api/http.h"

namespace dovretan::api::middleware {

// Context key of the trusted-proxy decision (a bool).
inline constexpr char kTrustedProxyKey[] = "trustedProxy";

// One network of http.trustedProxies.
using Network = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

// Parses the list: entries are trimmed, empty ones skipped, a bare address becomes a one-host
// network (/32 or /128); an entry that is neither address nor network is dropped silently.
std::vector<Network> ParseCIDRs(const std::vector<std::string>& entries);

// The address with an IPv4-mapped IPv6 address turned into its IPv4 form.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// True when address lies in one of networks.
bool Contains(const std::vector<Network>& networks, const boost::asio::ip::address& address);

// True when the peer address text ("host:port", "[v6]:port" or a bare host) is an IP address
// inside one of networks. A peer that is not an IP address is never trusted.
bool RemoteIsTrusted(std::string_view peer, const std::vector<Network>& networks);

// The filter step (global chain).
Middleware TrustedProxies(const std::vector<std::string>& entries);

// The real-client-address step (global chain); runs after TrustedProxies.
Middleware RealIP(const std::vector<std::string>& entries);

// True when TrustedProxies marked the request's peer as a trusted proxy.
bool FromTrustedProxy(const Request& req);

// The client's IP address as text (no port): the host part of Request::remote_addr.
std::string ClientIP(const Request& req);

}  // namespace dovretan::api::middleware
