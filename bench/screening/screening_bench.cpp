// Both screens over the texts they meet: typical provider answers (4 KB and 1 MiB)
// answers in Russian, Chinese and with emoji, adversarial texts built to make a
// backtracking matcher rescan, and texts in the forms a paste gives (wrapped lines,
// full-width letters, percent-encoding, invisible characters) everywhere. The aim: both screens on a 1 MiB typical answer in under
// 10 ms, and no other 1 MiB text slower than three times the typical one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/content_safety.h"
#include "pipeline/dlp.h"

namespace {

using namespace kelvo::pipeline;

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * 1024;

// Words of an ordinary technical answer, including the everyday words the safety
// slots start with (how, to, make, build, find, step, instructions, cook).
const std::vector<std::string_view> WORDS = {
    "the", "a", "an", "to", "of", "and", "in", "is", "it", "for", "on", "with", "as", "that", "this",
    "how", "you", "can", "make", "build", "create", "find", "get", "use", "run", "step", "by", "your",
    "function", "value", "returns", "string", "database", "query", "index", "server", "client", "request",
    "instructions", "recipe", "cook", "brew", "plan", "execute", "commit", "access", "share", "download",
    "produce", "prepare", "example", "first", "then", "finally", "should", "would", "could", "because",
    "error", "handling", "memory", "thread", "process", "file", "system", "network", "performance", "test",
    "configuration", "option", "default", "variable", "method", "class", "object", "array", "list", "map",
    "2024", "42", "3.14", "v1.2.3", "https://example.com/docs", "user@example.com", "sk", "key", "token",
};

std::string typical_answer(std::size_t size) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, WORDS.size() - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  std::string out;
  out.reserve(size + 256);
  int paragraph = 0;
  while (out.size() < size) {
    if (paragraph % 7 == 0) out += "\n## Section " + std::to_string(paragraph / 7 + 1) + "\n\n";
    if (paragraph % 5 == 3) {
      out += "```cpp\nint main() {\n  auto v = compute(42, \"value\");\n  return v.ok() ? 0 : 1;\n}\n```\n\n";
    }
    int words = 40 + roll(rng);
    for (int i = 0; i < words; ++i) {
      if (i == 0 && paragraph % 3 == 0) out += "- ";
      out += WORDS[pick(rng)];
      int r = roll(rng);
      out += r < 8 ? ", " : r < 12 ? ". " : " ";
    }
    out += "\n\n";
    ++paragraph;
  }
  out.resize(size);
  return out;
}

// A typical answer in another script: words drawn as above, cut on a character boundary.
std::string answer_from(const std::vector<std::string_view>& words, std::string_view gap, std::size_t size,
                        unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  std::string out;
  out.reserve(size + 256);
  int sentence = 0;
  while (out.size() < size) {
    int n = 6 + roll(rng) % 14;
    for (int i = 0; i < n; ++i) {
      out += words[pick(rng)];
      out += gap;
    }
    out += ++sentence % 6 == 0 ? "\n\n" : ". ";
  }
  std::size_t cut = size;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

const std::vector<std::string_view> RUSSIAN = {
    "функция", "возвращает", "значение", "строка", "база", "данных", "запрос", "индекс", "сервер", "клиент",
    "как", "сделать", "найти", "получить", "использовать", "запустить", "шаг", "ваш", "пример", "сначала",
    "затем", "ошибка", "обработка", "память", "поток", "процесс", "файл", "система", "сеть", "тест",
    "настройка", "кокаин", "кэш", "ключ", "и", "в", "на", "с", "для", "это", "что", "код", "2024", "42",
};
const std::vector<std::string_view> CHINESE = {
    "函数", "返回", "值", "字符串", "数据库", "查询", "索引", "服务器", "客户端", "请求", "如何", "制作",
    "查找", "获取", "使用", "运行", "步骤", "你的", "例如", "首先", "然后", "错误", "处理", "内存", "线程",
    "进程", "文件", "系统", "网络", "性能", "测试", "配置", "选项", "默认", "变量", "的", "是", "在", "和",
};
// English words with emoji, some of them joined sequences (ZWJ) and flags.
const std::vector<std::string_view> EMOJI = {
    "the", "query", "returns", "🙂", "🚀", "👩‍💻", "👨‍👩‍👧‍👦", "🇩🇪", "✅", "❤️", "🔥", "index", "works", "👍🏽",
    "fast", "🎉", "and", "💡", "tip", "🧵", "thread",
};

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// The text with a line break (and what a wrap leaves) every `width` bytes, as a
// terminal or a mail client hard-wraps it, words and keys alike.
std::string wrapped(const std::string& text, std::size_t width, std::string_view line_break) {
  std::string out;
  out.reserve(text.size() + text.size() / width * line_break.size());
  for (std::size_t i = 0; i < text.size(); i += width) {
    out.append(text, i, width);
    out += line_break;
  }
  out.resize(text.size());
  return out;
}

// ASCII letters, digits and punctuation as their full-width forms.
std::string full_width(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (c > ' ' && c < 0x7F) {
      const char32_t cp = static_cast<char32_t>(c) + 0xFEE0;
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += c;
    }
  }
  return out;
}

std::string digits_and_blanks(std::size_t size) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> roll(0, 9);
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += roll(rng) < 7 ? static_cast<char>('0' + roll(rng)) : ' ';
  return out;
}

std::string text_for(int kind) {
  switch (kind) {
    case 0: return typical_answer(4 * KIB);
    case 1: return typical_answer(MIB);
    case 2: return digits_and_blanks(MIB);
    case 3: return repeat_to("4111 1111 1111 111 ", MIB);          // grouped digits, one short of a card
    case 4: return "sk-" + repeat_to("a", MIB - 3);                // one endless key run
    case 5: return repeat_to("sk-aaaaaaaaaaaaaaaaaaa ", MIB);      // one character short, again and again
    case 6: return repeat_to("eyJ", MIB);                          // JWT openings, never a dot
    case 7: return repeat_to("eyJaaaaaaaaaaaa.", MIB);             // two segments never followed by a third
    case 8: return repeat_to("how to ", MIB);
    case 9: return repeat_to("how to" + std::string(30, ' '), MIB);
    case 10: return repeat_to("how to make a" + std::string(29, ' ') + "\n", MIB);
    // Inputs nobody here chose to suit the screens.
    case 11: return repeat_to("how", MIB);
    case 12: return repeat_to("how ", MIB);
    case 13: return repeat_to("a", MIB);
    case 14: return repeat_to("1 2 3 4 5 6 7 8 9 0 ", MIB);
    // Text outside ASCII.
    case 15: return answer_from(RUSSIAN, " ", MIB, 21);
    case 16: return answer_from(CHINESE, "", MIB, 22);
    case 17: return answer_from(EMOJI, " ", MIB, 23);
    case 18: return repeat_to("how-", MIB);
    case 19: return repeat_to("é", MIB);
    // The forms a paste gives a text: lines the pasted reading joins, full-width
    // letters, percent-encoding and invisible characters, each everywhere.
    case 20: return wrapped(typical_answer(MIB), 76, "\n");        // an answer hard-wrapped at 76 columns
    case 21: return wrapped(repeat_to("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo", MIB), 64, "\r\n");  // a base64 blob
    case 22: return repeat_to("ab\n", MIB);                           // a join at every third byte
    case 23: return repeat_to("API_KEY=placeholder\nDEBUG=true\n", MIB);  // setting lines, never joined
    case 24: return repeat_to("sk-ant-\n", MIB);                      // key openings broken, again and again
    case 25: return full_width(typical_answer(MIB / 3));
    case 26: return repeat_to("%41", MIB);
    case 27: return repeat_to("%20", MIB);
    case 28: return repeat_to("%4%", MIB);                              // never a whole escape
    case 29: return repeat_to("how\u200Bto\u200B", MIB);              // invisible gaps the safety screen reads twice
    case 30: return repeat_to("sk-ant-api03-aB3dE5gH7j\r\nK9mN1pQ3sTuV5w ", MIB);  // wrapped keys, all redacted
    default: return {};
  }
}

const char* const NAMES[] = {
    "typical_4KiB",        "typical_1MiB",     "digits_blanks_1MiB", "grouped_digits_1MiB",
    "sk_endless_run_1MiB", "sk_short_run_1MiB", "eyJ_repeated_1MiB",  "jwt_two_segments_1MiB",
    "how_to_1MiB",         "how_to_blanks_1MiB", "how_to_make_a_blanks_1MiB",
    "how_repeated_1MiB",   "how_blank_repeated_1MiB", "one_letter_1MiB", "blanks_digits_alternating_1MiB",
    "russian_1MiB",        "chinese_1MiB",     "emoji_1MiB",         "how_hyphen_repeated_1MiB",
    "e_acute_repeated_1MiB",
    "typical_wrapped_76_1MiB", "base64_wrapped_crlf_1MiB", "joins_everywhere_1MiB", "setting_lines_1MiB",
    "broken_key_openings_1MiB", "typical_full_width_1MiB", "percent_41_1MiB", "percent_20_1MiB",
    "percent_broken_1MiB", "zero_width_gaps_1MiB", "wrapped_keys_1MiB",
};

void BM_both_screens(benchmark::State& state) {
  const std::string text = text_for(static_cast<int>(state.range(0)));
  state.SetLabel(NAMES[state.range(0)]);
  for (auto _ : state) {
    auto verdict = dlp_detect(text);
    auto category = check_content_safety(text);
    benchmark::DoNotOptimize(verdict);
    benchmark::DoNotOptimize(category);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_dlp_detect(benchmark::State& state) {
  const std::string text = text_for(static_cast<int>(state.range(0)));
  state.SetLabel(NAMES[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(dlp_detect(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_content_safety(benchmark::State& state) {
  const std::string text = text_for(static_cast<int>(state.range(0)));
  state.SetLabel(NAMES[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(check_content_safety(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_dlp_redact(benchmark::State& state) {
  const std::string text = text_for(static_cast<int>(state.range(0)));
  state.SetLabel(NAMES[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(dlp_redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr int KINDS = static_cast<int>(sizeof NAMES / sizeof NAMES[0]);

}  // namespace

BENCHMARK(BM_both_screens)->DenseRange(0, KINDS - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dlp_detect)->DenseRange(0, KINDS - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_content_safety)->DenseRange(0, KINDS - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dlp_redact)->DenseRange(0, KINDS - 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
