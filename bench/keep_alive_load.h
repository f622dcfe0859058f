// HTTP load from keep-alive connections on loopback: each connection sends its next request as
// soon as the answer to the last one is in, for a fixed time, from two client threads; the
// latency of every answer is kept.
//
//   auto result = bench::RunKeepAliveLoad(port, 128, std::chrono::seconds(3), [&](int) {
//     return [&](std::string& request) { request = get; };
//   });
//   state.counters["p99_us"] = result.Percentile(0.99);
//
// RunKeepAliveLoad blocks until the load is over; the functions it is given run on its client
// threads, each connection's on one thread.
#pragma once

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovretan::bench {

// Fills request with the whole text (head and body) of a connection's next request.
using NextRequest = std::function<void(std::string& request)>;

// One keep-alive connection that sends the next request as soon as the answer to the last one is
// in, until a time. A 200 answer adds its latency in microseconds to latencies_us; a write or
// read failure, or any other status, counts as an error and ends the connection.
class KeepAliveConnection : public std::enable_shared_from_this<KeepAliveConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  KeepAliveConnection(boost::asio::io_context& ioc, NextRequest next, Clock::time_point until,
                      std::vector<double>* latencies_us)
      : socket_(ioc), next_(std::move(next)), until_(until), latencies_(latencies_us) {}

  // Connects (blocking) and sends the first request.
  void Start(const boost::asio::ip::tcp::endpoint& endpoint) {
    socket_.connect(endpoint);
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    Send();
  }
  uint64_t errors() const { return errors_; }

 private:
  void Send() {
    if (Clock::now() >= until_) return;
    next_(request_);
    sent_at_ = Clock::now();
    boost::asio::async_write(socket_, boost::asio::buffer(request_),
                             [self = shared_from_this()](boost::beast::error_code ec, size_t) {
                               if (ec) {
                                 ++self->errors_;
                                 return;
                               }
                               self->Receive();
                             });
  }
  void Receive() {
    response_.emplace();
    boost::beast::http::async_read(
        socket_, buffer_, *response_,
        [self = shared_from_this()](boost::beast::error_code ec, size_t) {
          if (ec || self->response_->get().result_int() != 200) {
            ++self->errors_;
            return;
          }
          self->latencies_->push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - self->sent_at_).count());
          self->Send();
        });
  }

  boost::asio::ip::tcp::socket socket_;
  NextRequest next_;
  Clock::time_point until_;
  std::vector<double>* latencies_;
  std::string request_;
  Clock::time_point sent_at_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> response_;
  uint64_t errors_ = 0;
};

// What a load run saw.
struct LoadResult {
  std::vector<double> latencies_us;  // of every 200 answer, ascending
  double seconds = 0;                // wall time of the run
  uint64_t errors = 0;               // failed connections (see KeepAliveConnection)

  // The latency below which the share p (0 to 1) of the answers came; 0 without answers.
  double Percentile(double p) const {
    if (latencies_us.empty()) return 0.0;
    return latencies_us[std::min(latencies_us.size() - 1,
                                 static_cast<size_t>(p * latencies_us.size()))];
  }
};

// Drives connections keep-alive connections to 127.0.0.1:port for run_for from two client
// threads (connection i on thread i % 2), connection i sending what next_for(i) makes.
inline LoadResult RunKeepAliveLoad(uint16_t port, int connections,
                                   std::chrono::steady_clock::duration run_for,
                                   const std::function<NextRequest(int connection)>& next_for) {
  using Clock = KeepAliveConnection::Clock;
  constexpr int kThreads = 2;
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  std::vector<std::vector<double>> samples(static_cast<size_t>(connections));
  std::vector<std::shared_ptr<KeepAliveConnection>> conns;
  const auto start = Clock::now();
  const auto until = start + run_for;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  for (int t = 0; t < kThreads; ++t) iocs.push_back(std::make_unique<boost::asio::io_context>(1));
  for (int i = 0; i < connections; ++i) {
    auto c = std::make_shared<KeepAliveConnection>(*iocs[static_cast<size_t>(i % kThreads)],
                                                   next_for(i), until, &samples[i]);
    c->Start(endpoint);
    conns.push_back(c);
  }
  std::vector<std::thread> threads;
  for (auto& ioc : iocs) threads.emplace_back([&ioc] { ioc->run(); });
  for (auto& t : threads) t.join();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& per_conn : samples) {
    result.latencies_us.insert(result.latencies_us.end(), per_conn.begin(), per_conn.end());
  }
  for (auto& c : conns) result.errors += c->errors();
  std::sort(result.latencies_us.begin(), result.latencies_us.end());
  return result;
}

}  // namespace dovretan::bench
