// Outbound-address guard for HTTP calls to addresses that users configure (alert webhooks and
// their test sends): only http and https, and no loopback, private, link-local or unspecified
// target unless the operator allowed private targets.
//
// All functions are thread-safe. The private-targets flag is one process-wide atomic boolean,
// stored once at start-up and only read afterwards.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

namespace dovretan::netsec {

// Stores allow_private in the process-wide flag. While it is true no address is blocked; while
// false (the state before the first call) loopback, private, link-local and unspecified
// addresses are.
void Configure(bool allow_private);

// The current value of the process-wide flag.
bool PrivateTargetsAllowed();

// Whether ip is refused: never while private targets are allowed; otherwise when it is
// loopback (127.0.0.0/8, ::1), private (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7),
// link-local unicast (169.254.0.0/16, fe80::/10), link-local multicast (224.0.0.0/24, ff02::/16
// and every IPv6 multicast of link-local scope) or unspecified (0.0.0.0, ::). An IPv4 address in
// IPv6 form (::ffff:a.b.c.d) is judged as the IPv4 address.
bool BlockedIP(const boost::asio::ip::address& ip);

// The usual text form of ip: dotted IPv4 (also for ::ffff:a.b.c.d), compressed lower-case IPv6.
std::string IPText(const boost::asio::ip::address& ip);

// Returns when url may be called; throws InvalidArgument saying why not:
//   "invalid URL: ..."                                        unparseable
//   "URL scheme must be http or https, got \"ftp\""           scheme (lower-cased) not http(s)
//   "URL has no host"                                         empty host
//   "URL targets a private/loopback address (10.0.0.5); not allowed"    blocked IP literal
//   "cannot resolve host \"name\": lookup name: ..."          resolution failed
//   "host \"name\" resolves to a private/loopback address (127.0.0.1); not allowed"
// An IP literal is judged without a look-up. A name is resolved to all its addresses even while
// private targets are allowed, so an unresolvable name is always refused; the first blocked
// address is reported. Blocks for the resolver's time.
void ValidateOutboundURL(std::string_view url);

}  // namespace dovretan::netsec
