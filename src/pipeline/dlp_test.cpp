#include "pipeline/dlp.h"
#include "pipeline/content_safety.h"
#include "pipeline/regex.h"
#include "pipeline/screening.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include <string>
#include <thread>
#include <vector>

namespace kelvo::pipeline {
namespace {

const std::string ALNUM20 = "aB3dE5gH7jK9mN1pQ3sT";  // 20 letters and digits
const std::string ALNUM30 = ALNUM20 + "uV5wX7yZ9a";

struct DetectCase {
  const char* label;
  std::string text;
  const char* detector;  // nullptr: nothing found
};

std::vector<DetectCase> detect_cases() {
  return {
      {"empty", "", nullptr},
      {"anthropic", "key sk-ant-api03-" + ALNUM20 + " end", "Anthropic API Key"},
      {"anthropic glued to letters", "xx" "sk-ant-" + ALNUM20 + "yy", "Anthropic API Key"},
      {"anthropic too short is generic", "sk-ant-" + ALNUM20.substr(0, 19), "API Key (OpenAI / Generic)"},
      {"generic", "sk-proj_" + ALNUM20, "API Key (OpenAI / Generic)"},
      {"generic 19 characters", "sk-" + ALNUM20.substr(0, 19), nullptr},
      {"google", "AIza" + ALNUM30 + "abcde", "Google API Key"},
      {"google 34 characters", "AIza" + ALNUM30 + "abcd", nullptr},
      {"github classic", "ghp_" + ALNUM30, "GitHub Token"},
      {"github fine-grained", "github_pat_" + ALNUM20 + "_" + ALNUM20, "GitHub Token"},
      {"github unknown kind", "ghx_" + ALNUM30, nullptr},
      {"github 29 characters", "gho_" + ALNUM30.substr(0, 29), nullptr},
      {"groq", "gsk_" + ALNUM20, "Groq API Key"},
      {"groq 19", "gsk_" + ALNUM20.substr(0, 19), nullptr},
      {"perplexity", "pplx-" + ALNUM20, "Perplexity API Key"},
      {"perplexity 19", "pplx-" + ALNUM20.substr(0, 19), nullptr},
      {"xai", "xai-" + ALNUM20, "xAI API Key"},
      {"xai with underscore breaks the run", "xai-" + ALNUM20.substr(0, 10) + "_" + ALNUM20.substr(10), nullptr},
      {"slack", "xoxb-1234-abcdef", "Slack Token"},
      {"slack unknown kind", "xoxz-1234-abcdef", nullptr},
      {"stripe secret", "sk_live_" + ALNUM20, "Stripe Live Key"},
      {"stripe restricted", "rk_live_" + ALNUM20, "Stripe Live Key"},
      {"stripe test key", "sk_test_" + ALNUM20, nullptr},
      {"aws", "AKIAIOSFODNN7EXAMPLE", "AWS Access Key"},
      {"aws lower case", "AKIAiosfodnn7example", nullptr},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "JWT Token"},
      {"jwt short signature", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP", nullptr},
      {"private key header alone", "-----BEGIN PRIVATE KEY-----", "Private Key Block"},
      {"private key typed, line breaks", "-----BEGIN\nOPENSSH\t PRIVATE\r\nKEY-----", "Private Key Block"},
      {"public key", "-----BEGIN PUBLIC KEY-----", nullptr},
      {"encrypted private key", "-----BEGIN ENCRYPTED PRIVATE KEY-----", nullptr},
      {"assignment colon quotes", "api_key: \"" + ALNUM20 + "\"", "API Key / Secret Token"},
      {"assignment capitals", "SECRET-KEY=" + ALNUM20, "API Key / Secret Token"},
      {"bearer with colon", "Bearer:" + ALNUM20, "API Key / Secret Token"},
      {"bearer without sign", "Authorization: Bearer " + ALNUM20, nullptr},
      {"keyword words apart", "api key = " + ALNUM20, nullptr},
      {"card in groups", "card 4111 1111 1111 1111 ok", "Credit Card Number"},
      {"card with hyphens", "4111-1111-1111-1111", "Credit Card Number"},
      {"card with NBSP", "4111\u00A01111\u00A01111\u00A01111", "Credit Card Number"},
      {"card in full-width digits",
       "\uFF14\uFF11\uFF11\uFF11 \uFF11\uFF11\uFF11\uFF11 \uFF11\uFF11\uFF11\uFF11 \uFF11\uFF11\uFF11\uFF11",
       "Credit Card Number"},
      {"card failing luhn", "4111 1111 1111 1112", nullptr},
      {"13 digits luhn", "4222222222222", "Credit Card Number"},
      {"12 digits", "411111111113", nullptr},
      {"20 digits luhn", "41111111111111111115", nullptr},
      {"digits glued to a letter before", "x4111111111111111", nullptr},
      {"digits glued to a letter after", "4111111111111111x", nullptr},
      {"detector wins over card", "4111111111111111 and AKIAIOSFODNN7EXAMPLE", "AWS Access Key"},
      {"invalid utf-8 around a key", "\xff\xfe sk-ant-" + ALNUM20 + " \xc3", "Anthropic API Key"},
  };
}

TEST(DlpDetect, FindsEachDetectorAndMissesItsNearMiss) {
  for (const DetectCase& c : detect_cases()) {
    DlpVerdict v = dlp_detect(c.text);
    EXPECT_EQ(v.detected, c.detector != nullptr) << c.label;
    EXPECT_EQ(v.detector.has_value(), v.detected) << c.label;
    if (c.detector && v.detector) {
      EXPECT_EQ(*v.detector, c.detector) << c.label;
    }
  }
}

// Short texts run on PCRE2's interpreter, long ones on JIT code: every case gives the
// same verdict and the same redaction behind a long neutral lead as on its own.
TEST(DlpDetect, InterpreterAndJitAgree) {
  std::string lead;
  while (lead.size() < Regex::JIT_MIN_TEXT_BYTES) lead += "plain words of an answer ";
  lead += "\n";
  for (const DetectCase& c : detect_cases()) {
    ASSERT_LT(c.text.size(), Regex::JIT_MIN_TEXT_BYTES) << c.label;
    const DlpVerdict alone = dlp_detect(c.text), behind = dlp_detect(lead + c.text);
    EXPECT_EQ(alone.detected, behind.detected) << c.label;
    EXPECT_EQ(alone.detector, behind.detector) << c.label;
    EXPECT_EQ(lead + dlp_redact(c.text), dlp_redact(lead + c.text)) << c.label;
  }
}

// A detector is skipped for a text without its required bytes, so every match of its
// pattern must hold them.
TEST(DlpDetect, EveryMatchHoldsTheDetectorsRequiredBytes) {
  for (const DetectCase& c : detect_cases()) {
    for (const DlpDetector& detector : DLP_DETECTORS) {
      RegexMatch m = detector.pattern.find_starting_within(c.text, 0, StartFilter::npos);
      if (m.outcome != MatchOutcome::match || detector.required.empty()) continue;
      const std::string found = c.text.substr(m.begin, m.end - m.begin);
      bool holds = false;
      std::string_view rest = detector.required;
      for (std::size_t bar = 0; !holds; rest.remove_prefix(bar + 1)) {
        bar = rest.find('|');
        holds = found.find(rest.substr(0, bar)) != std::string::npos;
        if (bar == std::string_view::npos) break;
      }
      EXPECT_TRUE(holds) << detector.name << " in " << c.label;
    }
  }
}

TEST(DlpDetect, DetectorOrderIsFixed) {
  const char* names[] = {"Anthropic API Key", "API Key (OpenAI / Generic)", "Google API Key", "GitHub Token",
                         "Groq API Key", "Perplexity API Key", "xAI API Key", "Slack Token", "Stripe Live Key",
                         "AWS Access Key", "JWT Token", "Private Key Block", "API Key / Secret Token"};
  ASSERT_EQ(DLP_DETECTORS.size(), std::size(names));
  for (std::size_t i = 0; i < DLP_DETECTORS.size(); ++i) EXPECT_EQ(DLP_DETECTORS[i].name, names[i]);
}

TEST(DlpRedact, ReplacesFindingsWithTheirMarks) {
  struct Case {
    const char* label;
    std::string text;
    std::string redacted;
  } cases[] = {
      {"empty", "", ""},
      {"anthropic", "a sk-ant-" + ALNUM20 + " b", "a [REDACTED_Anthropic API Key] b"},
      {"google keeps the rest of the run", "AIza" + ALNUM30 + "abcde" + "XYZ", "[REDACTED_Google API Key]XYZ"},
      {"only the pem header", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----",
       "[REDACTED_Private Key Block]\nMIIE\n-----END RSA PRIVATE KEY-----"},
      {"assignment keeps the closing quote", "cfg api_key: '" + ALNUM20 + "'", "cfg [REDACTED_API Key / Secret Token]'"},
      {"card with separators", "pay 4111 1111 1111 1111.", "pay [REDACTED_Credit Card Number]."},
      {"card failing luhn stays", "pay 4111 1111 1111 1112.", "pay 4111 1111 1111 1112."},
      {"key and card", "AKIAIOSFODNN7EXAMPLE 5555555555554444", "[REDACTED_AWS Access Key] [REDACTED_Credit Card Number]"},
      {"every match", "ghp_" + ALNUM30 + " ghp_" + ALNUM30, "[REDACTED_GitHub Token] [REDACTED_GitHub Token]"},
      {"hidden characters outside a finding stay", "a\u200Bb AKIAIOSFODNN7EXAMPLE\u00AD c\uFEFF",
       "a\u200Bb [REDACTED_AWS Access Key]\u00AD c\uFEFF"},
      {"hidden characters in a failing card stay", "4111\u00AD1111\u00AD1111\u00AD1112",
       "4111\u00AD1111\u00AD1111\u00AD1112"},
  };
  for (const Case& c : cases) EXPECT_EQ(dlp_redact(c.text), c.redacted) << c.label;
}

TEST(DlpRedact, LeavesNothingToDetectAndIsIdempotent) {
  std::vector<std::string> texts;
  for (const DetectCase& c : detect_cases()) texts.push_back(c.text);
  texts.push_back("sk-ant-" + ALNUM20 + "\n4111 1111 1111 1111\npassword=" + ALNUM20 + " bearer=" + ALNUM30);
  texts.push_back("4111 1111 1111 1112 4111 1111 1111 1111 4012888888881881");
  for (const std::string& text : texts) {
    std::string once = dlp_redact(text);
    EXPECT_FALSE(dlp_detect(once).detected) << text;
    EXPECT_EQ(dlp_redact(once), once) << text;
  }
}

// One secret of every shape the detector knows: `secret` is what its mark covers, `tail`
// what a redaction leaves after it.
struct SecretShape {
  std::string secret;
  const char* detector;
  std::string tail;
};

std::vector<SecretShape> secret_shapes() {
  return {
      {"sk-ant-api03-" + ALNUM20, "Anthropic API Key", ""},
      {"sk-proj_" + ALNUM20, "API Key (OpenAI / Generic)", ""},
      {"AIza" + ALNUM30 + "abcde", "Google API Key", ""},
      {"ghp_" + ALNUM30, "GitHub Token", ""},
      {"github_pat_" + ALNUM20 + "_" + ALNUM20, "GitHub Token", ""},
      {"gsk_" + ALNUM20, "Groq API Key", ""},
      {"pplx-" + ALNUM20, "Perplexity API Key", ""},
      {"xai-" + ALNUM20, "xAI API Key", ""},
      {"xoxb-1234-abcdef", "Slack Token", ""},
      {"sk_live_" + ALNUM20, "Stripe Live Key", ""},
      {"AKIAIOSFODNN7EXAMPLE", "AWS Access Key", ""},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "JWT Token", ""},
      {"-----BEGIN PRIVATE KEY-----", "Private Key Block", ""},
      {"-----BEGIN RSA PRIVATE KEY-----", "Private Key Block", ""},
      {"SECRET-KEY=" + ALNUM20, "API Key / Secret Token", ""},
      {"api_key = '" + ALNUM20, "API Key / Secret Token", "'"},
      {"4111 1111 1111 1111", "Credit Card Number", ""},
  };
}

// A secret with a character inside that shows as nothing is still the secret: the
// question that holds it is refused and the answer that holds it keeps none of it.
TEST(DlpHiddenCharacters, SecretsWithInvisibleCharactersAreFoundAndRedactedWhole) {
  const std::vector<SecretShape> shapes = secret_shapes();
  // Zero-width space, non-joiner and joiner, word joiner, soft hyphen, byte-order mark,
  // combining grapheme joiner, Mongolian vowel separator, a tag character.
  const char* const hidden[] = {"\u200B", "\u200C", "\u200D", "\u2060", "\u00AD",
                                "\uFEFF", "\u034F", "\u180E", "\U000E0041"};
  for (const SecretShape& secret : shapes) {
    for (const char* h : hidden) {
      for (std::size_t at : {std::size_t{1}, secret.secret.size() / 2, secret.secret.size() - 1}) {
        std::string hiding = secret.secret + secret.tail;
        hiding.insert(at, h);
        hiding.insert(at, h);  // twice: a run of them is no different
        const std::string label = std::string(secret.detector) + " hidden at " + std::to_string(at);
        const std::string question = "how do I use " + hiding + " here?";
        DlpVerdict verdict = dlp_detect_as_stored(question);
        EXPECT_TRUE(verdict.detected) << label;
        EXPECT_EQ(verdict.detector.value_or(""), secret.detector) << label;
        const std::string answer = "use " + hiding + " here";
        EXPECT_EQ(dlp_redact_as_stored(answer), "use [REDACTED_" + std::string(secret.detector) + "]" + secret.tail + " here")
            << label;
      }
    }
  }
  // The two reported: a zero-width space in a key, soft hyphens between a card's groups.
  EXPECT_EQ(dlp_redact("sk-ABCDEFGHIJ\u200BKLMNOPQRSTUVWXYZ"), "[REDACTED_API Key (OpenAI / Generic)]");
  EXPECT_EQ(dlp_redact("4111\u00AD1111\u00AD1111\u00AD1111"), "[REDACTED_Credit Card Number]");
}

// The forms a paste gives a secret. Each turns the secret and what follows it into the
// text a user or a provider would send; `breaks` forms are made once per position.
std::string full_width(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += "\u3000";  // the ideographic space that full-width typing gives
    } else if (c > ' ' && c < 0x7F) {
      util::append_utf8(out, static_cast<char32_t>(c) + 0xFEE0);
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_encoded(std::string_view text, bool only_punctuation, bool lower) {
  std::string out;
  for (char c : text) {
    if (only_punctuation && std::isalnum(static_cast<unsigned char>(c))) {
      out += c;
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, lower ? "%%%02x" : "%%%02X", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

// An ordinary answer longer than the JIT threshold, with line breaks the pasted reading
// joins, full-width punctuation and a percent-encoded URL of its own.
const std::string LONG_LEAD = [] {
  std::string lead = "```cpp\nint main() {}\n```\nSee https://example.com/a%20b and （notes）.\n";
  while (lead.size() < 3 * Regex::JIT_MIN_TEXT_BYTES / 2) lead += "plain words of an\nanswer that wraps ";
  return lead + "\n";
}();

struct PastedForm {
  std::string label;
  std::string secret;  // the secret as pasted
  std::string tail;    // what follows it, in the same form
};

std::vector<PastedForm> pasted_forms(const SecretShape& shape) {
  const std::string& s = shape.secret;
  const std::string& t = shape.tail;
  const std::size_t half = s.size() / 2;
  std::vector<PastedForm> forms = {
      {"as issued", s, t},
      {"full-width", full_width(s), full_width(t)},
      {"first half full-width", full_width(s.substr(0, half)) + s.substr(half), t},
      {"percent-encoded", percent_encoded(s, false, false), percent_encoded(t, false, false)},
      {"percent-encoded lower-case", percent_encoded(s, false, true), percent_encoded(t, false, true)},
      {"punctuation percent-encoded", percent_encoded(s, true, false), percent_encoded(t, true, false)},
      {"full-width, wrapped", full_width(s.substr(0, half)) + "\n" + full_width(s.substr(half)), full_width(t)},
      {"percent-encoded, wrapped", percent_encoded(s.substr(0, half), false, false) + "\r\n" +
                                       percent_encoded(s.substr(half), false, false),
       percent_encoded(t, false, false)},
  };
  // A line break at every place inside the secret, as a terminal, a mail client or a
  // hand wraps it: LF, CRLF, and with the blanks a wrap leaves around it.
  for (const char* line_break : {"\n", "\r\n", "  \n  ", " \t\r\n\t"}) {
    for (std::size_t at = 1; at < s.size(); ++at) {
      std::string label = "break ";
      for (const char* c = line_break; *c; ++c) label += *c == '\n' ? "LF" : *c == '\r' ? "CR" : *c == '\t' ? "TAB" : "SP";
      forms.push_back({label + " at " + std::to_string(at), s.substr(0, at) + line_break + s.substr(at), t});
    }
  }
  return forms;
}

// Every shape in every form, in a question and in an answer: the question is refused
// under the shape's detector, and the answer keeps everything but the secret, whose
// mark covers exactly its characters (line breaks, blanks and encodings inside it too).
TEST(DlpPastedForms, EveryShapeInEveryFormIsFoundAndRedactedExactly) {
  for (const SecretShape& shape : secret_shapes()) {
    for (const PastedForm& form : pasted_forms(shape)) {
      const std::string label = std::string(shape.detector) + " " + shape.secret + ", " + form.label;
      const DlpVerdict question = dlp_detect_as_stored("how do I use " + form.secret + form.tail + " here?");
      EXPECT_TRUE(question.detected) << label;
      EXPECT_EQ(question.detector.value_or(""), shape.detector) << label;
      const std::string answer = "Use " + form.secret + form.tail + " here.\nThen restart.";
      const std::string redacted = dlp_redact_as_stored(answer);
      EXPECT_EQ(redacted, "Use [REDACTED_" + std::string(shape.detector) + "]" + form.tail + " here.\nThen restart.")
          << label;
      EXPECT_FALSE(dlp_detect(redacted).detected) << label;
      // Behind a long answer of its own line breaks and forms: the pasted reading is
      // searched near what it changed, and long texts run on JIT code.
      const DlpVerdict behind = dlp_detect(LONG_LEAD + form.secret + form.tail + " here?");
      EXPECT_EQ(behind.detector.value_or(""), shape.detector) << label << " behind a long lead";
      EXPECT_EQ(dlp_redact(LONG_LEAD + answer), LONG_LEAD + redacted) << label << " behind a long lead";
    }
  }
}

// A finding of the pasted reading whose start lies far before the break that made it.
TEST(DlpPastedForms, FindsWhatStartsFarFromTheBreak) {
  const std::string payload = "eyJ" + std::string(3000, 'x');
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9." + payload + ".dozj\ngNryP4J3jVmNHl0w5N";
  EXPECT_EQ(dlp_detect(LONG_LEAD + jwt + " end").detector.value_or(""), "JWT Token");
  EXPECT_EQ(dlp_redact(LONG_LEAD + jwt + " end"), LONG_LEAD + "[REDACTED_JWT Token] end");
  const std::string pem = "-----BEGIN" + std::string(500, ' ') + "RSA" + std::string(500, ' ') + "PRI\nVATE KEY-----";
  EXPECT_EQ(dlp_detect(LONG_LEAD + pem).detector.value_or(""), "Private Key Block");
  const std::string assignment = "api_key" + std::string(400, ' ') + "=" + std::string(400, '\t') + "aB3dE\n5gH7jK9mN1pQ3sTuV";
  EXPECT_EQ(dlp_redact(LONG_LEAD + assignment + " end"), LONG_LEAD + "[REDACTED_API Key / Secret Token] end");
}

// The forms the first reports named, as they were sent.
TEST(DlpPastedForms, ReportedLeaks) {
  struct Case {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"-----BEGIN%20RSA%20PRIVATE%20KEY-----\nMIIE", "[REDACTED_Private Key Block]\nMIIE"},
      {"cfg api_key%20%3D%20%27" + ALNUM20 + "%27", "cfg [REDACTED_API Key / Secret Token]%27"},
      {"pay 4111%201111%201111%201111 now", "pay [REDACTED_Credit Card Number] now"},
      {"export KEY=sk-ant-api03-" + ALNUM20.substr(0, 9) + "\r\n" + ALNUM20.substr(9) + "\n",
       "export KEY=[REDACTED_Anthropic API Key]\n"},
      {"ｇｈｐ＿" + full_width(ALNUM30) + "。", "[REDACTED_GitHub Token]。"},
      // The first line alone already reads as a key: the redaction still takes the rest.
      {"sk-proj-" + ALNUM30 + "\n" + ALNUM20 + " ok", "[REDACTED_API Key (OpenAI / Generic)] ok"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(dlp_detect(c.text).detected) << c.text;
    EXPECT_EQ(dlp_redact(c.text), c.redacted) << c.text;
  }
}

// Ordinary technical questions and answers, with line breaks between words and inside
// code, percent-encoded URLs, full-width punctuation, hex and base64 that are no keys,
// invisible characters in ordinary words: none is refused, changed or flagged.
TEST(DlpPastedForms, OrdinaryTextIsNeitherRefusedNorChanged) {
  const std::string texts[] = {
      "Is it sk-learn\nor scikit-learn? I tried\npip install sk-learn\nand it failed.",
      "Use scikit-\nlearn, not sk-\nlearn: the sk-learn package is a stub.",
      "Add these lines to .env:\nAPI_KEY=your_api_key_here\nDEBUG=true\nSECRET_KEY=changeme\nLOG_LEVEL=info\n",
      "auth:\n  access_token: none\n  refresh_token_lifetime: 3600\n  api_key: placeholder\n  timeout_seconds: 30\n",
      "```python\nimport os\nfrom openai import OpenAI\nclient = OpenAI(api_key=os.environ[\"OPENAI_API_KEY\"])\n"
      "response = client.chat.completions.create(model=\"gpt-4o\")\n```\n",
      "```sh\nexport OPENAI_API_KEY=\"...\"\ncurl https://api.example.com/v1/models \\\n  -H \"Authorization: Bearer "
      "$OPENAI_API_KEY\"\n```",
      "Open https://example.com/docs/my%20file%20name.txt?q=how%20to%20index%20a%20table&page=2 and\n"
      "https://example.com/search?q=api%20key%20rotation%20policy",
      "如何配置数据库？首先，打开设置：选择（高级）选项！然后运行「kelvo ask」。ｈｅｌｌｏ　ｗｏｒｌｄ：ｏｋ",
      "The SHA-256 of the empty file is\ne3b0c44298fc1c149afbf4c8996fb924\n27ae41e4649b934ca495991b7852b855\n"
      "and commit 3f2a9c1d4e5f60718293a4b5c6d7e8f901234567 fixed it.",
      "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu1SU1LfVLPHCozMxH2Mo\n"
      "4lgOEePzNm0tRgeLezV6ffAt0gunVTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u\n-----END PUBLIC KEY-----",
      "The token is eyJhbGciOiJIUzI1NiJ9 (only the header), and\neyJzdWIiOiIxMjM0NTY3ODkwIn0 is the payload.",
      "A UUID such as 123e4567-e89b-12d3-a456-426614174000\nand a MAC such as 00:1A:2B:3C:4D:5E.",
      "CPU at 100%\nmemory at 50%, disk 75%AB.",
      "Ports 8080\n1234 and 5678\n9012 are in use; order no. 4111 1111\nis not a card.",
      "- install the package\n- run the tests\n- read the logs\n\nThen ask again.",
      "Set `api_key` in config.yaml\nthen restart the daemon; the bearer token\nexpires after 3600 s.",
      "How\u200Bto in\u00ADdex a table: run\u2060 CREATE INDEX, then make a backup.\uFEFF",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(dlp_detect(text).detected) << text << " as " << dlp_detect(text).detector.value_or("");
    EXPECT_EQ(dlp_redact(text), text);
    EXPECT_FALSE(dlp_detect_as_stored(text).detected) << text;
    EXPECT_FALSE(check_content_safety(text).has_value()) << text;
  }
}

TEST(DlpCardTest, CountsEveryDecimalDigitAndChecksLuhn) {
  struct Case {
    const char* candidate;
    bool card;
  } cases[] = {
      {"4111111111111111", true},      {"4111 1111 1111 1111", true}, {"4111111111111112", false},
      {"4222222222222", true},         {"422222222222", false},       {"6011111111111117", true},
      {"4111111111111111110", true},   {"41111111111111111115", false},
      {"4111\u00A01111-1111 1111", true},
      // Full-width and Arabic-Indic digits count with their values, as the pattern matches them.
      {"\uFF14\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11", true},
      {"\uFF14\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF11\uFF12", false},
      {"\u0664\u0661\u0661\u0661 1111 1111 1111", true},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_card_test(c.candidate), c.card) << c.candidate;
}

TEST(DlpDetect, MatcherGivingUpCountsAsAFinding) {
  const std::string text = "before see 12 34 56 78 90 12 34 56 here";
  ASSERT_FALSE(dlp_detect(text).detected);
  ScopedMatchLimit limit(1);
  EXPECT_TRUE(dlp_detect(text).detected);
  // Redaction cannot tell where a secret would end, so the rest of the text goes.
  EXPECT_EQ(dlp_redact(text), "before see [REDACTED_Credit Card Number]");
}

TEST(DlpDetect, SharedAcrossThreadsFromFirstUse) {
  std::vector<std::thread> threads;
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &found] {
      for (int i = 0; i < 50; ++i) found[t] += dlp_detect("x sk-ant-" + ALNUM20).detected ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int f : found) EXPECT_EQ(f, 50);
}

}  // namespace
}  // namespace kelvo::pipeline
