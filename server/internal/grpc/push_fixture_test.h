// Test fixture of the push service: an embedded store, a registry and a push service without
// retry loop, and an agent stream that records the configuration pushes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/internal/grpc/push_service.h"
#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::grpc {

using Files = std::map<std::string, std::string>;

// Records every configuration push; fails the sends while fail is set.
class RecordingStream : public AgentStream {
 public:
  struct Push {
    std::string config;
    int32_t version;
    std::string hash;
    Files files;
  };
  void SendCommand(const std::string&, const std::map<std::string, std::string>&) override {}
  void SendConfigPush(const std::string& config, int32_t version, const std::string& hash,
                      const Files& files) override {
    std::lock_guard lock(mu);
    if (++active > 1) overlapped = true;
    // Throws before recording, so pushes holds just the sends that succeeded. active is lowered
    // first because the throw leaves the method.
    if (fail) {
      --active;
      throw Error::Unavailable("agent stream closed");
    }
    pushes.push_back({config, version, hash, files});
    --active;
  }
  bool Done() const override { return false; }

  std::mutex mu;
  std::vector<Push> pushes;
  int active = 0;
  bool overlapped = false;
  bool fail = false;
};

class PushServiceTest : public store::bolt::BoltStoreTest {
 protected:
  void SetUp() override {
    BoltStoreTest::SetUp();
    registry_ = std::make_unique<Registry>(clock_);
    // A zero interval keeps the constructor from starting the retry thread, so a test can advance
    // clock_ and call RetryDue itself without racing a background loop.
    svc_ = std::make_unique<PushService>(
        *store_, *registry_,
        PushServiceOptions{.retry_interval = Duration::zero(), .clock = clock_});
  }
  void TearDown() override {
    // Ends the dispatch workers while the store they use is still open.
    svc_.reset();
    BoltStoreTest::TearDown();
  }
  void AddCollector(const std::string& id, const std::string& mode) {
    models::Collector c;
    c.collectorId = id;
    c.managementMode = mode;
    c.status = "healthy";
    store_->Collectors().Create(ctx_, c);
  }
  // The mode "agent" takes the gRPC lane, so pushes to this collector end in the returned stream.
  // The registry shares the pointer, which lets a test read pushes or set fail afterwards.
  std::shared_ptr<RecordingStream> Connect(const std::string& id) {
    AddCollector(id, "agent");
    auto stream = std::make_shared<RecordingStream>();
    ConnectedAgent a;
    a.CollectorID = id;
    a.Stream = stream;
    registry_->Register(a);
    return stream;
  }
  // Reads the job again, since the copy returned by CreatePushJob keeps its initial statuses while
  // dispatch updates the stored one.
  models::ConfigPushJob Job(const models::ConfigPushJob& created) {
    return store_->ConfigPushJobs().Get(ctx_, created.id.Hex());
  }

  std::unique_ptr<Registry> registry_;
  std::unique_ptr<PushService> svc_;
};

}  // namespace dovretan::grpc
