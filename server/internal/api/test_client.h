// Test-only: a blocking HTTP/1.1 client on one loopback connection, for the tests of this
// package that talk to a real Server.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <string>

#include "server/internal/api/http.h"

namespace dovretan::api::testing {

// All requests share one connection, so responses come back in the order the requests were sent
// and need one Read each. Failed connects, writes and reads throw, except in ClosedByPeer, which
// inspects the error code.
class Client {
 public:
  explicit Client(uint16_t port, const char* host = "127.0.0.1") : socket_(ioc_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), port));
  }
  void SendRaw(const std::string& bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes));
  }
  void Send(http::verb method, const std::string& target, const std::string& body = "",
            const std::map<std::string, std::string>& headers = {}) {
    // The 11 is Beast's notation for HTTP/1.1.
    HttpRequest req(method, target, 11);
    req.set(http::field::host, "localhost");
    // Applied after the default Host, so a caller can replace it.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives the body-length headers from the body, so it must come after the body is set.
    req.prepare_payload();
    http::write(socket_, req);
  }
  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 67108864 bytes; a larger body makes the read throw.
    parser.body_limit(64 << 20);
    // A response to HEAD may announce a length but carries no body; without the skip the read
    // would wait for bytes that never come.
    parser.skip(head);
    // Bytes read past this response stay in buffer_ for the next Read.
    http::read(socket_, buffer_, parser);
    return parser.release();
  }
  http::response<http::string_body> Do(http::verb method, const std::string& target,
                                       const std::string& body = "",
                                       const std::map<std::string, std::string>& headers = {}) {
    Send(method, target, body, headers);
    return Read(method == http::verb::head);
  }
  // True when the server closed the connection (a read sees end of stream).
  bool ClosedByPeer() {
    boost::system::error_code ec;
    char c;
    // Blocks until a byte arrives or the connection ends. It bypasses buffer_ and consumes any
    // byte it gets, so call it only after the expected responses have been read.
    socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Declared before socket_, which is constructed from it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace dovretan::api::testing
