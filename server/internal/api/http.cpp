/*
 * Looks up request values by name and turns peer addresses into a loopback decision or printable
 * text. An IPv4 address mapped into IPv6 is unwrapped first, so both forms of a peer give the same
 * result. The views returned point into the Request and hold only while it stays alive and
 * unchanged.
 */
#include "server/internal/api/http.h"

namespace dovretan::api {

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::string_view Request::Header(std::string_view name) const {
  auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
  if (it == msg.end()) return {};
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

bool Request::WantsUpgrade() const {
  std::string_view conn = Header("Connection");
  std::string lower(conn);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A substring search, because the header may hold a list such as "keep-alive, Upgrade".
  return lower.find("upgrade") != std::string::npos;
}

bool IsLoopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return false;
}

std::string FormatPeer(const boost::asio::ip::tcp::endpoint& peer) {
  auto addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  // The brackets keep the port apart from the address's own colons: ::1 with port 80 becomes
  // "[::1]:80".
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(peer.port());
}

void WritePlain(Response& res, http::status status, std::string_view text) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body().assign(text.data(), text.size());
}

}  // namespace dovretan::api
