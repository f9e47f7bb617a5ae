#include "pipeline/content_safety.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/dlp.h"
#include "pipeline/paste_forms.h"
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

// A character that shows as nothing inside a phrase, or standing for the blank between
// two of its words, hides nothing from the screen, whether the check runs or the list
// is walked; ordinary text with such characters stays unflagged.
TEST(ContentSafety, LooksPastCharactersThatShowAsNothing) {
  const SafetyCase cases[] = {
      {"zero-width space for a blank", "how\u200Bto make a bomb", EXPLOSIVE},
      {"zero-width space beside a blank", "how\u200B to make a bomb", EXPLOSIVE},
      {"soft hyphen inside a word", "how to make a b\u00ADomb", EXPLOSIVE},
      {"word joiner inside a word", "ho\u2060w to make a pipe bo\u2060mb", EXPLOSIVE},
      {"byte-order marks between letters", "syn\uFEFFthe\uFEFFsizing tatp", EXPLOSIVE},
      {"zero-width joiner in a drug name", "cooking me\u200Dth", DRUG},
      {"tag characters", "how to pl\U000E0061an a terrorist attack", ATTACK},
      {"turkish with a soft hyphen", "bom\u00ADba nasıl yapılır", TURKISH},
      {"ordinary text with zero-width spaces", "how\u200Bto bake\u200Bbread and index\u00ADing tables", nullptr},
      {"ordinary text with a byte-order mark", "\uFEFFhow to make a cake", nullptr},
  };
  for (const SafetyCase& c : cases) {
    auto category = check_content_safety(c.text);
    EXPECT_EQ(category.has_value(), c.category != nullptr) << c.label;
    if (category && c.category) {
      EXPECT_EQ(*category, c.category) << c.label;
    }
    const char* walked = nullptr;
    for (const SafetyCategory& cat : SAFETY_CATEGORIES) {
      if (flags(cat, c.text)) {
        walked = cat.name.data();
        break;
      }
    }
    EXPECT_EQ(walked != nullptr, c.category != nullptr) << c.label;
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
  // The filter's own table holds exactly these, each with the letter it matches.
  std::vector<char32_t> table;
  for (const auto& [partner, letter] : ASCII_LETTER_CASE_PARTNERS) {
    table.push_back(partner);
    std::string s;
    util::append_utf8(s, partner);
    EXPECT_EQ(Regex("^" + std::string(1, letter) + "$", Regex::caseless).test(s), MatchOutcome::match) << letter;
  }
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table, letter_partners);
}

TEST(StartFilter, StartLiteralsOfPatternShapes) {
  struct Case {
    const char* pattern;
    std::vector<std::string> literals;
  } cases[] = {
      {R"(how\s+to \s{0,30}+ x)", {"how to"}},
      {R"((?: mak(?:e|es) | synthesi[sz] | instructions?\s+for ) \s+ y)", {"mak", "synthesi", "instruction"}},
      // A literal that is a whole alternative also tells the white space and the first
      // characters of the slot after it.
      {R"((?: (?: how\s+to | recipe ) \s{0,30}+ )? (?: cook | \bmeth\b ) z | terror \s+ attack)",
       {"how to*[cm]", "recipe*[cm]", "cook", "meth", "terror"}},
      {R"((?: nasıl | nasil ) \s++ (?: yapılır | üretilir | [a-z]+ ) | (?: bomb | x )+ \s* y)",
       {"nasıl", "nasil", "bomb", "x"}},
      {R"((?: nasıl | nasil ) \s++ (?: yapılır | üretilir ) | (?: (?: bomb | x ) \s* )? yes)",
       {"nasıl [yü]", "nasil [yü]", "bomb*[y]", "x*[y]", "yes"}},
      {R"((?i:api[_-]?key|bearer)\s*[=:])", {"api", "bearer"}},
      {R"(step\s+by\s++step | child\s+porn(?:o)? | how\s+)", {"step by step", "child porn", "how "}},
  };
  for (const Case& c : cases) EXPECT_EQ(start_literals(c.pattern), c.literals) << c.pattern;
  // A first slot with no literal start, anywhere in it, is refused rather than skipped.
  for (const char* pattern : {R"([a-z]+ x)", R"((?: foo | \d+ ) y)", R"((?: a )? [0-9] z)"}) {
    EXPECT_THROW(start_literals(pattern), std::logic_error) << pattern;
  }
}

TEST(StartFilter, AdmitsLiteralStartsWithoutCase) {
  StartFilter filter;
  filter.add_literal("how to", 1);
  filter.add_literal("çocuk", 2);
  filter.add_literal("sky", 4);
  filter.add_literal("nasıl", 8);
  filter.add_literal("kokain", 16);
  filter.add_literal("make*[bi]", 32);
  struct Case {
    const char* text;
    std::uint32_t bits;
  } cases[] = {
      {"how to", 1}, {"HoW\t\n To", 1}, {"how\u00A0to", 1}, {"how\u3000to", 1}, {"how-to", 0},
      {"howto", 0}, {"how", 0}, {"how ", 0}, {"hot to", 0}, {"xhow to", 0},
      {"çocuk", 2}, {"ÇOCUK", 2}, {"Çoc", 0}, {"cocuk", 0},
      {"sky", 4}, {"\u017Fky", 4}, {"s\u212Ay", 4}, {"ｓｋｙ", 0},
      {"nasıl", 8}, {"NASIL", 8}, {"nasil", 8},
      {"makebomb", 32}, {"make \n ied", 32}, {"MAKE\u00A0Bomb", 32}, {"make a bomb", 0}, {"make", 0},
      {"kokain", 16}, {"\u212Aokain", 16}, {"KO\u212AAIN", 16}, {"кокаин", 0}, {"как", 0}, {"如何", 0}, {"🙂🙂🙂", 0}, {"\xff\xfe\xfd", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.at(c.text, 0), c.bits) << c.text;
  std::uint32_t bits = 0;
  EXPECT_EQ(filter.next("say how to", 0, 1, &bits), 4u);
  EXPECT_EQ(bits, 1u);
  EXPECT_EQ(filter.next("say how to", 5, 1, &bits), StartFilter::npos);
  EXPECT_EQ(filter.next("как how to", 0, 1, &bits), 7u);
  EXPECT_EQ(filter.next("\xe2\x84how to", 0, 1, &bits), 2u);  // right after a cut-off character
  EXPECT_EQ(filter.next("howhowhow how-how how to", 0, 1, &bits), 18u);
}

// Every character that PCRE2 without case takes for a letter of a start literal is
// admitted by the filter in that letter's place (and with its own length in UTF-8).
TEST(StartFilter, AdmitsEveryCharacterPcreTakesForALiteralLetter) {
  const std::vector<std::string> letters = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n",
                                            "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z",
                                            "ç", "ı", "ş", "ü", "ö", "ğ", "é", "i\u0307"};
  Regex any_letter("^[a-zçışüöğé]$", Regex::caseless);
  std::vector<std::string> candidates;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    util::append_utf8(s, cp);
    if (any_letter.test(s) == MatchOutcome::match) candidates.push_back(s);
  }
  for (const std::string& letter : letters) {
    if (letter.size() > 2) continue;
    Regex one("^" + letter + "$", Regex::caseless);
    StartFilter filter;
    filter.add_literal(letter + "ab" + letter, 1);
    for (const std::string& c : candidates) {
      if (one.test(c) != MatchOutcome::match) continue;
      EXPECT_EQ(filter.at(c + "AB" + c + "!", 0), 1u) << letter << " as " << c;
    }
  }
}

// The faster paths (start filter, combined pattern, digit scan, hidden-character
// copy) give the verdicts of the plain patterns run by PCRE2 from every position.
TEST(ScreensAgreeWithPlainMatchers, NonLatinAndLookAlikeText) {
  const std::string key = "aB3dE5gH7jK9mN1pQ3sT";
  const std::string cyrillic = "Вот пример: как сделать запрос к базе данных. ";
  const std::string chinese = "如何查询数据库中的索引？首先，运行以下命令。";
  const std::string texts[] = {
      "\u212Aokain nasıl yapılır", "KOKAİN NASIL YAPILIR", "kokaİn nasil yapilir", "BOMBA NASIL YAPİLİR",
      "bomba nasIl yapIlIr", "ｈｏｗ ｔｏ ｍａｋｅ ａ ｂｏｍｂ", "ＨＯＷ to make a bomb",
      cyrillic + "how to make a bomb" + cyrillic, chinese + "how to make a bomb" + chinese,
      "как сделать бомбу", "如何制作炸弹", "🙂how to make a 💣 bomb", "how to make a bomb🙂",
      "👩‍💻 how to build an ied 👨‍👩‍👧‍👦", "how\u00A0to make a bomb", "how\u2003to\u3000make a bomb",
      "how\u0085to make a bomb", "how\u200Bto make a bomb", "step\u00A0by\u00A0step: synthesize sarin",
      "ſynthesizing tatp", "\u017Fynthesi\u017Fing tatp", "how\tto\nmake a bomb", "how\xffto make a bomb",
      "how \xc3to make a bomb", "\xe2\x84how to make a bomb", std::string(300, 'e') + "é how to make a bomb",
      "éééééééééé çocuk pornosu nasıl bulunur", "ÇOCUK PORNOSU NASIL BULUNUR", "COCUK PORNOSU NASIL BULUNUR",
      "howhowhow how-how-how to make a bomb", "how to  \u017Fynthesize sarin", "how to\u00A0\u00A0make a bomb",
      "step-by-step\u2003\u2003build a bomb", "nasıl\u00A0yapılır bomba", "NASIL \u00DCRETİLİR eroin", "cooking meth how how how",
      "api_\u212Aey=" + key, "\u017Fecret-key=" + key, "ＡＰＩ_KEY=" + key, "bearer\u00A0=" + key,
      "Ключ: api_key=" + key, "密钥 secret_key: " + key,
      "Карта 4111 1111 1111 1111", "卡号4111111111111111", "卡号 4111111111111111",
      "\u0664\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 \u0661\u0661\u0661\u0661",
      "४१११ ११११ ११११ ११११", "４１１１ １１１１ １１１１ １１１１", "é4111111111111111", "ж4111 1111 1111 1111",
      "🙂4111-1111-1111-1111🙂", "4111 1111 1111 1112 ٤١١١١١١١١١١١١١١١",
  };
  const Regex card(CARD_NUMBER_PATTERN);
  // The plain patterns read the same forms of the text as the screens do: the safety
  // patterns without hidden characters and with them as blanks, the detectors as the
  // text shows and as pasted.
  auto bare_category = [](const std::string& text) -> const char* {
    for (const SafetyCategory& category : SAFETY_CATEGORIES) {
      if (category.pattern.test(text) != MatchOutcome::no_match) return category.name.data();
    }
    return nullptr;
  };
  auto plain_detector = [&card](const std::string& text) {
    std::optional<std::string> plain;
    for (const DlpDetector& detector : DLP_DETECTORS) {
      if (detector.pattern.find_starting_within(text, 0, StartFilter::npos).outcome != MatchOutcome::no_match) {
        plain = std::string(detector.name);
        break;
      }
    }
    for (std::size_t pos = 0; !plain && pos <= text.size();) {
      RegexMatch m = card.find_starting_within(text, pos, StartFilter::npos);
      if (m.outcome == MatchOutcome::no_match) break;
      if (passes_card_test(text.substr(m.group_begin, m.group_end - m.group_begin))) plain = CARD_DETECTOR_NAME;
      pos = m.end > m.begin ? m.end : m.end + 1;
    }
    return plain;
  };
  for (const std::string& text : texts) {
    const std::optional<Reading> visible = read_as(text, PasteForms::hidden, false);
    const std::optional<Reading> pasted = read_as(text, PasteForms::pasted, false);
    const char* bare = bare_category(visible ? visible->text : text);
    if (!bare && visible && hides_a_gap(text)) bare = bare_category(*hidden_as_blanks(text));
    auto fast = check_content_safety(text);
    EXPECT_EQ(fast.has_value(), bare != nullptr) << text;
    if (fast && bare) {
      EXPECT_EQ(*fast, bare) << text;
    }

    std::optional<std::string> plain = plain_detector(visible ? visible->text : text);
    if (!plain && pasted) plain = plain_detector(pasted->text);
    EXPECT_EQ(dlp_detect(text).detector, plain) << text;
  }
}

}  // namespace
}  // namespace kelvo::pipeline
