// The store the configuration names: storage.backend decides the implementation, and the
// storage and secret settings become its options. The server and the maintenance commands
// open their store through here, so both read the settings the same way.
//
//   switch (backend::KindOf(cfg)) { ... }           // log or refuse by backend
//   std::unique_ptr<DataStore> store = backend::Open(cfg);
//
// Thread-safety: the functions hold no state; Open may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "server/internal/config/config.h"
#include "server/internal/store/store.h"

namespace dovretan::store::backend {

enum class Kind {
  kBolt,     // storage.backend empty or "bolt": the embedded single-file store
  kMongoDB,  // "mongodb"
  kUnknown,  // any other text (compared exactly)
};

Kind KindOf(const config::Config& cfg);

// "bolt", "mongodb" or "unknown": also the name under which the server registers the store's
// closer.
std::string_view KindName(Kind kind);

// Opens the configured store. For bolt: the file at storage.boltPath, with the audit retention
// of storage.auditLogRetentionDays (when positive) and stored secrets sealed with a key derived
// from jwt.secret (when set). For mongodb: the database of database.uri (or the URI the
// database keys build), with the same retention and secret key; the connection, ping and index
// work take at most 10 seconds. Throws Error: the store's own error when it cannot be opened
// (the file is locked by another process; the MongoDB URI is malformed or the server does not
// answer); Error(kInvalidArgument) for an unknown backend.
std::unique_ptr<DataStore> Open(const config::Config& cfg);

}  // namespace dovretan::store::backend
