#include "server/internal/netsec/netsec.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/gofmt.h"

namespace dovretan::netsec {
namespace {

namespace ip = boost::asio::ip;

std::atomic<bool> g_allow_private{false};

bool BlockedV4(const ip::address_v4& a) {
  const ip::address_v4::bytes_type b = a.to_bytes();
  return b[0] == 127                                 // loopback
         || b[0] == 10                               // private
         || (b[0] == 172 && (b[1] & 0xf0) == 16)     // private 172.16.0.0/12
         || (b[0] == 192 && b[1] == 168)             // private
         || (b[0] == 169 && b[1] == 254)             // link-local unicast
         || (b[0] == 224 && b[1] == 0 && b[2] == 0)  // link-local multicast
         || a.to_uint() == 0;                        // unspecified
}

bool BlockedV6(const ip::address_v6& a) {
  const ip::address_v6::bytes_type b = a.to_bytes();
  return a.is_loopback()                             // ::1
         || (b[0] & 0xfe) == 0xfc                    // private fc00::/7
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local unicast fe80::/10
         || (b[0] == 0xff && (b[1] & 0x0f) == 0x02)  // multicast of link-local scope
         || a.is_unspecified();                      // ::
}

// An IPv4 address written in IPv6 form counts as the IPv4 address.
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// All addresses of host, in the resolver's order. Throws with the resolver's reason.
std::vector<ip::address> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) {
    std::string reason;
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
      reason = "no such host";
    } else if (rc == EAI_SYSTEM) {
      reason = std::strerror(errno);
    } else {
      reason = ::gai_strerror(rc);
    }
    throw Error::InvalidArgument("lookup " + host + ": " + reason);
  }
  std::vector<ip::address> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out.emplace_back(ip::address_v6(b));
    }
  }
  if (out.empty()) throw Error::InvalidArgument("lookup " + host + ": no such host");
  return out;
}

bool HasControlOrSpace(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void Configure(bool allow_private) { g_allow_private.store(allow_private); }

bool PrivateTargetsAllowed() { return g_allow_private.load(); }

bool BlockedIP(const ip::address& addr) {
  if (PrivateTargetsAllowed()) return false;
  const ip::address a = Unmapped(addr);
  return a.is_v4() ? BlockedV4(a.to_v4()) : BlockedV6(a.to_v6());
}

std::string IPText(const ip::address& addr) {
  const ip::address a = Unmapped(addr);
  // Without the scope id: these texts name the address, not the interface.
  if (a.is_v6()) return ip::address_v6(a.to_v6().to_bytes()).to_string();
  return a.to_string();
}

void ValidateOutboundURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    throw Error::InvalidArgument("invalid URL: parse " + GoQuote(url) + ": malformed URL (" +
                                 parsed.error().message() + ")");
  }
  const boost::urls::url_view& u = *parsed;

  std::string scheme(u.scheme());
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "http" && scheme != "https") {
    throw Error::InvalidArgument("URL scheme must be http or https, got " + GoQuote(scheme));
  }

  // The host without port and brackets, percent-decoded.
  const std::string host = u.has_authority() ? u.host_address() : std::string();
  if (host.empty()) throw Error::InvalidArgument("URL has no host");
  if (HasControlOrSpace(host)) {
    throw Error::InvalidArgument("invalid URL: parse " + GoQuote(url) +
                                 ": invalid character in host name");
  }

  if (u.host_type() == boost::urls::host_type::ipv4 ||
      u.host_type() == boost::urls::host_type::ipv6) {
    const ip::address literal = u.host_type() == boost::urls::host_type::ipv4
                                    ? ip::address(ip::address_v4(u.host_ipv4_address().to_bytes()))
                                    : ip::address(ip::address_v6(u.host_ipv6_address().to_bytes()));
    if (BlockedIP(literal)) {
      throw Error::InvalidArgument("URL targets a private/loopback address (" + IPText(literal) +
                                   "); not allowed");
    }
    return;
  }

  std::vector<ip::address> addresses;
  try {
    addresses = Resolve(host);
  } catch (const Error& e) {
    throw Error::InvalidArgument("cannot resolve host " + GoQuote(host) + ": " + e.what());
  }
  for (const ip::address& a : addresses) {
    if (BlockedIP(a)) {
      throw Error::InvalidArgument("host " + GoQuote(host) +
                                   " resolves to a private/loopback address (" + IPText(a) +
                                   "); not allowed");
    }
  }
}

}  // namespace dovretan::netsec
