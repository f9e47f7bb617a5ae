#include "pipeline/model_list.h"

#include "pipeline/provider_stream.h"
#include "store/fingerprint.h"
#include "util/json.h"
#include "util/text.h"

namespace kelvo::pipeline {
namespace {

using util::JsonValue;

// The value of a struct field read from either of its two JSON forms: the member of
// that name in an object (exactly once), or the only element of an array.
const JsonValue* single_field(const JsonValue& v, std::string_view name) {
  if (v.kind == JsonValue::Kind::Array) return v.items.size() == 1 ? &v.items[0] : nullptr;
  if (v.kind != JsonValue::Kind::Object) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [key, value] : v.members) {
    if (key != name) continue;
    if (found) return nullptr;
    found = &value;
  }
  return found;
}

}  // namespace

std::optional<OpenAIModelListResponse> parse_model_list_response(std::string_view body) {
  const auto parsed = util::parse_json(body);
  if (!parsed) return std::nullopt;
  const JsonValue* data = single_field(*parsed, "data");
  if (!data || data->kind != JsonValue::Kind::Array) return std::nullopt;
  OpenAIModelListResponse out;
  out.data.reserve(data->items.size());
  for (const auto& item : data->items) {
    const JsonValue* id = single_field(item, "id");
    if (!id || id->kind != JsonValue::Kind::String) return std::nullopt;
    out.data.push_back({id->text});
  }
  return out;
}

std::optional<std::string> text_model_filter(std::string_view id) {
  // Filtered as it will be shown, so an escape sequence cannot hide a fragment.
  std::string shown = store::sanitize_terminal_text(id);
  const std::string lower = util::to_lower_full(shown);
  for (const auto fragment : NON_TEXT_MODEL_FRAGMENTS) {
    if (lower.find(fragment) != std::string::npos) return std::nullopt;
  }
  return shown;
}

util::Result<std::vector<std::string>> fetch_model_list(std::string_view base_url, std::string_view api_key,
                                                       const ModelListOptions& options) {
  ProviderRequest request;
  request.url = versioned_url(base_url, "/models");
  request.total_timeout = options.timeout;
  if (!api_key.empty()) {
    if (auto ok = check_api_key_characters(api_key); !ok) return util::fail(ok.error());
    if (base_url.find("anthropic") != std::string_view::npos) {
      request.headers = {"x-api-key: " + std::string(api_key), "anthropic-version: " + std::string(ANTHROPIC_VERSION)};
    } else {
      request.headers = {"Authorization: Bearer " + std::string(api_key)};
    }
  }
  const ProviderReply reply = fetch_provider_reply(request, MODEL_LIST_BODY_CAP);
  if (reply.outcome == ProviderReply::Outcome::RequestFailed) return util::fail("HTTP request failed: " + reply.error);
  if (reply.outcome == ProviderReply::Outcome::ReadFailed)
    return util::fail("Failed to read response body: " + reply.error);
  const auto list = parse_model_list_response(reply.body);
  if (!list) return util::fail(std::string(NO_TEXT_MODELS_TEXT));
  std::vector<std::string> kept;
  for (const auto& item : list->data) {
    if (auto id = text_model_filter(item.id)) kept.push_back(std::move(*id));
  }
  if (kept.empty()) return util::fail(std::string(NO_TEXT_MODELS_TEXT));
  return kept;
}

}  // namespace kelvo::pipeline
