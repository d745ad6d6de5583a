// A plugin that logs its start and end, and fails its start when asked to; for the framework's
// build and run tests of every backend.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/framework/framework.h"

namespace brimtala::framework::testing {

class LoggingPlugin final : public Plugin {
 public:
  LoggingPlugin(std::string name, std::vector<std::string>* log, bool fail = false)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string_view name() const override { return name_; }
  Status initialize(const AppHandle&) override {
    log_->push_back("init " + name_);
    return fail_ ? Status(Err{"cannot grab keys"}) : ok();
  }
  void handle(const std::string&, Invoke& call, const AppHandle&) override {
    call.responder.resolve(nullptr);
  }
  void on_exit(const AppHandle&) override { log_->push_back("exit " + name_); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool fail_;
};

}  // namespace brimtala::framework::testing
