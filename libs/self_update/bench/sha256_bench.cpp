// SHA-256 throughput: libcrypto (what the updater's network and crypto interface uses) against libsodium.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kestrova/release_format/digest_and_signature.hpp"
#include "kestrova/system_crypto/system_crypto.hpp"

namespace {

constexpr std::size_t BYTES = 64 * 1024 * 1024;

// Filled on the first call and shared by the benchmarks, which fetch it before their timed loops
// so that filling it is not measured.
const std::vector<std::byte>& input() {
  static const std::vector<std::byte> bytes = [] {
    std::vector<std::byte> data(BYTES);
    // Keeps bits 24 to 31 of the product, the same on every run: index 0 gives 0, index 1 gives
    // 158, index 2 gives 60.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 2654435761U >> 24U);
    return data;
  }();
  return bytes;
}

void openssl_evp(benchmark::State& state) {
  const auto& bytes = input();
  std::array<unsigned char, 32> digest{};
  for (auto _ : state) {
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // Makes the digest count as used, so the compiler cannot discard the work that produced it.
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

void libsodium(benchmark::State& state) {
  // A repeated call returns 1, not an error, so only a negative result stops the benchmark.
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium cannot start");
    return;
  }
  const auto& bytes = input();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  for (auto _ : state) {
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// Times the updater's own call, so whatever sha256_hex does besides hashing, such as making the
// hex text, is part of the result.
void updater_sha256_hex(benchmark::State& state) {
  const auto& bytes = input();
  const kestrova::self_update::CryptoProvider crypto = &kestrova::system_crypto::loaded_crypto;
  for (auto _ : state) {
    auto digest = kestrova::self_update::sha256_hex(crypto, bytes);
    benchmark::DoNotOptimize(digest);
  }
  // Total bytes over all iterations, from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

BENCHMARK(openssl_evp)->Unit(benchmark::kMillisecond);
BENCHMARK(libsodium)->Unit(benchmark::kMillisecond);
BENCHMARK(updater_sha256_hex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
