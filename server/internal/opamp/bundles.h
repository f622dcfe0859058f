// The OpenTelemetry collector and OpAMP supervisor releases the server supports, as a static
// table: the OpAMP installer installs the default pair and the download routes mirror them.
// Header only (constant data), so the download handlers need no link to the OpAMP server.
#pragma once

#include <array>
#include <string_view>

namespace dovretan::opamp {

struct SupportedBundle {
  std::string_view otelcolVersion;
  std::string_view supervisorVersion;
  std::string_view opampSpecVersion;
  std::string_view notes;  // left out of JSON when empty
  bool isDefault = false;  // JSON "default", left out when false
};

// In table order; exactly one row is the default.
inline constexpr std::array<SupportedBundle, 2> kSupportedBundles = {{
    {"0.151.0", "0.151.0", "0.10.0",
     "Historical bundle, kept so that hosts installed with it still resolve their downloads.",
     false},
    {"0.153.0", "0.153.0", "0.10.0",
     "Supervisor and collector are pinned to the same release: running them at different "
     "versions is unsupported.",
     true},
}};

inline const std::array<SupportedBundle, 2>& SupportedBundles() { return kSupportedBundles; }

inline const SupportedBundle& DefaultBundle() {
  for (const SupportedBundle& b : kSupportedBundles) {
    if (b.isDefault) return b;
  }
  return kSupportedBundles.back();
}

}  // namespace dovretan::opamp
