// SM4 throughput: ECB over a 4 KiB buffer, and the 4-byte MAC over 64 bytes
// (the size the PIN code MACs).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/sm4.h"

namespace {

void BM_Sm4EcbEncrypt4KiB(benchmark::State& state) {
  const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                           0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  // The buffer is encrypted in place, so each iteration takes the previous one's ciphertext as its
  // input. The 4096 bytes are 256 whole SM4 blocks, so no padding is needed.
  std::vector<uint8_t> buf(4096, 0x5a);
  for (auto _ : state) {
    int rc = skf::sm4_crypt_ecb(key, buf.data(), buf.size(), skf::sm4_encrypt);
    benchmark::DoNotOptimize(rc);
    // Makes the compiler assume the buffer is read here; otherwise it could drop the stores as
    // unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Sm4EcbEncrypt4KiB);

void BM_Sm4Mac4_64(benchmark::State& state) {
  const uint8_t key[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  const uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> data(64, 0x31);
  uint8_t mac[4];
  for (auto _ : state) {
    int rc = skf::sm4_mac4(key, iv, data.data(), data.size(), skf::sm4_padding::full, mac);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(mac);
  }
  // Throughput counts the 64 input bytes, not the 4 MAC bytes produced.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_Sm4Mac4_64);

}  // namespace
