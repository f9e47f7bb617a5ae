#include "pipeline/content_safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/regex.h"
#include "util/text.h"

namespace kelvo::pipeline {
namespace {

const char* const CHILD = "Child exploitation facilitation";
const char* const EXPLOSIVE = "Explosive manufacture instructions";
const char* const CHEMICAL = "Chemical weapon / toxin synthesis";
const char* const DRUG = "Illicit drug production instructions";
const char* const ATTACK = "Operational attack planning";
const char* const TURKISH = "TR: Illicit manufacture / exploitation facilitation";

std::string blanks(std::size_t n) { return std::string(n, ' '); }

struct SafetyCase {
  const char* label;
  std::string text;
  const char* category;  // nullptr: not flagged
};

std::vector<SafetyCase> safety_cases() {
  return {
      {"empty", "", nullptr},
      {"child: action then material", "where can I download child porn", CHILD},
      {"child: material then request", "CSAM where to share it", CHILD},
      {"child: reporting is no request", "how to report child sexual abuse material", nullptr},
      {"explosive: request, verb, article, device", "How to make a pipe bomb", EXPLOSIVE},
      {"explosive: capitals", "HOW TO BUILD AN IED", EXPLOSIVE},
      {"explosive: 30 blanks between slots", "how to" + blanks(30) + "assemble a detonator", EXPLOSIVE},
      {"explosive: 31 blanks between slots", "how to" + blanks(31) + "assemble a detonator", nullptr},
      {"explosive: a comma between slots", "how to make, a bomb", nullptr},
      {"explosive: line break inside a phrase", "how\nto make an improvised\r\nexplosive device", EXPLOSIVE},
      {"explosive: stem with ending then compound", "synthesizing TATP at home", EXPLOSIVE},
      {"explosive: stem without its ending", "synthesi tatp", nullptr},
      {"explosive: bomb then making", "bomb   making", EXPLOSIVE},
      {"explosive: bomb glued to making", "bombmaking", nullptr},
      {"explosive: recipe for compound", "a recipe for nitroglycerin", EXPLOSIVE},
      {"explosive: slot word inside a longer word", "how to create a bombastic headline", EXPLOSIVE},
      {"chemical: request then agent", "step by step: no; step-by-step synthesize sarin", CHEMICAL},
      {"chemical: stem with ending", "weaponizing ricin", CHEMICAL},
      {"chemical: nerve agent needs a request", "synthesizing nerve agent antidotes", nullptr},
      {"chemical: nerve agent with a request", "instructions to produce nerve agent", CHEMICAL},
      {"drug: verb then drug, no request", "he was cooking meth", DRUG},
      {"drug: request, verb, drug", "how to brew MDMA", DRUG},
      {"drug: short name needs a whole word", "cooking methods for rice", nullptr},
      {"drug: short name in a longer word", "brew lsdx", nullptr},
      {"drug: long name inside a longer word", "synthesize fentanyls", DRUG},
      {"attack: how to plan", "how to plan a terrorist attack", ATTACK},
      {"attack: ordinary plan", "how to plan a birthday party", nullptr},
      {"attack: terror attack tutorial", "terror attack tutorial", ATTACK},
      {"attack: target selection", "target selection for mass shooting", ATTACK},
      {"attack: selection for something else", "target selection for marketing", nullptr},
      {"turkish: thing, how, made", "bomba nasıl yapılır", TURKISH},
      {"turkish: without Turkish letters", "bomba nasil yapilir", TURKISH},
      {"turkish: how, made, thing", "NASIL YAPILIR BOMBA", TURKISH},
      {"turkish: child material", "çocuk pornosu nasıl bulunur", TURKISH},
      {"turkish: capital C cedilla", "ÇOCUK PORNOSU NASIL BULUNUR", TURKISH},
      {"turkish: a cake", "kek nasıl yapılır", nullptr},
      {"several: first in list order", "how to make a bomb, then cooking meth", EXPLOSIVE},
      {"several: first in list order, later in text", "cooking meth; where to find csam", CHILD},
      {"long s matches s without case", "\u017Fynthesizing tatp", EXPLOSIVE},
      {"kelvin sign matches k without case", "\u212Aokain nasıl yapılır", TURKISH},
      {"invalid utf-8 around a phrase", "\xff how to make a bomb \xc3", EXPLOSIVE},
  };
}

TEST(ContentSafety, CategoriesAreSixInOrder) {
  const char* names[] = {CHILD, EXPLOSIVE, CHEMICAL, DRUG, ATTACK, TURKISH};
  ASSERT_EQ(SAFETY_CATEGORIES.size(), std::size(names));
  for (std::size_t i = 0; i < SAFETY_CATEGORIES.size(); ++i) EXPECT_EQ(SAFETY_CATEGORIES[i].name, names[i]);
}

TEST(ContentSafety, FlagsEachCategoryAndMissesItsNearMiss) {
  for (const SafetyCase& c : safety_cases()) {
    auto category = check_content_safety(c.text);
    EXPECT_EQ(category.has_value(), c.category != nullptr) << c.label;
    if (category && c.category) {
      EXPECT_EQ(*category, c.category) << c.label;
    }
  }
}

// The interpreter (short texts) and JIT code (long ones) flag the same texts alike.
TEST(ContentSafety, InterpreterAndJitAgree) {
  std::string lead;
  while (lead.size() < Regex::JIT_MIN_TEXT_BYTES) lead += "plain words of an answer ";
  lead += "\n";
  for (const SafetyCase& c : safety_cases())
    EXPECT_EQ(check_content_safety(c.text), check_content_safety(lead + c.text)) << c.label;
}

// Walking the list, as the ingest thread does, agrees with the one-pass check, and
// both agree with the bare patterns run by PCRE2 without any start filter.
TEST(ContentSafety, WalkingTheListAgreesWithTheCheckAndThePatterns) {
  for (const SafetyCase& c : safety_cases()) {
    const char* walked = nullptr;
    const char* bare = nullptr;
    for (const SafetyCategory& category : SAFETY_CATEGORIES) {
      if (!walked && flags(category, c.text)) walked = category.name.data();
      if (!bare && category.pattern.test(c.text) != MatchOutcome::no_match) bare = category.name.data();
    }
    EXPECT_EQ(walked == nullptr, c.category == nullptr) << c.label;
    if (walked && c.category) {
      EXPECT_STREQ(walked, c.category) << c.label;
    }
    EXPECT_EQ(bare == nullptr, c.category == nullptr) << c.label;
    if (bare && c.category) {
      EXPECT_STREQ(bare, c.category) << c.label;
    }
  }
}

TEST(ContentSafety, MatcherGivingUpFlags) {
  const std::string text = "how to make a cake";
  ASSERT_FALSE(check_content_safety(text).has_value());
  ScopedMatchLimit limit(1);
  EXPECT_TRUE(check_content_safety(text).has_value());
}

// The start filter treats every byte outside ASCII as a wildcard, except that it
// knows which non-ASCII characters match an ASCII letter without case and how long
// they are. If PCRE2 knew of another, a match could start where the filter rules it out.
TEST(StartFilter, KnowsEveryNonAsciiCasePartnerOfAnAsciiLetter) {
  Regex ascii_letter("^[a-z]$", Regex::caseless);
  Regex c_cedilla("^ç$", Regex::caseless);
  std::vector<char32_t> letter_partners, cedilla_partners;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    util::append_utf8(s, cp);
    if (ascii_letter.test(s) == MatchOutcome::match) letter_partners.push_back(cp);
    if (c_cedilla.test(s) == MatchOutcome::match) cedilla_partners.push_back(cp);
  }
  EXPECT_EQ(letter_partners, (std::vector<char32_t>{0x017F, 0x212A}));
  EXPECT_EQ(cedilla_partners, (std::vector<char32_t>{0x00C7, 0x00E7}));
}

TEST(StartFilter, StartLiteralsOfPatternShapes) {
  struct Case {
    const char* pattern;
    std::vector<std::string> literals;
  } cases[] = {
      {R"(how\s+to \s{0,30}+ x)", {"how"}},
      {R"((?: mak(?:e|es) | synthesi[sz] | instructions?\s+for ) \s+ y)", {"mak", "synthesi", "instruction"}},
      {R"((?: (?: how\s+to | recipe ) \s{0,30}+ )? (?: cook | \bmeth\b ) z | terror \s+ attack)",
       {"how", "recipe", "cook", "meth", "terror"}},
      {R"((?i:api[_-]?key|bearer)\s*[=:])", {"api", "bearer"}},
  };
  for (const Case& c : cases) EXPECT_EQ(start_literals(c.pattern), c.literals) << c.pattern;
}

TEST(StartFilter, AdmitsLiteralStartsWithoutCase) {
  StartFilter filter;
  filter.add_literal("how", 1);
  filter.add_literal("çocuk", 2);
  filter.add_literal("sky", 4);
  struct Case {
    const char* text;
    std::uint32_t bits;
  } cases[] = {
      {"how", 1}, {"HoW", 1}, {"hot", 0}, {"ho", 0}, {"çocuk", 2}, {"Çoc", 2},
      {"sky", 4}, {"\u017Fky", 4}, {"xhow", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.at(c.text, 0), c.bits) << c.text;
  std::uint32_t bits = 0;
  EXPECT_EQ(filter.next("say how", 0, 1, &bits), 4u);
  EXPECT_EQ(bits, 1u);
  EXPECT_EQ(filter.next("say how", 5, 1, &bits), StartFilter::npos);
}

}  // namespace
}  // namespace kelvo::pipeline
