/*
 * Checks Context through its public calls: a table of deadline and cancel combinations, each
 * checked for the error that ends it, for that error staying after a further Cancel(), and for the
 * deadline read back unchanged; then one Cancel() racing four threads that read Err().
 */
#include "lib/rpc/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rpc {
namespace {

using Clock = Context::Clock;
using std::chrono::hours;

TEST(ContextTest, FirstEndingWinsForGood) {
  struct Case {
    const char* name;
    std::optional<Clock::time_point> deadline;
    bool cancel;
    Error want;
  };
  const Case cases[] = {
      {"no deadline, live", std::nullopt, false, Error()},
      {"no deadline, canceled", std::nullopt, true, ErrCanceled()},
      {"future deadline, live", Clock::now() + hours(1), false, Error()},
      {"future deadline, canceled", Clock::now() + hours(1), true, ErrCanceled()},
      {"past deadline", Clock::now() - hours(1), false, ErrDeadlineExceeded()},
      // The deadline passed before the cancel, even unobserved.
      {"past deadline, then canceled", Clock::now() - hours(1), true, ErrDeadlineExceeded()},
  };
  for (const Case& c : cases) {
    Context ctx(c.deadline);
    if (c.cancel) ctx.Cancel();
    EXPECT_EQ(ctx.Err(), c.want) << c.name;
    ctx.Cancel();  // a later cancel changes nothing once ended
    // Live cases are not checked again, since the Cancel() just above has ended them with
    // ErrCanceled().
    if (c.want) {
      EXPECT_EQ(ctx.Err(), c.want) << c.name;
    }
    EXPECT_EQ(ctx.Deadline(), c.deadline) << c.name;
  }
}

TEST(ContextTest, CancelFromAnotherThread) {
  Context ctx;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&ctx] {
      for (int n = 0; n < 1000; ++n) {
        const Error err = ctx.Err();
        // Each read sees either the live state or the final one, never any other error.
        ASSERT_TRUE(!err || err == ErrCanceled());
      }
    });
  }
  ctx.Cancel();
  for (auto& t : readers) t.join();
  EXPECT_EQ(ctx.Err(), ErrCanceled());
}

}  // namespace
}  // namespace rpc
