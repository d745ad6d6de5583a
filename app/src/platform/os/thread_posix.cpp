/*
 * POSIX threads for the thread interface: start_thread hands a heap Start with the body and name
 * to a trampoline that names the thread and runs the body, and the pthread id travels as unsigned
 * long so that join_thread can wait on it.
 */
#include "platform/os/thread.h"

#include <pthread.h>

#include <memory>
#include <type_traits>

#include "platform/os/error.h"

namespace brimtala::os {
namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>, "thread ids travel as unsigned long");

struct Start {
  std::function<void()> body;
  std::string name;
};

void* trampoline(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  if (!start->name.empty()) name_this_thread(start->name);
  start->body();
  return nullptr;
}

}  // namespace

Result<unsigned long> start_thread(const ThreadOptions& options, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return Err{os_error_text(rc)};
  // Destroys the attributes on every return below.
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> guard(&attr, pthread_attr_destroy);
  if (int rc = pthread_attr_setstacksize(&attr, options.stack_size)) return Err{os_error_text(rc)};
  if (options.detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  auto start = std::make_unique<Start>(Start{std::move(body), options.name});
  pthread_t id;
  if (int rc = pthread_create(&id, &attr, trampoline, start.get())) return Err{os_error_text(rc)};
  // Released only once pthread_create succeeds; on failure this unique_ptr frees it, and
  // afterwards the trampoline's unique_ptr frees it when the body returns.
  start.release();  // the thread owns it now
  return static_cast<unsigned long>(id);
}

void join_thread(unsigned long id) { pthread_join(static_cast<pthread_t>(id), nullptr); }

void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.c_str()); }

std::string this_thread_name() {
  // Kept if pthread_getname_np fails.
  char name[32] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace brimtala::os
