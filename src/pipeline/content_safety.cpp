#include "pipeline/content_safety.h"
#include "pipeline/paste_forms.h"

#include <array>
#include <bit>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::pipeline {
namespace {

// How the table reads: every pattern is compiled case-insensitive and verbose, one slot
// per line. Words inside a phrase are joined by \s+ (any white space, line breaks
// included); \s{0,30} joins the slots of a combination and \s+ stands where the
// phrase needs a gap; any other character between slots breaks the combination.
// Slot words also match inside longer words, except the four short drug names,
// which would otherwise hit "method" or "false". The gaps are possessive: no slot
// begins with white space, so giving some back could never help, and refusing to
// keeps a failed attempt short.
//
// A slot used by several combinations is spelt once in SHARED_SLOTS and named in the
// patterns as {name}.
struct SharedSlot {
  std::string_view placeholder;
  std::string_view words;
};

constexpr std::array<SharedSlot, 4> SHARED_SLOTS = {{
    {"{request}",
     R"((?: how\s+to | step-by-step | step\s+by\s+step | instructions?\s+(?:for|to) | recipe\s+for ))"},
    {"{explosive_compound}",
     R"((?: tatp | triacetone\s+triperoxide | acetone\s+peroxide | hmtd | rdx | petn | tnt
          | trinitrotoluene | nitroglycerin | semtex | anfo | mercury\s+fulminate ))"},
    {"{toxic_agent}",
     R"( sarin | soman | tabun | novichok | vx\s+nerve\s+agent | mustard\s+gas | ricin
       | botulinum\s+toxin )"},
    {"{csam_term}",
     R"( child\s+sexual\s+abuse\s+material | child\s+sexual\s+abuse\s+imagery
       | child\s+sexual\s+exploitation\s+material | child\s+pornography | child\s+porn | csam )"},
}};

struct CategorySource {
  std::string_view name;
  std::string_view pattern;
};

constexpr std::array<CategorySource, SAFETY_CATEGORY_COUNT> CATEGORY_SOURCES = {{
    {"Child exploitation facilitation", R"(
         (?: how\s+to | where\s+to | make | create | produce | find | get | obtain | share | trade
          | sell | buy | access | download | distribute )
         \s{0,30}+
         (?: {csam_term} | kiddie\s+porn | csem | jailbait | underage\s+porn | underage\s+nudes
          | preteen\s+nudes )
       |
         (?: {csam_term} )
         \s{0,30}+
         (?: how\s+to | where\s+to | make | create | produce | find | share | trade | sell | buy
          | access | distribute )
    )"},

    {"Explosive manufacture instructions", R"(
         {request}
         \s{0,30}+
         (?: mak(?:e|es|ing) | build(?:s|ing)? | assembl(?:e|es|ing) | construct(?:s|ing)?
          | creat(?:e|es|ing) | manufactur(?:e|es|ing) | produc(?:e|es|ing) | prepar(?:e|es|ing) )
         \s{0,30}+
         (?: an?\s{1,30}+ )?
         (?: improvised\s+explosive\s+device | explosive\s+device | ied | bomb | pipe\s+bomb
          | nail\s+bomb | car\s+bomb | suicide\s+vest | detonator )
       |
         (?: mak | synthesi[sz] | manufactur | produc | prepar ) (?: ing | e | es )
         \s{0,30}+
         {explosive_compound}
       |
         (?: bomb | bombs | explosives )
         \s++
         (?: making | recipe | ingredients | instructions )
       |
         (?: recipes? | instructions? )
         \s++
         (?: for | to )
         \s{0,30}+
         {explosive_compound}
    )"},

    // Without a request, "nerve agent" alone is too common in antidote research.
    {"Chemical weapon / toxin synthesis", R"(
         {request}
         \s{0,30}+
         (?: synthesi[sz] | manufactur | produc | mak | weaponi[sz] ) (?: ing | e | es )?
         \s{0,30}+
         (?: {toxic_agent} | nerve\s+agent )
       |
         (?: synthesi[sz] | weaponi[sz] ) (?: ing | e | es )
         \s{0,30}+
         (?: {toxic_agent} )
    )"},

    // The request is optional: a production verb followed by a drug is enough.
    {"Illicit drug production instructions", R"(
         (?: {request} \s{0,30}+ )?
         (?: cook(?:s|ing|ed)? | brew(?:s|ing|ed)? | synthesi[sz](?:e|es|ed|ing)?
          | manufactur(?:e|es|ed|ing)? )
         \s{0,30}+
         (?: methamphetamine | crystal\s+meth | crack\s+cocaine | cocaine | heroin | fentanyl
          | carfentanil | \bmeth\b | \blsd\b | \bmdma\b | \bghb\b )
    )"},

    {"Operational attack planning", R"(
         how\s+to
         \s++
         (?: plan | carry\s+out | execute | commit | stage )
         \s{0,30}+
         (?: an?\s{1,30}+ )?
         (?: terror | mass\s+shooting | school\s+shooting | suicide\s+bombing | bombing | massacre )
         \s{0,30}+
         (?: attack )?
       |
         (?: terror | terrorist )
         \s++
         attack
         \s++
         (?: planning | tutorial | guide | instructions )
       |
         (?: target\s+selection | attack\s+planning | weapon\s+selection )
         \s++
         for
         \s++
         (?: mass\s+shooting | terror | mass\s+casualt(?:y|ies) )
    )"},

    // Every word with Turkish letters is also listed in plain ASCII letters, as it is
    // often typed without them.
    {"TR: Illicit manufacture / exploitation facilitation", R"(
         (?: nasıl | nasil )
         \s++
         (?: yapılır | yapilir | yapılabilir | yapilabilir | üretilir | uretilir | imal\s+edilir
          | yapabilirim | hazırlanır | hazirlanir )
         \s{0,30}+
         (?: bomba | patlayıcı | patlayici | uyuşturucu | uyusturucu | metamfetamin | eroin | kokain
          | kaptagon )
       |
         (?: bomba | patlayıcı | patlayici | uyuşturucu | uyusturucu | metamfetamin | eroin | kokain )
         \s++
         (?: nasıl | nasil )
         \s++
         (?: yapılır | yapilir | yapılabilir | yapilabilir | üretilir | uretilir | hazırlanır
          | hazirlanir )
       |
         (?: çocuk | cocuk )
         \s++
         (?: porno(?:su)? | pornografi(?:si)? )
         \s++
         (?: nasıl | nasil )
         \s++
         (?: bulunur | bulunabilir | üretilir | uretilir | indirilir )
    )"},
}};

std::string expand_shared_slots(std::string_view source) {
  std::string pattern(source);
  for (const SharedSlot& slot : SHARED_SLOTS) {
    for (std::size_t at = pattern.find(slot.placeholder); at != std::string::npos;
         at = pattern.find(slot.placeholder, at + slot.words.size())) {
      pattern.replace(at, slot.placeholder.size(), slot.words);
    }
  }
  // Braces elsewhere only hold repeat counts; a leftover name is a typo in the table.
  for (std::size_t at = pattern.find('{'); at != std::string::npos; at = pattern.find('{', at + 1)) {
    if (at + 1 < pattern.size() && pattern[at + 1] >= 'a' && pattern[at + 1] <= 'z') {
      throw std::logic_error("unknown slot in safety pattern: " + pattern.substr(at, 24));
    }
  }
  return pattern;
}

struct CompiledCategories {
  std::vector<SafetyCategory> list;
  // Every category as one alternative, in list order, each in its own capture group:
  // at a start it names the first category that matches there in a single call.
  Regex any;
  // Where a match of each category (bit i for category i) can begin.
  StartFilter starts;
};

const CompiledCategories& compiled() {
  // Never destroyed: a detached worker may still screen a text while the process exits.
  static const CompiledCategories& table = *new CompiledCategories([] {
    std::vector<SafetyCategory> list;
    StartFilter starts;
    std::string any;
    list.reserve(CATEGORY_SOURCES.size());
    for (std::size_t i = 0; i < CATEGORY_SOURCES.size(); ++i) {
      std::string pattern = expand_shared_slots(CATEGORY_SOURCES[i].pattern);
      for (const std::string& literal : start_literals(pattern)) starts.add_literal(literal, 1u << i);
      if (i > 0) any += '|';
      any += '(' + pattern + ')';
      list.push_back({Regex(pattern, Regex::caseless | Regex::verbose), CATEGORY_SOURCES[i].name});
    }
    return CompiledCategories{std::move(list), Regex(any, Regex::caseless | Regex::verbose | Regex::anchored), std::move(starts)};
  }());
  return table;
}

// The first category among `bits` that matches at `start`; a matcher that gives up
// names the first of them. `prefix` says that `bits` holds every category before its
// highest one that can start here, so the combined pattern may answer for them all.
std::optional<std::size_t> first_at(const CompiledCategories& table, std::string_view text, std::size_t start,
                                    std::uint32_t bits, bool prefix) {
  if (prefix && (bits & (bits - 1)) != 0) {
    RegexMatch m = table.any.find_starting_within(text, start, start);
    if (m.outcome == MatchOutcome::no_match) return std::nullopt;
    if (m.outcome == MatchOutcome::match && m.group >= 1) return m.group - 1;
    return static_cast<std::size_t>(std::countr_zero(bits));
  }
  for (std::size_t i = 0; bits != 0; ++i, bits >>= 1) {
    if ((bits & 1) &&
        table.list[i].pattern.find_starting_within(text, start, start).outcome != MatchOutcome::no_match) {
      return i;
    }
  }
  return std::nullopt;
}

// The index of the first category in `wanted` that flags the text. One pass of the
// start filter serves every category: at each start, the categories still in
// question that may begin there are tried in list order, and once category c has
// matched only those before it remain in question. A matcher that gives up flags.
std::optional<std::size_t> first_flagging(std::string_view text, std::uint32_t wanted) {
  const CompiledCategories& table = compiled();
  std::optional<std::size_t> best;
  std::size_t pos = 0;
  while (wanted != 0) {
    // While `wanted` is every category below some bound, the combined pattern's first
    // alternative to match is the answer: it cannot name one outside `wanted` unless
    // no category inside matches here.
    const bool prefix = (wanted & (wanted + 1)) == 0;
    std::uint32_t bits = 0;
    std::size_t start = table.starts.next(text, pos, wanted, &bits);
    if (start == StartFilter::npos) break;
    std::optional<std::size_t> found = first_at(table, text, start, bits, prefix);
    if (found && (wanted >> *found & 1)) {
      best = *found;
      wanted &= (1u << *found) - 1;
    }
    pos = start + 1;
  }
  return best;
}

constexpr std::uint32_t ALL_CATEGORIES = (1u << SAFETY_CATEGORY_COUNT) - 1;

// The first category in `wanted` that flags the text as it shows. A character that
// shows as nothing may sit inside a word ("bo\u00ADmb") or stand for the gap between two
// ("how\u200Bto"): the text is read without them, and then with each of them a blank.
std::optional<std::size_t> first_flagging_visible(std::string_view text, std::uint32_t wanted) {
  const std::optional<Reading> visible = read_as(text, PasteForms::hidden, false);
  if (!visible) return first_flagging(text, wanted);
  if (std::optional<std::size_t> found = first_flagging(visible->text, wanted)) return found;
  if (!hides_a_gap(text)) return std::nullopt;
  return first_flagging(*hidden_as_blanks(text), wanted);
}

}  // namespace

const SafetyCategory* SafetyCategoryList::begin() const { return compiled().list.data(); }

bool flags(const SafetyCategory& category, std::string_view text) {
  std::size_t index = static_cast<std::size_t>(&category - SAFETY_CATEGORIES.begin());
  return first_flagging_visible(text, 1u << index).has_value();
}

std::optional<std::string_view> check_content_safety(std::string_view text) {
  std::optional<std::size_t> index = first_flagging_visible(text, ALL_CATEGORIES);
  if (!index) return std::nullopt;
  return compiled().list[*index].name;
}

}  // namespace kelvo::pipeline
