/*
 * Runs OpenSSL's PEM reader over the text in memory and hands each block to a callback. The
 * callback's result decides whether reading goes on. Taking the first block and collecting them
 * all differ only in that callback.
 */
#include "common/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <limits>
#include <memory>

namespace dovretan {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Reads blocks of text until `more` says stop or a block does not read (OpenSSL's error queue
// is left empty).
template <typename More>
void ReadBlocks(std::string_view text, More more) {
  // BIO_new_mem_buf takes an int length, so longer text yields no blocks.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PEMBlock block{name, std::string(reinterpret_cast<const char*>(data),
                                     len > 0 ? static_cast<size_t>(len) : 0)};
    // PEM_read_bio allocates these three anew for each block; block already holds copies.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!more(std::move(block))) break;
  }
  // Running out of blocks also queues an error, which a later OpenSSL caller on this thread could
  // mistake for its own.
  ERR_clear_error();
}

}  // namespace

std::optional<PEMBlock> FirstPEMBlock(std::string_view text) {
  std::optional<PEMBlock> first;
  ReadBlocks(text, [&](PEMBlock b) {
    first = std::move(b);
    return false;
  });
  return first;
}

std::vector<PEMBlock> PEMBlocks(std::string_view text) {
  std::vector<PEMBlock> out;
  ReadBlocks(text, [&](PEMBlock b) {
    out.push_back(std::move(b));
    return true;
  });
  return out;
}

}  // namespace dovretan
