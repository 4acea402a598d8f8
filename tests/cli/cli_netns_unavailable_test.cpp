// Stands in for cli_netns_test where the system has no network namespaces:
// it runs, and says why discover and blink are not checked end to end.
#include <gtest/gtest.h>

TEST(CliNetns, Unavailable) { GTEST_SKIP() << "needs Linux network namespaces"; }
