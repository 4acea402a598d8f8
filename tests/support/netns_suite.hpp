// A suite whose cases share one set of network namespaces, made once for the
// suite: `Lab` builds them in its constructor and says in Error() what it
// could not build. Every case skips itself where namespaces cannot be made
// here, and fails where they could be but were not. With `Home`, each case
// runs in that namespace of the lab (and so do the threads it starts).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "discovery/netns_lab.hpp"

namespace ulmara_test {

template <class Lab, lab::Netns Lab::*Home = nullptr>
class NetnsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (lab::Unavailable().empty()) lab_ = new Lab;
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    const std::string why = lab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab_ != nullptr);
    ASSERT_EQ(lab_->Error(), "");
    if constexpr (Home != nullptr) {
      home_ = std::make_unique<lab::Enter>((lab_->*Home).Name());
      ASSERT_TRUE(home_->Ok());
    }
  }
  void TearDown() override { home_.reset(); }

  static inline Lab* lab_ = nullptr;
  std::unique_ptr<lab::Enter> home_;
};

}  // namespace ulmara_test
