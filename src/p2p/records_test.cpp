/*
 * Tests the JSON writers against exact golden strings, and the readers against tables of accepted
 * and refused payloads. Most cases depend on how the reader tells integers from float text, fills
 * positional arrays in table order, skips unknown members, and enforces the required, duplicate
 * and range rules. Readable cases are also compared back to the record they came from.
 */
#include "p2p/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvo::p2p {
namespace {

SwarmQueryRequest sample_query() {
  // Positional order: request_id, asker_peer_id, question, simhash, min_similarity, signature.
  return {"ab", "P", "why?", 1, 85.0f, {1, 2, 255}};
}

TEST(RecordJson, WriterGoldenBytes) {
  EXPECT_EQ(to_json(sample_query()),
            R"({"request_id":"ab","asker_peer_id":"P","question":"why?","simhash":1,"min_similarity":85.0,)"
            R"("signature":[1,2,255]})");

  // The largest uint64 simhash must be written in full, and quotes, backslashes, tabs and newlines
  // must be escaped.
  SwarmQueryResponse resp{"r1", "12D3", "q\"\\", "a\tb\n", 18446744073709551615ull, "OpenAI", "gpt-4o",
                          "ab12", "42", {}};
  EXPECT_EQ(to_json(resp),
            R"({"request_id":"r1","responder_peer_id":"12D3","question":"q\"\\","content":"a\tb\n",)"
            R"("simhash":18446744073709551615,"provider":"OpenAI","model":"gpt-4o","content_hash":"ab12",)"
            R"("pow":"42","signature":[]})");

  SwarmInferenceMessage inf;
  inf.question = std::string("\x1f\x7f") + "\xc3\xa9\b\f\r";
  inf.content = "c";
  inf.timestamp = -5;
  inf.simhash = 0;
  inf.provider = "p";
  inf.model = "m";
  inf.hop_ttl = 8;
  inf.is_truncated = true;
  // author must not appear in the output.
  inf.author = "never written";
  EXPECT_EQ(to_json(inf), "{\"question\":\"\\u001f\x7f\xc3\xa9\\b\\f\\r\",\"content\":\"c\",\"timestamp\":-5,"
                          "\"simhash\":0,\"provider\":\"p\",\"model\":\"m\",\"content_hash\":\"\",\"hop_ttl\":8,"
                          "\"is_truncated\":true,\"pow\":\"\",\"signature\":[]}");

  SwarmTombstoneMessage tomb{"h", 7, 1700000000, "me", "spam", {0}};
  EXPECT_EQ(to_json(tomb), R"({"content_hash":"h","simhash":7,"timestamp":1700000000,"reporter_peer_id":"me",)"
                           R"("reason":"spam","signature":[0]})");
}

TEST(RecordJson, FloatTextIsShortestAndExact) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {85.0f, "85.0"}, {0.0f, "0.0"}, {99.5f, "99.5"}, {-0.0f, "-0.0"}, {0.1f, "0.1"}, {100.0f, "100.0"},
      {std::nextafter(100.0f, 1000.0f), "100.00001"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SwarmQueryRequest q = sample_query();
    q.min_similarity = c.value;
    const std::string json = to_json(q);
    const std::string expect = std::string("\"min_similarity\":") + c.text + ",";
    EXPECT_NE(json.find(expect), std::string::npos) << json;
    if (std::isfinite(c.value)) {
      auto back = query_request_from_json(json);
      ASSERT_TRUE(back) << back.error();
      // Comparing bits tells -0.0 from 0.0, which == would not.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(back->min_similarity), std::bit_cast<std::uint32_t>(c.value)) << c.text;
    } else {
      EXPECT_FALSE(query_request_from_json(json)) << "null is no float";
    }
  }
}

TEST(RecordJson, RoundTripsEveryRecord) {
  // author stays empty because the readers never set it, so the equality covers every member.
  SwarmInferenceMessage inf{"q", "c", -1, 99, "p", "m", "h", 0, false, "7", {9, 8}, ""};
  auto inf_back = inference_from_json(to_json(inf));
  ASSERT_TRUE(inf_back) << inf_back.error();
  EXPECT_EQ(*inf_back, inf);
  SwarmQueryResponse resp{"r", "p", "q", "c", 5, "pr", "mo", "h", "1", {3}};
  EXPECT_EQ(query_response_from_json(to_json(resp)).value(), resp);
  // An INT64_MIN timestamp, an empty reason and an empty signature all survive the trip.
  SwarmTombstoneMessage tomb{"h", 1, INT64_MIN, "me", "", {}};
  EXPECT_EQ(tombstone_from_json(to_json(tomb)).value(), tomb);
}

TEST(RecordJson, QueryReaderTable) {
  const SwarmQueryRequest base = sample_query();
  struct Case {
    const char* name;
    std::string payload;
    bool readable;
  };
  // Each payload is checked only for whether it reads. The cases cover key order, white space,
  // skipped unknown members (a repeated key inside one is allowed), positional length, trailing
  // data, top-level non-records, integer versus float text, signature byte ranges and invalid
  // string text.
  const Case cases[] = {
      {"reordered", R"({"signature":[1,2,255],"min_similarity":85,"simhash":1,"question":"why?","asker_peer_id":"P","request_id":"ab"})", true},
      {"white space around", " \t\r\n" + to_json(base) + " \n", true},
      {"unknown members skipped", R"({"x":{"a":[1,{"b":null}],"a":2},"request_id":"ab","asker_peer_id":"P","question":"why?","simhash":1,"min_similarity":85.0,"signature":[1,2,255],"y":[]})", true},
      {"positional", R"(["ab","P","why?",1,85.0,[1,2,255]])", true},
      {"escapes and surrogate pair", R"({"request_id":"\u0061b","asker_peer_id":"P","question":"why?","simhash":1,"min_similarity":85.0,"signature":[1,2,255]})", true},
      {"duplicate member", R"({"request_id":"ab","request_id":"ab","asker_peer_id":"P","question":"why?","simhash":1,"min_similarity":85.0})", false},
      {"missing question", R"({"request_id":"ab","asker_peer_id":"P","simhash":1,"min_similarity":85.0})", false},
      {"capitalised name is another member", R"({"request_id":"ab","asker_peer_id":"P","Question":"why?","simhash":1,"min_similarity":85.0})", false},
      {"positional four values", R"(["ab","P","why?",1])", false},
      {"positional seven values", R"(["ab","P","why?",1,85.0,[],1])", false},
      {"two objects", to_json(base) + to_json(base), false},
      {"trailing garbage", to_json(base) + "x", false},
      {"empty payload", "", false},
      {"string value", R"("ab")", false},
      {"null value", "null", false},
      {"byte-order mark", "\xEF\xBB\xBF" + to_json(base), false},
      {"simhash 1.0", R"(["ab","P","why?",1.0,85.0])", false},
      {"simhash 1e3", R"(["ab","P","why?",1e3,85.0])", false},
      {"simhash negative", R"(["ab","P","why?",-1,85.0])", false},
      {"simhash above 64 bits", R"(["ab","P","why?",18446744073709551616,85.0])", false},
      {"min_similarity null", R"(["ab","P","why?",1,null])", false},
      {"min_similarity string", R"(["ab","P","why?",1,"85"])", false},
      {"min_similarity beyond double", R"(["ab","P","why?",1,1e400])", false},
      {"signature as string", R"(["ab","P","why?",1,85.0,"AQL/"])", false},
      {"signature byte 256", R"(["ab","P","why?",1,85.0,[256]])", false},
      {"signature byte -1", R"(["ab","P","why?",1,85.0,[-1]])", false},
      {"signature byte float", R"(["ab","P","why?",1,85.0,[1.0]])", false},
      {"signature nested", R"(["ab","P","why?",1,85.0,[[1]]])", false},
      {"lone surrogate", R"(["\ud800","P","why?",1,85.0])", false},
      {"invalid utf-8", "[\"\xff\",\"P\",\"why?\",1,85.0]", false},
      {"question number", R"(["ab","P",3,1,85.0])", false},
  };
  for (const auto& c : cases) {
    auto r = query_request_from_json(c.payload);
    EXPECT_EQ(static_cast<bool>(r), c.readable) << c.name << ": " << (r ? "" : r.error());
  }
  // Readable forms give back the same record.
  EXPECT_EQ(query_request_from_json(cases[0].payload).value(), base);
  EXPECT_EQ(query_request_from_json(cases[3].payload).value(), base);
  // An integer 85 for min_similarity reads as 85.0f, and a positional array may stop before
  // signature.
  auto no_sig = query_request_from_json(R"(["ab","P","why?",1,85])").value();
  EXPECT_TRUE(no_sig.signature.empty());
  EXPECT_EQ(no_sig.min_similarity, 85.0f);
  // A surrogate-pair escape reads back as a four-byte UTF-8 sequence.
  EXPECT_EQ(query_request_from_json(R"(["ab","P","\ud83d\ude00",1,85])").value().question, "\xF0\x9F\x98\x80");
  // A number beyond the 32-bit range reads as an infinity (refused later by the checks).
  EXPECT_TRUE(std::isinf(query_request_from_json(R"(["ab","P","why?",1,1e39])").value().min_similarity));
  // Decimal text is rounded once, straight to float: through a double this just-above-halfway
  // value would land on the tie and round down to 1.0.
  EXPECT_EQ(query_request_from_json(R"(["ab","P","why?",1,1.0000000596046447753906251])").value().min_similarity,
            std::nextafter(1.0f, 2.0f));
  // The diagnostic of a short array names the record's member count.
  EXPECT_NE(query_request_from_json(R"(["ab"])").error().find("6"), std::string::npos);
}

// Every readable case must also keep timestamp -3 and an empty author, and hop_ttl must be 16 when
// absent.
TEST(RecordJson, InferenceReaderTable) {
  const std::string head = R"("question":"q","content":"c","timestamp":-3,"simhash":4,"provider":"p","model":"m")";
  struct Case {
    const char* name;
    std::string payload;
    bool readable;
    int hop_ttl;  // expected when readable
  };
  const Case cases[] = {
      {"hop_ttl missing reads 16", "{" + head + "}", true, 16},
      {"hop_ttl 0 reads", "{" + head + R"(,"hop_ttl":0})", true, 0},
      {"hop_ttl 255 reads", "{" + head + R"(,"hop_ttl":255})", true, 255},
      {"hop_ttl 256", "{" + head + R"(,"hop_ttl":256})", false, 0},
      {"hop_ttl -1", "{" + head + R"(,"hop_ttl":-1})", false, 0},
      {"hop_ttl 8.0", "{" + head + R"(,"hop_ttl":8.0})", false, 0},
      {"author member ignored", "{" + head + R"(,"author":"12D3KooWfake","hop_ttl":3})", true, 3},
      {"positional required only", R"(["q","c",-3,4,"p","m"])", true, 16},
      {"positional with ttl", R"(["q","c",-3,4,"p","m","h",9,false,"1",[]])", true, 9},
      {"positional twelve", R"(["q","c",-3,4,"p","m","h",9,false,"1",[],"a"])", false, 0},
      {"positional five", R"(["q","c",-3,4,"p"])", false, 0},
      {"timestamp below i64", "{" + head.substr(0, head.find("-3")) + R"(-9223372036854775809,"simhash":4,"provider":"p","model":"m"})", false, 0},
      {"timestamp above i64", R"(["q","c",9223372036854775808,4,"p","m"])", false, 0},
      {"is_truncated as 1", "{" + head + R"(,"is_truncated":1})", false, 0},
  };
  // ASSERT stops at the first readability mismatch, so the later field checks never touch a failed
  // Result.
  for (const auto& c : cases) {
    auto r = inference_from_json(c.payload);
    ASSERT_EQ(static_cast<bool>(r), c.readable) << c.name << ": " << (r ? "" : r.error());
    if (!r) continue;
    EXPECT_EQ(r->hop_ttl, c.hop_ttl) << c.name;
    EXPECT_EQ(r->timestamp, -3) << c.name;
    EXPECT_TRUE(r->author.empty()) << c.name;
  }
  // The inference has eleven members, six of them required.
  EXPECT_NE(inference_from_json(R"(["q"])").error().find("11"), std::string::npos);
}

TEST(RecordJson, ResponseAndTombstoneReaders) {
  // The seven required values are enough; the optional content_hash, pow and signature stay empty.
  auto resp = query_response_from_json(R"(["r","p","q","c",1,"pr","mo"])");
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_TRUE(resp->content_hash.empty() && resp->pow.empty() && resp->signature.empty());
  EXPECT_NE(query_response_from_json(R"(["r"])").error().find("10"), std::string::npos);
  // Leaving out model fails in object form too.
  EXPECT_FALSE(query_response_from_json(R"({"request_id":"r","responder_peer_id":"p","question":"q","content":"c","simhash":1,"provider":"pr"})"));

  // Members in reverse order, with no signature.
  auto tomb = tombstone_from_json(R"({"reason":"x","reporter_peer_id":"me","timestamp":-1,"simhash":2,"content_hash":"h"})");
  ASSERT_TRUE(tomb) << tomb.error();
  EXPECT_EQ(tomb->timestamp, -1);
  EXPECT_TRUE(tomb->signature.empty());
  // The tombstone has 6 members, 5 of them required.
  EXPECT_NE(tombstone_from_json(R"(["h",2])").error().find("6"), std::string::npos);
  // A signature of 63 bytes reads; the signature check refuses it later.
  std::string sig63 = "[";
  for (int i = 0; i < 63; ++i) sig63 += (i ? ",7" : "7");
  sig63 += "]";
  // Positional form with the byte array as the sixth value; the reader sets no length limit on it.
  auto t63 = tombstone_from_json(R"(["h",2,3,"me","x",)" + sig63 + "]");
  ASSERT_TRUE(t63);
  EXPECT_EQ(t63->signature.size(), 63u);
}

}  // namespace
}  // namespace kelvo::p2p
