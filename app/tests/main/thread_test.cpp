// The shell's thread starter: the stack size and name it promises, and the system error it hands
// back instead of throwing.
#include "platform/os/thread.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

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

#ifdef _WIN32
// A Windows thread keeps no detach state: a detached one is one whose handle was closed.
Seen look_at_this_thread() {
  Seen s;
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  s.stack = size_t(high - low);
  s.name = this_thread_name();
  return s;
}
#else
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
#endif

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
#ifndef _WIN32
  EXPECT_EQ(s.detach_state, PTHREAD_CREATE_DETACHED);
#endif
  // At least what was asked; the C library may hand out a larger cached stack.
  EXPECT_GE(s.stack, kWorkerThreadStack);
}

TEST(ShellThreads, AnImpossibleStackComesBackAsTheSystemError) {
#ifdef _WIN32
  GTEST_SKIP() << "CreateThread rounds a 16-byte stack up to the smallest one and starts; "
                  "core_tests' Win32Threads.AnImpossibleStackComesBackAsTheSystemError covers "
                  "the failing case there";
#endif
  std::atomic<bool> ran{false};
  Status s = run_on_thread({16, "", false}, [&] { ran = true; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Invalid argument (os error 22)");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace brimtala::os
