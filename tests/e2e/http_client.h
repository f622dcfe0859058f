// A blocking HTTP/1.1 client for the end-to-end tests: one loopback connection, raw requests
// allowed, every answer with its headers.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <string>

namespace dovretan::e2e {

namespace http = boost::beast::http;
using HttpResponse = http::response<http::string_body>;

class HttpClient {
 public:
  // Connects to host:port (host a literal address).
  HttpClient(int port, const std::string& host = "127.0.0.1") : socket_(ioc_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host),
                                                   static_cast<unsigned short>(port)));
  }
  // Sends bytes as they are.
  void SendRaw(const std::string& bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes));
  }
  HttpResponse Read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }
  // One request and its answer; target is sent exactly as given.
  HttpResponse Do(http::verb method, const std::string& target, const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {}) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "localhost");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    return Read();
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request on a new connection.
inline HttpResponse Fetch(int port, http::verb method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {},
                          const std::string& body = "", const std::string& host = "127.0.0.1") {
  HttpClient c(port, host);
  return c.Do(method, target, body, headers);
}

}  // namespace dovretan::e2e
