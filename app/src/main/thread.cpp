/*
 * Starts threads through pthreads with a chosen stack size, detach state and name. start_thread
 * builds the attributes, then passes a heap-allocated Start holding the body and name to
 * trampoline. On the new thread, trampoline takes ownership of that Start and frees it.
 * run_on_thread forces a joinable thread and blocks until the body returns.
 */
#include "main/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <type_traits>

namespace brimtala {
namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>, "thread ids travel as unsigned long");

struct Start {
  std::function<void()> body;
  std::string name;
};

void* trampoline(void* raw) {
  // Taking ownership first means the Start is freed when the body returns.
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // With an empty name, the thread keeps the system's default name.
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

std::string system_error(int code) {
  char buf[256];
  // The GNU variant may return a static text instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // Gives "<system text> (os error <code>)".
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

Result<unsigned long> start_thread(const ThreadOptions& options, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return Err{system_error(rc)};
  // The guard destroys the attributes on every return path, including after pthread_create fails.
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> guard(&attr, pthread_attr_destroy);
  if (int rc = pthread_attr_setstacksize(&attr, options.stack_size)) return Err{system_error(rc)};
  if (options.detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  auto start = std::make_unique<Start>(Start{std::move(body), options.name});
  pthread_t id;
  if (int rc = pthread_create(&id, &attr, trampoline, start.get())) return Err{system_error(rc)};
  // The release comes only after a successful create; on failure, the unique_ptr frees the Start,
  // since no thread received it.
  start.release();  // the thread owns it now
  return static_cast<unsigned long>(id);
}

void join_thread(unsigned long id) { pthread_join(static_cast<pthread_t>(id), nullptr); }

Status run_on_thread(const ThreadOptions& options, std::function<void()> body) {
  ThreadOptions joinable = options;
  joinable.detached = false;
  auto id = start_thread(joinable, std::move(body));
  if (!id) return Err{id.error()};
  join_thread(id.value());
  return ok();
}

}  // namespace brimtala
