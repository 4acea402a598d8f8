// Stands in for a test built on Linux network namespaces where the system has
// none: it runs, and says why it checks nothing.
#include <gtest/gtest.h>

TEST(NetworkNamespaces, Unavailable) { GTEST_SKIP() << "needs Linux network namespaces"; }
