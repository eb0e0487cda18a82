// What the service tells the consumers of its state and presses: each press
// once with its route, each change of the kept state once, nothing for a
// read that changed nothing.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ladewartd/service.h"
#include "tests/support/fake_runner.h"

namespace ladewartd {
namespace {

// The status of an answer; 0 when none came (a dereference of the empty
// result would crash the whole test program).
int status_of(const httplib::Result& result) { return result ? result->status : 0; }


using namespace std::chrono_literals;

struct Recorder : ServiceObserver {
  void state_changed(const StateSnapshot& now) override {
    std::lock_guard lock(mu);
    told.push_back("state " + now.status.value_or("-") + " " + now.modus.value_or("-") + " " +
                   (now.charging_allowed ? (*now.charging_allowed ? "allowed" : "stopped") : "?") +
                   (now.last_error.empty() ? "" : " error"));
  }
  void pressed(const PressRecord& press) override {
    std::lock_guard lock(mu);
    told.push_back("press " + press.button + " " + std::string(route_name(press.route)) + " " +
                   (press.went_through ? "ok" : "failed"));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return told;
  }
  std::mutex mu;
  std::vector<std::string> told;
};

TEST(ServiceObservers, AreToldOfPressesAndOfChangesOnly) {
  FakeRunner runner;
  Recorder recorder;
  ServiceSettings settings;
  settings.box_url = "http://127.0.0.1:9/wallbox";
  settings.listen = {"127.0.0.1", 0};
  settings.runner = &runner;
  Service service(settings, core::Scope::background());
  service.add_observer(&recorder);
  core::Result<int> port = service.bind();
  ASSERT_TRUE(port) << port.error().text();
  std::thread serving([&] { (void)service.serve(); });

  runner.script({std::string("Status Connected Mode Eco"), std::string("Status Connected Mode Eco"),
                 std::string(""), std::string("Status Charging Mode Eco"),
                 core::Result<std::string>(core::fail("box down"))});
  httplib::Client client("127.0.0.1", *port);
  EXPECT_EQ(status_of(client.Get("/status")), 200);
  EXPECT_EQ(status_of(client.Get("/status")), 200);  // the same words, a later time
  EXPECT_EQ(client.Post("/start")->status, 200);
  EXPECT_EQ(status_of(client.Get("/status")), 200);
  EXPECT_EQ(status_of(client.Get("/status")), 502);

  service.stop();
  serving.join();
  EXPECT_EQ(recorder.all(), (std::vector<std::string>{
                                "state Connected Eco ?",
                                "state Connected Eco ?",  // read_at moved
                                "press start http ok",
                                "state Connected Eco allowed",
                                "state Charging Eco allowed",
                                "state Charging Eco allowed error",
                            }));
}

}  // namespace
}  // namespace ladewartd
