// The audit log of the embedded store.
//
// Entries are kept under "<createdAt RFC 3339>_<id hex>" in "audit_logs" and leave the bucket
// through the store's expiry once older than the audit retention.
#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/store/bolt/fleet_util.h"
#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

class BoltAuditLogStore final : public AuditLogStore {
 public:
  explicit BoltAuditLogStore(const StoreDeps& deps)
      : records_(deps.db, Bucket::kAuditLogs), clock_(deps.clock) {}

  // A zero id gets a fresh one and a zero createdAt becomes now (both written back).
  void Create(const Context&, models::AuditLog& entry) override {
    const std::string key = PrepareAuditLogEntry(entry, clock_);
    records_.Put(key, entry);
  }

  // The distinct actions present, in ascending order.
  // Reads each value's action text alone (the record writer puts it right after the id).
  std::vector<std::string> DistinctActions(const Context&) override {
    std::set<std::string, std::less<>> actions;
    records_.db().View([&](const Txn& t) {
      t.Scan(Bucket::kAuditLogs, [&](std::string_view, std::string_view value) {
        if (auto action = ActionOf(value)) {
          if (actions.find(*action) == actions.end()) actions.emplace(*action);
        } else if (auto r = TryDecode<models::AuditLog>(value)) {
          actions.insert(r->action);
        }
        return true;
      });
    });
    return {actions.begin(), actions.end()};
  }

  // Newest createdAt first (ties: the later key first); total counts the matches before
  // skip/limit; since and until are inclusive. A reverse cursor from the newest key: without
  // filters it stops after the page (the total is the bucket's count, or the keys counted within
  // the time range) and decodes only the page's records; the other filters decode the records
  // of the range that hold the filtered texts.
  AuditLogPage List(const Context&, const AuditLogListOpts& opts) override {
    const bool filtered = !opts.action.empty() || !opts.actorId.empty() || !opts.resource.empty() ||
                          !opts.search.empty();
    const bool ranged = opts.since.has_value() || opts.until.has_value();
    const int64_t skip = std::max<int64_t>(opts.skip, 0);
    const int64_t end = opts.limit > 0 && skip <= std::numeric_limits<int64_t>::max() - opts.limit
                            ? skip + opts.limit
                            : std::numeric_limits<int64_t>::max();
    std::vector<std::string> needles;
    for (const auto& [key, value] :
         {std::pair{"action", &opts.action}, std::pair{"actorId", &opts.actorId},
          std::pair{"resource", &opts.resource}}) {
      if (!value->empty() && PlainText(*value)) {
        needles.push_back(std::string("\"") + key + "\":\"" + *value + "\"");
      }
    }
    const std::string since_second = opts.since ? Second(opts.since->RFC3339()) : "";
    // The last key of until's second: every key of that second continues with "Z" or ".".
    const std::string from = opts.until ? Second(opts.until->RFC3339()) + "~" : "";
    return records_.db().View([&](const Txn& t) {
      AuditLogPage page;
      if (!filtered && !ranged) {
        page.total = static_cast<int64_t>(t.Count(Bucket::kAuditLogs));
        if (skip >= page.total) return page;
      }
      const bool count_all = filtered || ranged;
      int64_t pos = 0;
      std::vector<Slot> group;  // the entries of one second, in cursor order
      // Orders one second's entries and takes them in turn; false once nothing more is needed.
      auto take_group = [&]() {
        std::stable_sort(group.begin(), group.end(),
                         [](const Slot& a, const Slot& b) { return a.at > b.at; });
        for (Slot& s : group) {
          if ((opts.since && s.at < *opts.since) || (opts.until && s.at > *opts.until)) continue;
          if (filtered) {
            bool candidate = true;
            for (const auto& n : needles) candidate = candidate && s.value.find(n) != s.value.npos;
            if (!candidate) continue;
            s.record = TryDecode<models::AuditLog>(s.value);
            if (!s.record || !Matches(*s.record, opts)) continue;
          }
          if (pos >= skip && pos < end) {
            if (!s.record) s.record = TryDecode<models::AuditLog>(s.value);
            if (!s.record) continue;  // an undecodable value is passed over
            page.entries.push_back(std::move(*s.record));
          }
          ++pos;
        }
        group.clear();
        return count_all || pos < end;
      };
      bool more = true;
      t.ScanReverse(
          Bucket::kAuditLogs,
          [&](std::string_view key, std::string_view value) {
            const std::string_view second = key.substr(0, kSecondLength);
            if (!since_second.empty() && second < since_second) return false;
            if (!group.empty() && group.front().key.substr(0, kSecondLength) != second) {
              more = take_group();
              if (!more) return false;
            }
            Slot slot{key, value, {}, std::nullopt};
            if (auto at = KeyTimeOf(key)) {
              slot.at = *at;
            } else {
              slot.record = TryDecode<models::AuditLog>(value);
              if (!slot.record) return true;
              slot.at = slot.record->createdAt;
            }
            group.push_back(std::move(slot));
            return true;
          },
          from);
      if (more) take_group();
      if (count_all) page.total = pos;
      return page;
    });
  }

 private:
  // Keys begin with the createdAt text, whose first 19 characters ("YYYY-MM-DDTHH:MM:SS") have a
  // fixed width; the fraction after them has its trailing zeros trimmed, so keys order entries
  // by whole second only.
  static constexpr size_t kSecondLength = 19;
  struct Slot {
    std::string_view key;
    std::string_view value;
    Time at;
    std::optional<models::AuditLog> record;
  };
  static std::string Second(const std::string& rfc3339) { return rfc3339.substr(0, kSecondLength); }
  static std::optional<Time> KeyTimeOf(std::string_view key) {
    const size_t sep = key.rfind('_');
    if (sep == std::string_view::npos) return std::nullopt;
    return Time::TryParseRFC3339(key.substr(0, sep));
  }
  // The first "action" member's text of a stored value, or nullopt when there is none.
  static std::optional<std::string_view> ActionOf(std::string_view value) {
    constexpr std::string_view kMember = "\"action\":\"";
    const size_t at = value.find(kMember);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t begin = at + kMember.size();
    for (size_t i = begin; i < value.size(); ++i) {
      if (value[i] == '\\') return std::nullopt;  // escaped text: decode the record instead
      if (value[i] == '"') return value.substr(begin, i - begin);
    }
    return std::nullopt;
  }
  static bool Matches(const models::AuditLog& e, const AuditLogListOpts& o) {
    if (!o.action.empty() && e.action != o.action) return false;
    if (!o.actorId.empty() && e.actorId != o.actorId) return false;
    if (!o.resource.empty() && e.resource != o.resource) return false;
    if (!o.search.empty() && !ContainsFold(e.actorEmail, o.search) &&
        !ContainsFold(e.resource, o.search)) {
      return false;
    }
    return true;
  }
  // Text that the record writer stores unescaped, so its member text can be searched for.
  static bool PlainText(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
             c == ':' || c == '@';
    });
  }
  RecordBucket<models::AuditLog> records_;
  const Clock& clock_;
};

}  // namespace

std::string PrepareAuditLogEntry(models::AuditLog& entry, const Clock& clock) {
  AssignIdIfZero(entry.id);
  if (entry.createdAt.IsZero()) entry.createdAt = clock.Now();
  return KeyTime(entry.createdAt) + "_" + entry.id.Hex();
}

std::unique_ptr<AuditLogStore> NewAuditLogStore(const StoreDeps& deps) {
  return std::make_unique<BoltAuditLogStore>(deps);
}

}  // namespace dovretan::store::bolt
