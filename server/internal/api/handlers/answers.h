// Pieces of the answers and inputs that the handlers' REST operations share: the
// {"success":true,...} envelope of a record, of a listing and of a delete, and a request body
// decoded onto a record.
//
// Pure functions; thread-safe.
#pragma once

#include <utility>
#include <vector>

#include "server/internal/api/rest.h"
#include "server/internal/models/codec.h"

namespace dovretan::api::handlers {

// {"success":true,"data":data}.
inline OrderedJson Ok(OrderedJson data) {
  OrderedJson out;
  out["success"] = true;
  out["data"] = std::move(data);
  return out;
}

// {"success":true,"data":[each record encoded, in order],"count":N}.
template <class R>
OrderedJson EncodedList(const std::vector<R>& records) {
  OrderedJson data = OrderedJson::array();
  for (const auto& r : records) data.push_back(models::codec::Encode<OrderedJson>(r));
  OrderedJson out = Ok(std::move(data));
  out["count"] = records.size();
  return out;
}

// {"success":true,"deleted":true}: the answer of a delete that took place.
inline OrderedJson Deleted() {
  OrderedJson out;
  out["success"] = true;
  out["deleted"] = true;
  return out;
}

// Decodes the members of body (an object, or null for none) onto record: a member replaces the
// one of the same key, unknown keys are ignored. The identifier and the times are the server's:
// "_id", "createdAt" and "updatedAt" are never taken from a body. A member of the wrong type
// throws what the codec throws, with record partly changed.
template <class R>
void DecodeBodyOnto(models::Map body, R& record) {
  if (body.is_null()) return;
  body.erase("_id");
  body.erase("createdAt");
  body.erase("updatedAt");
  models::codec::Decode(body, record, "");
}

}  // namespace dovretan::api::handlers
