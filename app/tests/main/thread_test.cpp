// The shell's thread starter: the stack size and name it promises, and the system error it hands
// back instead of throwing.
#include "platform/os/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace brimtala::os {
namespace {

struct Seen {
  size_t stack = 0;
  std::string name;
  int detach_state = -1;
};

Seen look_at_this_thread() {
  Seen s;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &s.stack);
    pthread_attr_getdetachstate(&attr, &s.detach_state);
    pthread_attr_destroy(&attr);
  }
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  s.name = name;
  return s;
}

TEST(ShellThreads, RunOnThreadGivesTheStackAndNameAndWaits) {
  Seen seen;
  bool ran = false;
  Status s = run_on_thread({kConfigThreadStack, "brimtala-config", false}, [&] {
    seen = look_at_this_thread();
    ran = true;
  });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(ran);  // written by the thread, read after the join
  EXPECT_GE(seen.stack, kConfigThreadStack);
  EXPECT_EQ(seen.name, "brimtala-config");
}

TEST(ShellThreads, DetachedWorkerRunsUnjoined) {
  std::promise<Seen> seen;
  auto started = start_thread(ThreadOptions{}, [&seen] { seen.set_value(look_at_this_thread()); });
  ASSERT_TRUE(started.ok()) << started.error();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Seen s = f.get();
  EXPECT_EQ(s.detach_state, PTHREAD_CREATE_DETACHED);
  // At least what was asked; the C library may hand out a larger cached stack.
  EXPECT_GE(s.stack, kWorkerThreadStack);
}

TEST(ShellThreads, AnImpossibleStackComesBackAsTheSystemError) {
  std::atomic<bool> ran{false};
  Status s = run_on_thread({16, "", false}, [&] { ran = true; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Invalid argument (os error 22)");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace brimtala::os
