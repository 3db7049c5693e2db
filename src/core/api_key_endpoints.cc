// The API keys that local programs use on the OpenAI-compatible paths, made, listed and
// revoked by the command-line client with its paired token. The keys themselves are shown
// once, in the answer that makes one.
#include "base/local_failure.h"
#include "core/local_core.h"

namespace vocanta {

namespace {

nlohmann::json keyJson(const ApiKeys::Record& record) {
  return {{"id", record.id}, {"name", record.name}, {"created_at", record.createdAt}};
}

}  // namespace

LocalResponse LocalCore::createApiKey(const LocalRequest& request) {
  assertOnStrand();
  std::string name;
  if (!request.body.empty()) {
    nlohmann::json body = request.json();
    if (auto it = body.find("name"); it != body.end()) {
      if (!it->is_string()) throw LocalFailure(400, "An API key name is a text");
      name = it->get<std::string>();
    }
  }
  ApiKeys::Created created = credentials_.apiKeys().create(name);
  nlohmann::json answer = keyJson(created.record);
  answer["key"] = created.key;
  return LocalResponse::json(answer, 201);
}

LocalResponse LocalCore::listApiKeys() {
  assertOnStrand();
  nlohmann::json items = nlohmann::json::array();
  for (const ApiKeys::Record& record : credentials_.apiKeys().list()) {
    items.push_back(keyJson(record));
  }
  return LocalResponse::json({{"items", std::move(items)}});
}

LocalResponse LocalCore::revokeApiKey(const std::string& id) {
  assertOnStrand();
  if (!credentials_.apiKeys().revoke(id)) throw LocalFailure(404, "No API key has this id");
  return LocalResponse::json({{"revoked", true}});
}

}  // namespace vocanta
