/*
 * Checks API keys from creation to revocation and how request validation treats them. The first
 * two tests drive ApiKeys directly on a file in a temporary directory; further instances on the
 * same path stand in for a restart. The last test goes through Credentials, which can issue both
 * an API key and a browser token, and shows that neither works in the other's place.
 */
#include "http/api_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/api_failure.h"
#include "http/credentials.h"
#include "testing/temp_dir.h"

namespace vocanta {
namespace {

using testing::TempDir;

TEST(ApiKeysTest, MadeKeysAreStoredHashedListedAndRevoked) {
  TempDir root;
  const auto file = root.path() / "api-keys.json";
  std::string key;
  std::string id;
  {
    // The scope ends this instance before the file is examined, so the checks below see only what
    // reached the disk.
    ApiKeys keys(file);
    ApiKeys::Created made = keys.create("editor");
    key = made.key;
    id = made.record.id;
    EXPECT_TRUE(keys.accepts("Bearer " + key));
    EXPECT_EQ(keys.list().size(), 1u);
    EXPECT_EQ(keys.list()[0].name, "editor");
  }
  std::ifstream in(file);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored.find(key), std::string::npos) << "the key itself is never written";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves out the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new process reads the keys back; a revoked key is refused at once and after a restart.
  ApiKeys reread(file);
  EXPECT_TRUE(reread.accepts("Bearer " + key));
  EXPECT_FALSE(reread.revoke("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(reread.revoke(id));
  EXPECT_FALSE(reread.accepts("Bearer " + key));
  // A third instance loads the file after the revocation, so this refusal must come from what
  // revoke wrote and not from the memory of `reread`.
  EXPECT_FALSE(ApiKeys(file).accepts("Bearer " + key));
}

TEST(ApiKeysTest, OnlyTheExactBearerHeaderIsAccepted) {
  TempDir root;
  ApiKeys keys(root.path() / "api-keys.json");
  const std::string key = keys.create("").key;
  // Near misses of the one accepted form, "Bearer " + key: a wrong scheme or case, a second space,
  // a trailing space, or a key one character short.
  const std::optional<std::string> refused[] = {
      std::nullopt,
      "",
      key,
      "bearer " + key,
      "Bearer  " + key,
      "Bearer " + key + " ",
      "Bearer " + key.substr(0, key.size() - 1),
      "Basic " + key,
  };
  for (const auto& header : refused) {
    SCOPED_TRACE(header.value_or("(none)"));
    EXPECT_FALSE(keys.accepts(header));
  }
  EXPECT_THROW(keys.create("line\nbreak"), LocalFailure);
  EXPECT_THROW(keys.create(std::string(ApiKeys::kMaxNameBytes + 1, 'n')), LocalFailure);
}

TEST(ApiKeysTest, LocalProgramPathsTakeAKeyAndNoOrigin) {
  TempDir root;
  Credentials credentials({"http://localhost:14000"}, root.path() / "approved-connections.json",
                          17863);
  const std::string key = credentials.apiKeys().create("").key;
  // Approved for an allowed origin, so its 401 below comes from not being an API key, not from
  // being an unknown token.
  const std::string browserToken = credentials.issueApprovedToken("http://localhost:14000");
  using Headers = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Headers headers;
    int status;  // 0: accepted
  };
  // The 403 rows carry a valid key, so only the host or origin check can have refused them.
  const Case cases[] = {
      {"a key", {{"host", "127.0.0.1:17863"}, {"authorization", "Bearer " + key}}, 0},
      {"a key by name", {{"host", "localhost:17863"}, {"authorization", "Bearer " + key}}, 0},
      {"another host", {{"host", "example.com:17863"}, {"authorization", "Bearer " + key}}, 403},
      {"an allowed origin",
       {{"host", "127.0.0.1:17863"},
        {"origin", "http://localhost:14000"},
        {"authorization", "Bearer " + key}},
       403},
      {"an empty origin",
       {{"host", "127.0.0.1:17863"}, {"origin", ""}, {"authorization", "Bearer " + key}},
       403},
      {"no key", {{"host", "127.0.0.1:17863"}}, 401},
      {"a browser token",
       {{"host", "127.0.0.1:17863"}, {"authorization", "Bearer " + browserToken}},
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      EXPECT_EQ(credentials.validate(http::Access::apiKey, c.headers), "");
      // Reached only when validate did not throw; a row that expects 401 or 403 fails here.
      EXPECT_EQ(c.status, 0);
    } catch (const LocalFailure& failure) {
      EXPECT_EQ(failure.status(), c.status) << failure.message();
    }
  }
  // A key opens nothing on the browser's paths.
  EXPECT_THROW(credentials.validate(http::Access::token, {{"host", "127.0.0.1:17863"},
                                                          {"origin", "http://localhost:14000"},
                                                          {"x-quenlo-local", "1"},
                                                          {"authorization", "Bearer " + key}}),
               LocalFailure);
}

}  // namespace
}  // namespace vocanta
