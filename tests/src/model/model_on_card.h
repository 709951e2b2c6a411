#pragma once

// A model that a fixture creates and launches on an emulated card, and that
// is disposed before it goes: the fixtures that launch one share the steps
// and their checks here, so that none forgets the dispose or reads a model
// whose launch failed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "emulated_card.h"
#include "model/model_impl.h"
#include "model_test_support.h"
#include "quenlark/model_config.h"

namespace modeltest {

using quenlark::ModelImpl;
using quenlark::StatusCode;

// Declare it after the card (and anything else the launch uses) in the
// fixture that holds it: it goes first, disposing the model while the card
// is still there. The dispose must succeed, launched or not.
class ModelOnCard {
 public:
  ModelOnCard() = default;
  ~ModelOnCard() {
    if (model_) {
      EXPECT_EQ(model_->dispose(), StatusCode::OK);
    }
  }
  ModelOnCard(const ModelOnCard&) = delete;
  ModelOnCard& operator=(const ModelOnCard&) = delete;

  // Creates the model of the file; the test fails unless that succeeds.
  // Whether there is a model.
  bool create(const std::string& path, const quenlark::ModelConfig& config) {
    StatusCode status = StatusCode::InternalError;
    model_ = ModelImpl::create(path, config, status);
    EXPECT_EQ(status, StatusCode::OK) << quenlark::statusCodeToString(status);
    return model_ != nullptr;
  }
  // Takes a model created elsewhere (null when that failed). Whether there
  // is a model.
  bool adopt(std::unique_ptr<ModelImpl> model) {
    model_ = std::move(model);
    return model_ != nullptr;
  }

  // Launches the model created on the card; the test fails unless that
  // succeeds.
  void launch(zktest::EmulatedAccelerator& acc) {
    const StatusCode status = tryLaunch(acc);
    EXPECT_EQ(status, StatusCode::OK) << quenlark::statusCodeToString(status);
  }
  // The same for a test that looks at the outcome itself.
  StatusCode tryLaunch(zktest::EmulatedAccelerator& acc) {
    return model_ ? model_->launch(acc.acc()) : StatusCode::InternalError;
  }

  // Null (and the test failed) when the model did not launch.
  ModelImpl* model() const { return model_ && quenlark::Peer::launched(*model_) ? model_.get() : nullptr; }
  bool ready() const { return model() != nullptr; }
  // The model, launched or not; null when there is none.
  ModelImpl* created() const { return model_.get(); }
  ModelImpl* operator->() const { return model_.get(); }
  ModelImpl& operator*() const { return *model_; }

 private:
  std::unique_ptr<ModelImpl> model_;
};

}  // namespace modeltest
