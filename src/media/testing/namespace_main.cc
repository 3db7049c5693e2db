// Test main of binaries whose tests use the private test network.
#include <gtest/gtest.h>

#include "media/testing/net_namespace.h"

int main(int argc, char** argv) {
  vocanta::media::testing::enterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
