// How long each operation waits for the store's lock and how long it holds
// it, as histograms per operation, recorded by the lock's holder (MutexLock).
// Built only with -DKV_LOCK_STATS=ON (the KV_LOCK_STATS macro); without it
// nothing is recorded and no clock is read.
#pragma once

#include <cstdint>
#include <cstdio>

// GetMiss is the second hold of a get that missed the cache.
enum class LockedOp { Get = 0, Put = 1, Del = 2, GetMiss = 3 };

#ifdef KV_LOCK_STATS

#include <time.h>

#include <array>

// Wait and hold times of one cache's operations. Invariant: every field is
// written only by the holder of the cache's mutex, which records before it
// unlocks; report() is called with the mutex held or once no worker runs.
class LockStats {
 public:
  static constexpr int kOps = 4;

  void record(LockedOp op, uint64_t waitNs, uint64_t holdNs) {
    Series& s = series_[static_cast<int>(op)];
    s.wait.add(waitNs);
    s.hold.add(holdNs);
  }

  // One line per operation and measure: count, mean and percentiles in us.
  void report(std::FILE* out, const char* tag) const {
    static const char* const kNames[kOps] = {"get", "put", "del", "get-miss"};
    for (int op = 0; op < kOps; ++op) {
      const Series& s = series_[op];
      if (s.hold.count() == 0) continue;
      s.wait.print(out, tag, kNames[op], "wait");
      s.hold.print(out, tag, kNames[op], "hold");
    }
  }

  static uint64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }

 private:
  // Log-linear buckets: exact below 32 ns, then 16 per power of two (under
  // 6.3 % error), up to about 18 minutes.
  class Histogram {
   public:
    void add(uint64_t ns) {
      ++counts_[index(ns)];
      ++count_;
      sum_ += ns;
    }
    uint64_t count() const { return count_; }
    void print(std::FILE* out, const char* tag, const char* op, const char* what) const {
      std::fprintf(out,
                   "LOCKSTATS cache=%s op=%s %s count=%llu mean_us=%.2f p50_us=%.2f p90_us=%.2f p99_us=%.2f "
                   "p999_us=%.2f\n",
                   tag, op, what, static_cast<unsigned long long>(count_),
                   count_ ? static_cast<double>(sum_) / static_cast<double>(count_) / 1000.0 : 0.0,
                   quantile(0.5) / 1000.0, quantile(0.9) / 1000.0, quantile(0.99) / 1000.0, quantile(0.999) / 1000.0);
    }

   private:
    static constexpr int kSub = 16;
    static constexpr int kBuckets = kSub * 38;
    static int index(uint64_t v) {
      if (v < 2 * kSub) return static_cast<int>(v);
      int msb = 63 - __builtin_clzll(v);
      int shift = msb - 4;  // keep the top five bits: 16 sub-buckets
      int i = (shift + 1) * kSub + static_cast<int>((v >> shift) - kSub);
      return i < kBuckets ? i : kBuckets - 1;
    }
    static double middle(int i) {
      if (i < 2 * kSub) return i;
      int shift = i / kSub - 1;
      double low = static_cast<double>(static_cast<uint64_t>(i % kSub + kSub) << shift);
      return low + static_cast<double>(1ull << shift) / 2;
    }
    double quantile(double q) const {
      uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count_));
      uint64_t seen = 0;
      for (int i = 0; i < kBuckets; ++i) {
        seen += counts_[i];
        if (seen > rank) return middle(i);
      }
      return 0;
    }
    std::array<uint64_t, kBuckets> counts_{};
    uint64_t count_ = 0;
    uint64_t sum_ = 0;
  };
  struct Series {
    Histogram wait;
    Histogram hold;
  };
  std::array<Series, kOps> series_{};
};

#else

// Without statistics: nothing to record.
class LockStats {
 public:
  void report(std::FILE*, const char*) const {}
};

#endif
