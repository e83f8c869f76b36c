// What turning a large reply into a few rows costs in memory: every
// allocation of this test binary is counted, and the most held at once
// while one reply is projected is compared with the reply's own size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "internal/httpapi/httpapi.hpp"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

constexpr std::size_t kHead = alignof(std::max_align_t);

void* counted(std::size_t n) {
  auto* p = static_cast<char*>(std::malloc(n + kHead));
  if (!p) return nullptr;
  *reinterpret_cast<std::size_t*>(p) = n;
  long long now = g_live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  for (long long m = g_peak.load(); now > m && !g_peak.compare_exchange_weak(m, now);) {
  }
  return p + kHead;
}

void uncounted(void* q) {
  if (!q) return;
  char* p = static_cast<char*>(q) - kHead;
  g_live.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  uncounted(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  uncounted(p);
}

namespace tarnel::httpapi {
namespace {

// The most held at once above what was held before fn ran.
template <typename F>
long long peakOf(F fn) {
  long long base = g_live.load();
  g_peak = base;
  fn();
  return g_peak.load() - base;
}

TEST(HTTPAPIProjectMemory, AnEightMebibyteReplyCutToTenRowsCostsLittleMoreThanItself) {
  std::string body = R"({"data":{"total":1,"items":[)";
  for (int i = 0; body.size() < (8u << 20); ++i) {
    if (i) body += ',';
    body += R"({"id":)" + std::to_string(i) + R"(,"n":"x"})";
  }
  body += "]}}";
  Call c{"GET", "/", "data.items", {{"id", ""}, {"n", ""}}};
  tarnel::Result<data::Result> r;
  long long peak = peakOf([&] { r = project(body, c, 10); });
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Rows.size(), 10u);
  EXPECT_EQ(r->Rows[9], (data::Row{9.0, std::string("x")}));
  EXPECT_TRUE(r->Truncated);
  // The rows and the parser's own buffers: nothing near the size of the
  // reply, let alone a parsed copy of it.
  EXPECT_LT(peak, 1LL << 20) << "bytes held at once while projecting";

  std::printf("projecting %zu bytes to 10 rows held at most %lld bytes at once\n", body.size(), peak);
  // The count sees what is held: a copy of the reply is.
  EXPECT_GT(peakOf([&] { std::string copy = body; }), static_cast<long long>(body.size()));
}

}  // namespace
}  // namespace tarnel::httpapi
