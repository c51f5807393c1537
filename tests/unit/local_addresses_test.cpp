/*
 * Checks that addresses_to_announce drops loopback addresses and repeats, keeping the order of
 * first appearance.
 */
#include "net/local_addresses.h"

#include <gtest/gtest.h>

namespace pairhub {
namespace {

TEST(LocalAddresses, AnnouncesEachReachableAddressOnceInSystemOrder) {
    const std::vector<std::string> reported = {"127.0.0.1", "192.168.1.5", "10.0.0.2",
                                               "127.1.2.3", "192.168.1.5", "172.16.0.9",
                                               "10.0.0.2",  "1.127.0.1"};
    const std::vector<std::string> expected = {"192.168.1.5", "10.0.0.2", "172.16.0.9",
                                               "1.127.0.1"};
    EXPECT_EQ(addresses_to_announce(reported), expected);
    EXPECT_TRUE(addresses_to_announce({}).empty());
    EXPECT_TRUE(addresses_to_announce({"127.0.0.1"}).empty());
}

}  // namespace
}  // namespace pairhub
