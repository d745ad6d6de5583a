// A program on the real framework with a scripted invoke handler, driven by the end-to-end tests
// (tests/e2e) through WebKitWebDriver. It serves the program's embedded page, or with --test-page
// a probe page that calls "ping" at load; with --page <url> the window starts on that address
// instead of the local page (a foreign document, for the origin check). It prints "first-call-answered <unix ms>" when the first
// call has been answered, for the start-up benchmark.
//
// Commands: echo (answers its args), fail (answers the error "it failed: " + args.why),
// echo_later (answers its args from a pool thread), emit_from_thread {event, payload} (emits
// from a new thread, answers null at once), ping (answers "pong"), tags_seen (answers the `tag`
// arguments of every call that reached this handler, in order).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/framework/framework.h"
#include "platform/framework/tasks.h"

namespace brimtala::config {
framework::EmbeddedAssets test_page_assets();
}

using namespace brimtala;
using framework::AppHandle;
using framework::Invoke;

namespace {

void report_first_answer() {
  static bool reported = false;
  if (reported) return;
  reported = true;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::printf("first-call-answered %lld\n", static_cast<long long>(ms));
  std::fflush(stdout);
}

std::vector<std::string> g_tags;

bool handle(Invoke& call, const AppHandle& app) {
  if (auto tag = call.args.find("tag"); tag != call.args.end() && tag->is_string())
    g_tags.push_back(tag->get<std::string>());
  if (call.name == "tags_seen") {
    call.responder.resolve(g_tags);
  } else if (call.name == "ping") {
    call.responder.resolve("pong");
  } else if (call.name == "echo") {
    call.responder.resolve(call.args);
  } else if (call.name == "fail") {
    call.responder.reject("it failed: " + call.args.value("why", std::string()));
  } else if (call.name == "echo_later") {
    auto shared = std::make_shared<Invoke>(std::move(call));
    framework::spawn_task([shared] { shared->responder.resolve(shared->args); });
  } else if (call.name == "emit_from_thread") {
    std::string event = call.args.value("event", std::string());
    framework::Json payload = call.args.value("payload", framework::Json());
    std::thread([app, event, payload] {
      Status s = app.emit(event, payload);
      if (!s) std::fprintf(stderr, "emit failed: %s\n", s.error().c_str());
    }).detach();
    call.responder.resolve(nullptr);
  } else {
    return false;
  }
  report_first_answer();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool test_page = false;
  const char* page = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--test-page") == 0) test_page = true;
    if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) page = argv[++i];
  }

  auto config = config::generate_context(
      test_page ? config::test_page_assets() : config::embedded_assets(), true);
  if (page) config.windows.at(0).url = page;
  auto app = framework::Builder().invoke_handler(handle).build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "error while running the test program: %s\n", app.error().c_str());
    return 1;
  }
  return app.value().run();
}
