#include <gtest/gtest.h>

#include "core/testing/in_process_service.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

TEST(InProcessServiceTest, ServesStatusAndShowsCoreState) {
  testing::TempDir root;
  testing::InProcessService::Options options;
  options.core.root = root.path();
  testing::InProcessService service(options);
  std::string token = service.pair();
  EXPECT_EQ(token.size(), 72u);
  testing::RequestOptions request;
  auto response =
      testing::rawExchange(service.port(), testing::buildRequest(service.port(), request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(service.onCore([&] { return service.core().status()["phase"].get<std::string>(); }),
            "idle");
}

TEST(InProcessServiceTest, StatusAnswersWhateverBytesTheVersionHolds) {
  testing::TempDir root;
  testing::InProcessService::Options options;
  options.core.root = root.path();
  options.core.facts.componentVersion = "1.0\xff\xfe";
  testing::InProcessService service(options);
  testing::RequestOptions request;
  auto response =
      testing::rawExchange(service.port(), testing::buildRequest(service.port(), request));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(nlohmann::json::parse(response.body)["component_version"], "development");
}

// The strand check is part of every build: state of the core read from another thread aborts
// with a message instead of racing. (The forked child only runs the check and aborts, so the
// service's other threads do not matter to it.)
TEST(InProcessServiceDeathTest, AStrandOnlyMemberCalledOffTheStrandAborts) {
  testing::TempDir root;
  testing::InProcessService::Options options;
  options.core.root = root.path();
  testing::InProcessService service(options);
  EXPECT_DEATH(service.core().notes(), "outside the core's strand");
  EXPECT_EQ(service.onCore([&] { return service.core().notes().size(); }), 0u);
}

}  // namespace
}  // namespace vocanta
