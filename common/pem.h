// PEM blocks of a text (OpenSSL's reader underneath): the label and the DER bytes of each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovretan {

struct PEMBlock {
  std::string label;  // "CERTIFICATE", "CERTIFICATE REQUEST", ...
  std::string der;
};

// The first block of text; nullopt when it holds none.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text);
// Every block of text in order, up to the first that does not read.
std::vector<PEMBlock> PEMBlocks(std::string_view text);

}  // namespace dovretan
