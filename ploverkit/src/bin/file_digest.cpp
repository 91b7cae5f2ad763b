/*
 * Hashes a file with OpenSSL's SHA-256 while counting its bytes, reading it once in fixed chunks,
 * and reports any failure as an open error naming the path.
 */
#include "file_digest.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "path_text.hpp"

namespace ploverkit {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct DigestFreer {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

BenchError read_error(const std::filesystem::path& path, int error) {
  return BenchError::open(path_text(path), std::strerror(error));
}

}  // namespace

std::expected<FileDigest, BenchError> file_digest(const std::filesystem::path& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return std::unexpected(read_error(path, errno));
  }
  const std::unique_ptr<EVP_MD_CTX, DigestFreer> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    // A context that cannot be made or started is reported as out of memory, since no errno
    // describes it.
    return std::unexpected(read_error(path, ENOMEM));
  }
  FileDigest digest;
  std::array<unsigned char, 65536> buffer{};
  while (true) {
    const std::size_t bytes = std::fread(buffer.data(), 1, buffer.size(), file.get());
    digest.bytes += bytes;
    EVP_DigestUpdate(context.get(), buffer.data(), bytes);
    // A short read means end of file or an error; a 65536-byte file reads one full chunk, then
    // zero bytes, and stops.
    if (bytes < buffer.size()) {
      break;
    }
  }
  if (std::ferror(file.get()) != 0) {
    // Some stdio errors leave errno at 0, in which case EIO is reported.
    return std::unexpected(read_error(path, errno != 0 ? errno : EIO));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), hash.data(), &length);
  for (unsigned int i = 0; i < length; ++i) {
    // Two lower-case digits per byte: the 32 SHA-256 bytes give 64 characters.
    digest.sha256 += fmt::format("{:02x}", hash[i]);
  }
  return digest;
}

}  // namespace ploverkit
