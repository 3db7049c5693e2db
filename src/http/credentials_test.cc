#include "http/credentials.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/crypto/random.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

constexpr const char* kOrigin = "http://localhost:14000";

std::string bearer(const std::string& token) { return "Bearer " + token; }

nlohmann::json readJson(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in);
}

struct Approvals {
  std::string oldest;
  std::string newest;
};

// A stored file as an earlier process would have left it: `count` approvals of kOrigin.
Approvals writeApprovals(const std::filesystem::path& file, size_t count) {
  std::vector<std::string> hashes;
  Approvals tokens;
  for (size_t i = 0; i < count; ++i) {
    tokens.newest = crypto::randomUUID() + crypto::randomUUID();
    if (i == 0) tokens.oldest = tokens.newest;
    hashes.push_back(Credentials::tokenHash(tokens.newest));
  }
  std::ofstream(file) << nlohmann::json{{kOrigin, hashes}}.dump();
  return tokens;
}

TEST(CredentialsTest, ManyStoredApprovalsAreFoundAndOthersRefused) {
  testing::TempDir root;
  std::filesystem::path file = root.path() / "approved-connections.json";
  std::string last = writeApprovals(file, 100000).newest;
  Credentials credentials({kOrigin}, file, 17863);
  EXPECT_EQ(credentials.approvedToken(kOrigin, bearer(last)), last);
  std::string stranger = crypto::randomUUID() + crypto::randomUUID();
  EXPECT_FALSE(credentials.approvedToken(kOrigin, bearer(stranger)));
  EXPECT_FALSE(credentials.approvedToken("http://127.0.0.1:14000", bearer(last)));
}

TEST(CredentialsTest, PairingKeepsTheNewestApprovalsOfAnOriginWithinTheBound) {
  testing::TempDir root;
  std::filesystem::path file = root.path() / "approved-connections.json";
  std::string old = writeApprovals(file, Credentials::kMaxHashesPerOrigin + 5).newest;
  Credentials credentials({kOrigin}, file, 17863);
  // Approvals stored by an earlier process stay valid until the next pairing writes the file.
  EXPECT_EQ(credentials.approvedToken(kOrigin, bearer(old)), old);

  std::string first = credentials.issueApprovedToken(kOrigin);
  std::string second = credentials.issueApprovedToken(kOrigin);
  nlohmann::json stored = readJson(file);
  ASSERT_EQ(stored[kOrigin].size(), Credentials::kMaxHashesPerOrigin);
  EXPECT_EQ(stored[kOrigin].back(), Credentials::tokenHash(second));
  EXPECT_EQ(stored[kOrigin][Credentials::kMaxHashesPerOrigin - 2], Credentials::tokenHash(first));
  // The newest stored before survives; the oldest ones are gone, also from memory.
  EXPECT_EQ(credentials.approvedToken(kOrigin, bearer(old)), old);
  EXPECT_EQ(credentials.approvedToken(kOrigin, bearer(second)), second);

  Credentials restarted({kOrigin}, file, 17863);
  EXPECT_EQ(restarted.approvedToken(kOrigin, bearer(first)), first);
  EXPECT_EQ(restarted.approvedToken(kOrigin, bearer(old)), old);
}

TEST(CredentialsTest, OldestApprovalIsDroppedOncePairingsPassTheBound) {
  testing::TempDir root;
  std::filesystem::path file = root.path() / "approved-connections.json";
  Approvals stored = writeApprovals(file, Credentials::kMaxHashesPerOrigin);
  Credentials credentials({kOrigin}, file, 17863);
  EXPECT_EQ(credentials.approvedToken(kOrigin, bearer(stored.oldest)), stored.oldest);
  std::string newest = credentials.issueApprovedToken(kOrigin);
  EXPECT_FALSE(credentials.approvedToken(kOrigin, bearer(stored.oldest)));
  EXPECT_EQ(credentials.approvedToken(kOrigin, bearer(stored.newest)), stored.newest);
  EXPECT_EQ(credentials.approvedToken(kOrigin, bearer(newest)), newest);
}

}  // namespace
}  // namespace vocanta
