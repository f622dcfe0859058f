// Outbound-address guard for HTTP calls to addresses that users configure (alert webhooks and
// their test sends): only http and https, and no loopback, private, link-local, metadata,
// reserved or unspecified target; the operator may open the private ranges (RFC 1918, loopback,
// unique-local) for targets on their own network, never the others.
//
// All functions are thread-safe. The private-targets flag is one process-wide atomic boolean,
// stored once at start-up and only read afterwards.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace dovretan::netsec {

// Stores allow_private in the process-wide flag. While it is true the private ranges
// (OpenedByFlag below) are allowed; the other refused addresses stay refused. False before the
// first call.
void Configure(bool allow_private);

// The current value of the process-wide flag.
bool PrivateTargetsAllowed();

// Whether ip is refused.
//
// Refused unless private targets are allowed: loopback (127.0.0.0/8, ::1), RFC 1918 private
// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16) and unique-local (fc00::/7).
// Always refused: unspecified and "this network" (0.0.0.0/8, ::), link-local unicast
// (169.254.0.0/16, fe80::/10), link-local multicast (224.0.0.0/24, every IPv6 multicast of
// link-local scope), IETF protocol assignments (192.0.0.0/24), benchmarking (198.18.0.0/15),
// reserved (240.0.0.0/4 with 255.255.255.255), site-local (fec0::/10) and the cloud metadata
// addresses 169.254.169.254, 100.100.100.200 and fd00:ec2::254.
// An IPv4 address inside an IPv6 one is judged as that IPv4 address: mapped (::ffff:a.b.c.d),
// compatible (::a.b.c.d), NAT64 (64:ff9b::/96) and 6to4 (2002:aabb:ccdd::/48).
// Every other address is allowed (for example 100.64.0.0/10 and other multicast).
bool BlockedIP(const boost::asio::ip::address& ip);

// The longest a name look-up of the guard may take.
inline constexpr std::chrono::seconds kLookupTimeout{5};

// All addresses of host, in the resolver's order, within limit (at most kLookupTimeout).
// Look-ups run on the guard's small resolver pool, so a resolver that never answers holds no
// caller longer than the limit. Throws InvalidArgument "lookup <host>: <reason>" when the name
// does not resolve, the limit passes ("i/o timeout") or too many look-ups wait already
// ("resolver busy").
std::vector<boost::asio::ip::address> LookupHost(const std::string& host,
                                                 std::chrono::milliseconds limit = kLookupTimeout);

// The usual text form of ip: dotted IPv4 (also for ::ffff:a.b.c.d), compressed lower-case IPv6.
std::string IPText(const boost::asio::ip::address& ip);

// Returns when url may be called; throws InvalidArgument saying why not:
//   "invalid URL: malformed URL (...)"                        unparseable
//   "URL scheme must be http or https, got \"ftp\""           scheme (lower-cased) not http(s)
//   "URL has no host"                                         empty host
//   "URL targets a private/loopback address (10.0.0.5); not allowed"    blocked IP literal
//   "cannot resolve host \"name\": lookup name: ..."          resolution failed (LookupHost)
//   "host \"name\" resolves to a private/loopback address (127.0.0.1); not allowed"
// An IP literal is judged without a look-up. A name is resolved to all its addresses even while
// private targets are allowed, so an unresolvable name is always refused; the first blocked
// address is reported. Blocks for the look-up, at most kLookupTimeout. Texts never hold the
// URL's path, query or user information (webhook URLs carry secrets there).
void ValidateOutboundURL(std::string_view url);

// The URL as errors and logs may name it: "scheme://host[:port]", without user information,
// path, query or fragment; "" when url does not parse.
std::string RedactedURL(std::string_view url);

}  // namespace dovretan::netsec
