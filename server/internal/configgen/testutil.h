// Test and benchmark helpers: in-memory fakes of the two sub-stores generation reads, and a
// writer of tree files (JSON text, which is valid YAML of the same values).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/error.h"
#include "server/internal/configgen/text.h"
#include "server/internal/store/store.h"

namespace dovretan::configgen::testing {

// Collectors by collectorId; every operation but Get and Create is unimplemented.
class FakeCollectors : public store::CollectorStore {
 public:
  std::map<std::string, models::Collector> records;

  models::Collector Get(const Context&, std::string_view id) override {
    auto it = records.find(std::string(id));
    if (it == records.end()) throw Error::NotFound();
    return it->second;
  }
  void Create(const Context&, models::Collector& c) override { records[c.collectorId] = c; }
  int64_t Count(const Context&, const store::CollectorListOpts&) override { throw Unimpl(); }
  std::map<std::string, int64_t> CountByField(const Context&, std::string_view) override {
    throw Unimpl();
  }
  void Delete(const Context&, std::string_view) override { throw Unimpl(); }
  void Deregister(const Context&, std::string_view) override { throw Unimpl(); }
  models::Collector GetByObjectID(const Context&, std::string_view) override { throw Unimpl(); }
  std::vector<models::Collector> List(const Context&, const store::CollectorListOpts&) override {
    throw Unimpl();
  }
  void Update(const Context&, const models::Collector&) override { throw Unimpl(); }
  void UpdateFields(const Context&, std::string_view, const store::FieldMap&) override {
    throw Unimpl();
  }
  void UpdateHeartbeat(const Context&, std::string_view, const store::HeartbeatData&) override {
    throw Unimpl();
  }
  void UpdateStatus(const Context&, std::string_view, std::string_view) override { throw Unimpl(); }

 private:
  static Error Unimpl() { return Error::Unimplemented("fake collector store"); }
};

// Templates in listing order; List fails when fail_list is set.
class FakeTemplates : public store::ProcessorTemplateStore {
 public:
  std::vector<models::ProcessorTemplate> records;
  bool fail_list = false;

  std::vector<models::ProcessorTemplate> List(const Context&) override {
    if (fail_list) throw Error::Unavailable("listing failed");
    return records;
  }
  void Create(const Context&, models::ProcessorTemplate& t) override { records.push_back(t); }
  void Delete(const Context&, std::string_view) override { throw Unimpl(); }
  models::ProcessorTemplate Get(const Context&, std::string_view) override { throw Unimpl(); }
  models::ProcessorTemplate GetBySlug(const Context&, std::string_view) override { throw Unimpl(); }
  void Update(const Context&, const models::ProcessorTemplate&) override { throw Unimpl(); }
  void UpsertBySlug(const Context&, models::ProcessorTemplate& t) override { records.push_back(t); }

 private:
  static Error Unimpl() { return Error::Unimplemented("fake template store"); }
};

// Writes root/rel (creating directories) with the value as JSON text.
inline void WriteTreeFile(const std::filesystem::path& root, const std::string& rel,
                          const Value& v) {
  auto path = root / rel;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << v.dump(2) << "\n";
}

inline void WriteRawFile(const std::filesystem::path& root, const std::string& rel,
                         const std::string& text) {
  auto path = root / rel;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace dovretan::configgen::testing
