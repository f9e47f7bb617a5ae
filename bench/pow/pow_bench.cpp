// Proof-of-work search speed on one core: nonces per second of each kernel against the
// straightforward search (whole input through the BLAKE3 library per nonce), and the
// median time of a 24-bit solve, the cost of publishing one answer, on one core and on
// the node's pool of the idle cores.
#include <benchmark/benchmark.h>
#include <blake3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "p2p/pow.h"
#include "p2p/pow_pool.h"
#include "p2p/pow_search.h"

namespace {

using namespace kelvo::p2p;
using namespace kelvo::p2p::pow_detail;

constexpr std::uint64_t NONCES = 1 << 18;

std::vector<std::uint8_t> key_encoding() {
  std::vector<std::uint8_t> k = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<std::uint8_t>(0x5a ^ (i * 37)));
  return k;
}

std::string content_hash(unsigned seed) {
  std::uint8_t digest[32];
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, &seed, sizeof seed);
  blake3_hasher_finalize(&h, digest, 32);
  std::string hex;
  for (auto b : digest) {
    hex.push_back("0123456789abcdef"[b >> 4]);
    hex.push_back("0123456789abcdef"[b & 15]);
  }
  return hex;
}

void BM_Straightforward(benchmark::State& state) {
  const auto key = key_encoding();
  const std::string hash = content_hash(1);
  std::uint64_t base = 0;
  for (auto _ : state) {
    unsigned best = 0;
    for (std::uint64_t n = base; n < base + NONCES; ++n) best = std::max(best, pow_digest_zero_bits(key, hash, n));
    benchmark::DoNotOptimize(best);
    base += NONCES;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NONCES));
  state.SetLabel("nonces");
}
BENCHMARK(BM_Straightforward)->Unit(benchmark::kMillisecond);

// The prefix hashed once and a copy of the library hasher finished per nonce: the
// saving of the fixed first block alone, without lanes.
void BM_ClonedHasher(benchmark::State& state) {
  const auto key = key_encoding();
  const std::string hash = content_hash(1);
  blake3_hasher base;
  blake3_hasher_init(&base);
  blake3_hasher_update(&base, key.data(), key.size());
  blake3_hasher_update(&base, hash.data(), hash.size());
  std::uint64_t next = 0;
  for (auto _ : state) {
    unsigned best = 0;
    for (std::uint64_t n = next; n < next + NONCES; ++n) {
      std::uint8_t le[8], digest[32];
      for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
      blake3_hasher h = base;
      blake3_hasher_update(&h, le, sizeof le);
      blake3_hasher_finalize(&h, digest, sizeof digest);
      best = std::max(best, leading_zero_bits(std::span<const std::uint8_t, 32>(digest, 32)));
    }
    benchmark::DoNotOptimize(best);
    next += NONCES;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NONCES));
  state.SetLabel("nonces");
}
BENCHMARK(BM_ClonedHasher)->Unit(benchmark::kMillisecond);

void BM_Kernel(benchmark::State& state) {
  const auto kernel = static_cast<PowKernel>(state.range(0));
  if (!pow_kernel_available(kernel)) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  const auto key = key_encoding();
  const std::string hash = content_hash(1);
  std::vector<std::uint8_t> prefix(key);
  prefix.insert(prefix.end(), hash.begin(), hash.end());
  const PowPlan plan = *make_pow_plan(prefix);
  std::uint64_t base = 0;
  for (auto _ : state) {
    // A full mask stops only at a zero first word, so the whole range is searched.
    benchmark::DoNotOptimize(find_candidate(kernel, plan, base, NONCES, 0xFFFFFFFFu));
    base += NONCES;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NONCES));
  state.SetLabel(std::string("nonces, ") + pow_kernel_name(kernel));
}
BENCHMARK(BM_Kernel)
    ->Arg(static_cast<int>(PowKernel::Portable))
    ->Arg(static_cast<int>(PowKernel::Sse41))
    ->Arg(static_cast<int>(PowKernel::Avx2))
    ->Arg(static_cast<int>(PowKernel::Avx512))
    ->Unit(benchmark::kMillisecond);

// Median over distinct content hashes, since solve times spread geometrically.
void BM_Solve24BitsMedian(benchmark::State& state) {
  const auto key = key_encoding();
  constexpr int SOLVES = 21;
  std::vector<double> seconds;
  unsigned seed = 100;
  for (auto _ : state) {
    seconds.clear();
    for (int i = 0; i < SOLVES; ++i) {
      const std::string hash = content_hash(seed++);
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(solve_pow(key, hash, INFERENCE_POW_DIFFICULTY));
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_ms"] = seconds[SOLVES / 2] * 1000;
  state.counters["max_ms"] = seconds.back() * 1000;
  state.SetLabel(std::string("kernel ") + pow_kernel_name(best_pow_kernel()));
}
BENCHMARK(BM_Solve24BitsMedian)->Iterations(1)->Unit(benchmark::kSecond);

// The same solves on the node's proof pool (every core but one), the same nonces found.
void BM_Solve24BitsMedianPooled(benchmark::State& state) {
  const auto key = key_encoding();
  constexpr int SOLVES = 21;
  PowPool pool;
  std::vector<double> seconds;
  unsigned seed = 100;
  for (auto _ : state) {
    seconds.clear();
    for (int i = 0; i < SOLVES; ++i) {
      const std::string hash = content_hash(seed++);
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(pool.solve(key, hash, INFERENCE_POW_DIFFICULTY));
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_ms"] = seconds[SOLVES / 2] * 1000;
  state.counters["max_ms"] = seconds.back() * 1000;
  state.counters["threads"] = pool.threads();
  state.SetLabel(std::string("kernel ") + pow_kernel_name(best_pow_kernel()));
}
BENCHMARK(BM_Solve24BitsMedianPooled)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
