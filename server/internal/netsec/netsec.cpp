#include "server/internal/netsec/netsec.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/error.h"
#include "common/executor.h"
#include "common/gofmt.h"

namespace dovretan::netsec {
namespace {

namespace ip = boost::asio::ip;

std::atomic<bool> g_allow_private{false};

// How an address is judged.
enum class Verdict {
  kAllowed,
  kPrivate,  // refused unless private targets are allowed
  kRefused,  // always refused
};

Verdict JudgeV4(const ip::address_v4& a) {
  const ip::address_v4::bytes_type b = a.to_bytes();
  if (b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
      (b[0] == 192 && b[1] == 168)) {
    return Verdict::kPrivate;  // loopback and RFC 1918
  }
  if (b[0] == 0                                          // unspecified, "this network"
      || (b[0] == 169 && b[1] == 254)                    // link-local unicast (169.254.169.254)
      || (b[0] == 224 && b[1] == 0 && b[2] == 0)         // link-local multicast
      || (b[0] == 192 && b[1] == 0 && b[2] == 0)         // IETF protocol assignments
      || (b[0] == 198 && (b[1] & 0xfe) == 18)            // benchmarking 198.18.0.0/15
      || b[0] >= 240                                     // reserved, broadcast
      || a == ip::make_address_v4("100.100.100.200")) {  // cloud metadata
    return Verdict::kRefused;
  }
  return Verdict::kAllowed;
}

ip::address_v4 V4At(const ip::address_v6::bytes_type& b, size_t at) {
  return ip::address_v4(ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

Verdict JudgeV6(const ip::address_v6& a) {
  const ip::address_v6::bytes_type b = a.to_bytes();
  auto zero = [&b](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  if (a.is_unspecified()) return Verdict::kRefused;
  if (a.is_loopback()) return Verdict::kPrivate;
  // IPv4 inside IPv6: mapped, compatible, NAT64 well-known prefix, 6to4.
  if (a.is_v4_mapped()) return JudgeV4(ip::make_address_v4(ip::v4_mapped, a));
  if (zero(0, 12)) return JudgeV4(V4At(b, 12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) {
    return JudgeV4(V4At(b, 12));
  }
  if (b[0] == 0x20 && b[1] == 0x02) return JudgeV4(V4At(b, 2));
  if (a == ip::make_address_v6("fd00:ec2::254")) return Verdict::kRefused;  // cloud metadata
  if ((b[0] & 0xfe) == 0xfc) return Verdict::kPrivate;                      // unique-local
  if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80)        // link-local unicast fe80::/10
      || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)     // site-local fec0::/10
      || (b[0] == 0xff && (b[1] & 0x0f) == 0x02)) {  // multicast of link-local scope
    return Verdict::kRefused;
  }
  return Verdict::kAllowed;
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

// All addresses of host, in the resolver's order. Throws with the resolver's reason. Blocks as
// long as the system resolver does.
std::vector<ip::address> ResolveBlocking(const std::string& host) {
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

// The outcome of one look-up, shared by the waiting caller and the resolver worker (which may
// finish after the caller gave up).
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;                // guarded by mu
  std::vector<ip::address> result;  // guarded by mu
  std::string error;                // guarded by mu
};

// The resolver pool: the system resolver has no time limit of its own, so look-ups run here and
// callers wait for them at most their limit. Never destroyed: a worker may still sit in a
// look-up when the process ends.
BoundedExecutor& ResolverPool() {
  static BoundedExecutor& pool = *new BoundedExecutor("netsec-dns", 8, 256);
  return pool;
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
  const Verdict v = addr.is_v4() ? JudgeV4(addr.to_v4()) : JudgeV6(addr.to_v6());
  return v == Verdict::kRefused || (v == Verdict::kPrivate && !PrivateTargetsAllowed());
}

std::vector<ip::address> LookupHost(const std::string& host, std::chrono::milliseconds limit) {
  limit = std::min<std::chrono::milliseconds>(limit, kLookupTimeout);
  auto lookup = std::make_shared<Lookup>();
  const bool queued = ResolverPool().TrySubmit([lookup, host] {
    std::vector<ip::address> result;
    std::string error;
    try {
      result = ResolveBlocking(host);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(result);
    lookup->error = std::move(error);
    lookup->done = true;
    lookup->done_cv.notify_all();
  });
  if (!queued) throw Error::InvalidArgument("lookup " + host + ": resolver busy");
  std::unique_lock lock(lookup->mu);
  if (!lookup->done_cv.wait_for(lock, limit, [&] { return lookup->done; })) {
    throw Error::InvalidArgument("lookup " + host + ": i/o timeout");
  }
  if (!lookup->error.empty()) throw Error::InvalidArgument(lookup->error);
  return lookup->result;
}

std::string RedactedURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return "";
  std::string out =
      AsciiLower(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
  return out;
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
    throw Error::InvalidArgument("invalid URL: malformed URL (" + parsed.error().message() + ")");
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
    throw Error::InvalidArgument("invalid URL: invalid character in host name");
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
    addresses = LookupHost(host);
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
