// A provider's model list reply, and the filter that keeps text models for the terminal.
#include <cstdint>
#include <string_view>

#include "pipeline/model_list.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::pipeline;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto list = parse_model_list_response(body))
    for (const auto& item : list->data)
      if (auto shown = text_model_filter(item.id); shown && !kelvo::util::is_valid_utf8(*shown)) __builtin_trap();
  if (auto shown = text_model_filter(body); shown && !kelvo::util::is_valid_utf8(*shown)) __builtin_trap();
  return 0;
}
