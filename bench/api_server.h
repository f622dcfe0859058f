// The whole API server for a benchmark: the root router from NewRouter over a real embedded store
// in a new temporary directory, served by the real HTTP server on 127.0.0.1 at a free port.
//
//   bench::APIServer server("http_bench");
//   server.cfg.auth.mode = "local";
//   server.Start({.build = {.version = "bench"}});
//   RunLoad(state, server.Port(), ...);
//
// Not thread-safe (set up and torn down on one thread); the server it starts is.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/hash.h"
#include "server/internal/api/root_router.h"
#include "server/internal/api/server.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/config/config.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::bench {

class APIServer {
 public:
  // Opens the store in a new directory below the system's temporary directory, its name prefix
  // followed by a random suffix.
  explicit APIServer(std::string_view prefix)
      : dir_(std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + RandomHex(6))) {
    std::filesystem::create_directories(dir_);
    store_ = store::bolt::NewBoltStore((dir_ / "state.db").string(), {});
  }
  // Shuts the server down (5 seconds at most), closes the store and removes the directory.
  ~APIServer() {
    if (server_) server_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    server_.reset();
    local_.reset();
    store_->Close(Context::Background());
    std::filesystem::remove_all(dir_);
  }
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // The local login over this store, signing with cfg.jwt.secret as it is at the first call
  // (sessions of one hour); the router built by Start uses it once it exists.
  auth::LocalService& Local() {
    if (!local_) {
      local_ = std::make_unique<auth::LocalService>(*store_, cfg.jwt.secret, std::chrono::hours(1));
    }
    return *local_;
  }

  // Builds the router from options (its config, store and local login are this server's) and
  // starts serving with workers I/O threads (0: the server's default). Call once.
  void Start(api::RouterOptions options = {}, size_t workers = 0) {
    options.config = &cfg;
    options.store = store_.get();
    options.local = local_.get();
    auto built = api::NewRouter(options);
    api::ServerOptions server_options = api::ServerOptionsFor(built, cfg);
    server_options.address = "127.0.0.1";
    server_options.port = 0;
    if (workers > 0) server_options.workers = workers;
    server_ = std::make_unique<api::Server>(api::ToHandler(built.root), server_options);
    server_->Start();
  }

  // The port the server listens on (after Start).
  uint16_t Port() const { return server_->Port(); }
  store::bolt::BoltStore& store() { return *store_; }

  // The server's configuration; changes count when made before Start.
  config::Config cfg;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::bolt::BoltStore> store_;
  std::unique_ptr<auth::LocalService> local_;
  std::unique_ptr<api::Server> server_;
};

}  // namespace dovretan::bench
