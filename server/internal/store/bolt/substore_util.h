// Helpers shared by the sub-stores of the embedded store: the record-bucket type every sub-store
// reads and writes its records through, and small key and comparison helpers. Thread-safe.
#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/objectid.h"
#include "server/internal/store/bolt/bolt_db.h"

namespace dovretan::store::bolt {

// Replaces a zero identifier by a fresh one.
inline void AssignIdIfZero(ObjectID& id) {
  if (id.IsZero()) id = ObjectID::New();
}

// The key of a record kept under its identifier: 24 lowercase hex characters. An argument that
// is no identifier is ErrNotFound (ParseIdOrNotFound).
inline std::string IdKey(std::string_view id) { return ParseIdOrNotFound(id).Hex(); }

// True when two SHA-256 digests match: same length and every byte equal, compared without an
// early exit. An empty stored digest never matches.
inline bool DigestMatches(std::string_view stored, std::string_view presented) {
  return !stored.empty() && ConstantTimeEqual(stored, presented);
}

// Deletes the listed keys of a bucket (collected during a scan, which must not change the
// bucket it walks). Returns how many existed.
inline size_t DeleteKeys(WriteTxn& t, Bucket b, const std::vector<std::string>& keys) {
  size_t n = 0;
  for (const auto& k : keys) n += t.Delete(b, k) ? 1 : 0;
  return n;
}

// The first record of the bucket, in key order, for which pred(record) is true; undecodable
// values are passed over.
template <models::Record R, class Pred>
std::optional<R> FindFirst(const Txn& t, Bucket b, Pred&& pred) {
  std::optional<R> found;
  t.Scan(b, [&](std::string_view, std::string_view v) {
    auto r = TryDecode<R>(v);
    if (r && pred(*r)) {
      found = std::move(*r);
      return false;
    }
    return true;
  });
  return found;
}

// The last text each key was given by one writer, kept with the record it encodes, so the next
// change made through that writer starts from it without reading or parsing the stored value:
// the write then checks that the stored text is still byte for byte this one, so a stale entry
// is never written over other writes. At most kShards * kPerShard entries (a full shard starts
// over). Thread-safe.
template <models::Record R>
class DecodedRecords {
 public:
  // Takes the text last put for key and its record out (nothing is copied under the lock; the
  // entry is kept for Put to refill); nullopt when none is kept. Another writer of the key
  // meanwhile finds none and reads the stored value.
  std::optional<std::pair<std::string, R>> Take(std::string_view key) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.entries.find(key);
    if (it == s.entries.end() || !it->second) return std::nullopt;
    std::optional<std::pair<std::string, R>> out = std::move(it->second);
    it->second.reset();
    return out;
  }
  void Put(std::string_view key, std::string text, R record) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    if (s.entries.size() >= kPerShard) s.entries.clear();
    auto it = s.entries.find(key);
    if (it == s.entries.end()) it = s.entries.try_emplace(std::string(key)).first;
    it->second.emplace(std::move(text), std::move(record));
  }
  void Forget(std::string_view key) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.entries.find(key);
    if (it != s.entries.end()) s.entries.erase(it);
  }

 private:
  static constexpr size_t kShards = 64;
  static constexpr size_t kPerShard = 128;
  struct Shard {
    std::mutex mu;
    std::map<std::string, std::optional<std::pair<std::string, R>>, std::less<>> entries;
  };
  Shard& ShardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }
  Shard shards_[kShards];
};

// One bucket holding records of kind R: the get, put, delete, list and read-modify-write
// operations every sub-store needs, each in its own transaction (reads in a read transaction,
// writes in one write transaction). Operations that must share a transaction with other work use
// the free functions of bolt_db.h inside db().Update instead.
//
// Failures: ErrNotFound where a method says so; a stored value that does not decode throws its
// decoding error on single-record reads and is skipped by lists; write failures of BoltDB.
// Thread-safety: as BoltDB (any thread; no state of its own).
template <models::Record R>
class RecordBucket {
 public:
  RecordBucket(BoltDB& db, Bucket b) : db_(db), bucket_(b) {}

  BoltDB& db() const { return db_; }
  Bucket bucket() const { return bucket_; }

  // The record under key; ErrNotFound when absent.
  R Get(std::string_view key) const {
    return db_.View([&](const Txn& t) { return MustGetRecord<R>(t, bucket_, key); });
  }
  // The record kept under an identifier argument; ErrNotFound for a text that is no identifier.
  R GetById(std::string_view id) const { return Get(IdKey(id)); }
  // Whether a value is stored under key.
  bool Has(std::string_view key) const {
    return db_.View([&](const Txn& t) { return t.Get(bucket_, key).has_value(); });
  }

  // Every record in ascending key order.
  std::vector<R> List() const {
    return db_.View([&](const Txn& t) { return GetAll<R>(t, bucket_); });
  }
  // The records under keys beginning with prefix, ascending key order.
  std::vector<R> ListPrefix(std::string_view prefix) const {
    return db_.View([&](const Txn& t) { return GetAllWithPrefix<R>(t, bucket_, prefix); });
  }
  // The first record in key order for which pred is true; ErrNotFound when none.
  template <class Pred>
  R MustFindFirst(Pred&& pred) const {
    auto found = db_.View([&](const Txn& t) { return FindFirst<R>(t, bucket_, pred); });
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  // Stores the record under key, replacing any earlier value.
  void Put(std::string_view key, const R& r) {
    db_.Update([&](WriteTxn& t) { PutRecord(t, bucket_, key, r); });
  }
  // Gives a zero identifier a fresh one (written back) and stores the record under it.
  void Create(R& r) {
    AssignIdIfZero(r.id);
    Put(r.id.Hex(), r);
  }
  // Stores the record under its identifier; a zero one is InvalidArgument(missing_id_message).
  void UpdateById(const R& r, std::string_view missing_id_message) {
    if (r.id.IsZero()) throw Error::InvalidArgument(std::string(missing_id_message));
    Put(r.id.Hex(), r);
  }

  // Removes the value under key; a missing key is no error.
  void Delete(std::string_view key) {
    db_.Update([&](WriteTxn& t) { t.Delete(bucket_, key); });
  }
  // Removes the record kept under an identifier argument; a text that is no identifier names
  // nothing that could be stored, so nothing happens.
  void DeleteById(std::string_view id) {
    auto parsed = ObjectID::TryFromHex(id);
    if (parsed) Delete(parsed->Hex());
  }

  // Reads the record under key, calls fn(record&) and writes it back, in one write transaction;
  // ErrNotFound when absent. A fn returning bool keeps the stored record when it returns false.
  // fn may throw to abandon the change, and may run more than once (BoltDB::Update).
  template <class Fn>
  void Modify(std::string_view key, Fn&& fn) {
    db_.Update([&](WriteTxn& t) {
      auto r = MustGetRecord<R>(t, bucket_, key);
      if constexpr (std::is_same_v<std::invoke_result_t<Fn&, R&>, bool>) {
        if (!fn(r)) return;
      } else {
        fn(r);
      }
      PutRecord(t, bucket_, key, r);
    });
  }

  // As Modify, with the decoding, fn and the encoding done before the write transaction: the
  // write transaction only checks that the stored value is still the one the change started
  // from and stores the prepared one, so concurrent writers of other keys wait for little work.
  // When the value changed in between, the change is redone inside the write transaction
  // (Modify). ErrNotFound when absent. fn may run more than once.
  // The text it stores is kept with its record (DecodedRecords): the next ModifyPrepared of the
  // key starts from them, reading and parsing nothing, and falls back to Modify when another
  // write came in between.
  template <class Fn>
  void ModifyPrepared(std::string_view key, Fn&& fn) {
    std::string before;
    R r;
    if (auto known = decoded_.Take(key)) {
      before = std::move(known->first);
      r = std::move(known->second);
    } else {
      before = db_.View([&](const Txn& t) {
        auto v = t.Get(bucket_, key);
        if (!v) throw ErrNotFound();
        return std::string(*v);
      });
      try {
        models::FromJsonText(before, r);
      } catch (const std::exception& e) {
        ThrowDecodeError(bucket_, key, e);
      }
    }
    fn(r);
    std::string after = EncodeRecord(r);
    bool replaced = db_.Update([&](WriteTxn& t) {
      auto v = t.Get(bucket_, key);
      if (!v || *v != before) return false;
      t.Put(bucket_, key, after);
      return true;
    });
    if (replaced) {
      decoded_.Put(key, std::move(after), std::move(r));
    } else {
      decoded_.Forget(key);
      Modify(key, fn);
    }
  }

 private:
  BoltDB& db_;
  Bucket bucket_;
  DecodedRecords<R> decoded_;
};

}  // namespace dovretan::store::bolt
