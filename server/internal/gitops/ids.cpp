#include "server/internal/gitops/ids.h"

#include "common/error.h"
#include "common/gofmt.h"
#include "common/hash.h"

namespace dovretan::gitops {
namespace {

const char* PathIDProblem(std::string_view id) {
  if (id.empty()) return "must not be empty";
  if (id.size() > kMaxPathIDBytes) return "longer than 128 bytes";
  if (id == "." || id == "..") return "must not be \".\" or \"..\"";
  for (unsigned char c : id) {
    if (c == '/' || c == '\\') return "must not contain a path separator";
    if (c < 0x20 || c == 0x7F) return "must not contain control characters";
  }
  return nullptr;
}

}  // namespace

std::string GenerateID() { return RandomHex(12); }

bool IsValidPathID(std::string_view id) { return PathIDProblem(id) == nullptr; }

void ValidatePathID(std::string_view id, std::string_view what) {
  if (const char* problem = PathIDProblem(id)) {
    std::string shown =
        id.size() > kMaxPathIDBytes ? GoQuote(id.substr(0, 32)) + "..." : GoQuote(id);
    throw Error::InvalidArgument("invalid " + std::string(what) + " " + shown + ": " + problem);
  }
}

bool IsHexID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void ValidateHexID(std::string_view id, std::string_view what) {
  if (!IsHexID(id)) {
    std::string shown = GoQuote(id.size() > 64 ? id.substr(0, 32) : id);
    throw Error::InvalidArgument("invalid " + std::string(what) + " " + shown +
                                 ": must be 24 hexadecimal characters");
  }
}

}  // namespace dovretan::gitops
