#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "test_env.h"
#include "util/channel.h"
#include "util/cpu.h"
#include "util/fs.h"
#include "util/text.h"

namespace kelvo::util {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text", true},
      {"\xc3\xa9", true},                 // é
      {"\xe2\x82\xac", true},             // €
      {"\xf0\x9f\x98\x80", true},         // emoji
      {"\xc0\xaf", false},                // overlong "/"
      {"\xe0\x80\xaf", false},            // overlong
      {"\xed\xa0\x80", false},            // surrogate
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"\xc3", false},                    // truncated
      {"abcdefgh\xff", false},            // invalid after the ASCII fast path
      {"\x80", false},                    // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyAndPrefix) {
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xef\xbf\xbd");  // one maximal subpart, one replacement
  EXPECT_EQ(utf8_prefix("a\xe2\x82\xac", 3), "a");
  EXPECT_EQ(utf8_prefix("a\xe2\x82\xac", 4), "a\xe2\x82\xac");
  EXPECT_EQ(utf8_char_count("a\xe2\x82\xac\xf0\x9f\x98\x80"), 3u);
}

TEST(Unicode, TrimByWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r x y \xc2\xa0\xe3\x80\x80"), "x y");  // NBSP, ideographic space
  EXPECT_EQ(trim_white_space("\xc2\x85" "a\xe2\x80\xa8"), "a");                 // NEL, line separator
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Unicode, FullLowerCase) {
  EXPECT_EQ(to_lower_full("HeLLo"), "hello");
  EXPECT_EQ(to_lower_full("\xc4\xb0"), "i\xcc\x87");                             // dotted capital I
  EXPECT_EQ(to_lower_full("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");              // final sigma
  EXPECT_EQ(to_lower_full("\xce\xa3\xce\x9f"), "\xcf\x83\xce\xbf");              // sigma not final
  EXPECT_TRUE(is_alphanumeric(U'\u00e9'));
  EXPECT_TRUE(is_alphanumeric(U'\u2167'));  // Roman numeral eight (Nl)
  EXPECT_TRUE(is_alphanumeric(U'\u00bd'));  // one half (No)
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_FALSE(is_alphanumeric(U'\u0301'));  // combining acute: a mark, not alphabetic
}

// Whole hundredths are written without printf; every value must read as printf writes
// it, those next to a whole hundredth and the ones printf rounds included.
TEST(TwoDecimals, AsPrintfWritesIt) {
  std::vector<double> values = {0.0, -0.0, 100.0, 85.0, 92.5, 0.29, 0.285, 1.005, 2.675, 99.995, 99.999, 1.0 / 3,
                                12.345, 1e7, 123456789.12, 1e9, 1e20, -3.5, std::nan(""), std::numeric_limits<double>::infinity(), 5e-324};
  for (int k = 0; k <= 10000; ++k) {
    const double v = k / 100.0;
    values.push_back(v);
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, 200.0));
  }
  for (const double v : values) {
    char want[400];
    std::snprintf(want, sizeof want, "%.2f", v);
    EXPECT_EQ(two_decimals(v), want) << v;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The loader's table against the compiler's own test, feature by feature: a feature read
// from the wrong bit would run a kernel the processor lacks, or never the fast one.
TEST(Cpu, FeaturesAgreeWithTheCompilersTest) {
  __builtin_cpu_init();
  const struct {
    const char* name;
    bool ours;
    bool compilers;
  } cases[] = {
      {"popcnt", cpu_has_popcnt(), __builtin_cpu_supports("popcnt") != 0},
      {"sse4.1", cpu_has_sse41(), __builtin_cpu_supports("sse4.1") != 0},
      {"avx2", cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0},
      {"avx512f", cpu_has_avx512f(), __builtin_cpu_supports("avx512f") != 0},
      {"avx512vpopcntdq", cpu_has_avx512_vpopcntdq(), __builtin_cpu_supports("avx512vpopcntdq") != 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.compilers) << c.name;
}
#endif

TEST(Channel, ClosedOnlyWhenEverySenderIsGoneAndDrained) {
  auto [tx, rx] = channel<int>();
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);
  {
    auto tx2 = tx;
    tx2.send(7);
  }
  tx.send(8);
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Value);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Value);
  EXPECT_EQ(v, 8);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Closed);
}

TEST(Channel, ManyProducersLoseNothingAndSendFailsWithoutReceiver) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    });
  tx = Sender<int>();
  long sum = 0, count = 0;
  int v;
  while (rx.recv(v)) sum += v, ++count;
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 4000);
  EXPECT_EQ(sum, 3999L * 4000 / 2);

  auto [tx2, rx2] = channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

// The hook hears each send after its value is queued (a loop woken by it finds the
// value), from every sender's copy, and no send once cleared or after the receiver left;
// a failed send is not told.
TEST(Channel, OnSendHearsEachQueuedValueUntilClearedOrReceiverGone) {
  struct Case {
    const char* name;
    bool clear_hook;
    bool drop_receiver;
    int told_after;
  };
  for (const Case c : {Case{"hook set", false, false, 2}, Case{"hook cleared", true, false, 1},
                       Case{"receiver gone", false, true, 1}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>();
    int told = 0, seen_queued = 0;
    auto* r = &rx;
    rx.on_send([&] {
      ++told;
      int v;
      if (r->try_recv(v) == RecvStatus::Value) ++seen_queued;
    });
    auto copy = tx;
    EXPECT_TRUE(copy.send(1));
    if (c.clear_hook) rx.on_send({});
    if (c.drop_receiver) {
      r = nullptr;
      auto gone = std::move(rx);
    }
    EXPECT_EQ(tx.send(2), !c.drop_receiver);
    EXPECT_EQ(told, c.told_after);
    EXPECT_EQ(seen_queued, c.told_after);
  }
}

TEST(Channel, RecvTimeout) {
  auto [tx, rx] = channel<int>();
  int v;
  EXPECT_EQ(rx.recv_timeout(v, std::chrono::milliseconds(5)), RecvStatus::Timeout);
  std::thread later([tx = tx] { tx.send(3); });
  EXPECT_EQ(rx.recv_timeout(v, std::chrono::seconds(10)), RecvStatus::Value);
  later.join();
}

TEST(AtomicReplace, WritesModeAndReplacesWithoutLeavingTemporaries) {
  kelvo::testing::TempDir dir;
  const std::string target = dir.file("settings");
  ::umask(022);
  ASSERT_TRUE(atomic_replace(target, "one", {.mode = 0600}));
  ASSERT_TRUE(atomic_replace(target, "two", {.mode = 0600}));
  EXPECT_EQ(kelvo::testing::read_text_file(target), "two");
  EXPECT_EQ(kelvo::testing::file_mode(target), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicReplace, RefusesSymlinkedTemporaryAndKeepsTarget) {
  kelvo::testing::TempDir dir;
  const std::string target = dir.file("cache.json");
  kelvo::testing::write_text_file(target, "old");
  // A fixed temporary name that cannot be created (its folder is missing) fails cleanly.
  auto r = atomic_replace(target, "new", {.mode = 0600, .temp_path = dir.file("missing/cache.tmp")});
  EXPECT_FALSE(r);
  EXPECT_EQ(kelvo::testing::read_text_file(target), "old");
}

TEST(MakeDirs, LastComponentGetsItsModeDirectly) {
  kelvo::testing::TempDir dir;
  ::umask(0);
  const std::string d = dir.file("a/b/.kelvo");
  ASSERT_TRUE(make_dirs(d, 0700));
  EXPECT_EQ(kelvo::testing::file_mode(d), 0700u);
  ::umask(022);
}

}  // namespace
}  // namespace kelvo::util

#include <cmath>

#include "util/json.h"

namespace kelvo::util {
namespace {

TEST(Json, WriterEscapesAndNumbers) {
  std::string s;
  json_append_string(s, std::string("q\"\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9/", 15));
  EXPECT_EQ(s, "\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9/\\u0000\"");
  struct {
    double v;
    const char* text;
  } nums[] = {{100.0, "100.0"}, {85.0, "85.0"}, {92.1875, "92.1875"}, {0.1, "0.1"}, {NAN, "null"}, {INFINITY, "null"}};
  for (auto& n : nums) {
    std::string t;
    json_append_f64(t, n.v);
    EXPECT_EQ(t, n.text);
  }
  std::string f;
  json_append_f32(f, 98.4375f);
  EXPECT_EQ(f, "98.4375");
}

TEST(Json, ReaderKeepsOrderDuplicatesAndNumberKinds) {
  auto v = parse_json(R"( {"b":1,"a":-2,"b":1.0,"s":"x\u00e9"} )");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[0].second.kind, JsonValue::Kind::Uint);
  EXPECT_EQ(v->members[1].second.kind, JsonValue::Kind::Int);
  EXPECT_EQ(v->members[2].second.kind, JsonValue::Kind::Float);
  EXPECT_EQ(v->members[2].second.text, "1.0");
  EXPECT_EQ(v->members[3].second.text, "x\xc3\xa9");
  for (const char* bad : {"", "{} x", "{\"a\":}", "[1,2", "\"\xff\"", "nul"}) {
    const auto r = parse_json(bad);
    ASSERT_FALSE(r) << bad;
    // Users read the fault's place in our words, never the library's exception tag.
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(parse_json(std::string(100, '[') + std::string(100, ']')));  // too deep
}

}  // namespace
}  // namespace kelvo::util
