/*
 * Checks the rules a stream keeps between its producer and its listener: early items are held for
 * the listener, the end and the cancel action run once, and firstOf reduces a stream to one item,
 * none or an exception. Copies of a Stream share one state, which is why a copy passed to a
 * coroutine can cancel the original.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/native/native_stream.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::native {
namespace {

TEST(NativeStream, KeepsWhatCameBeforeTheListenerAndEndsOnce) {
  Stream<int> s;
  s.push(1);
  s.push(2);
  s.end();
  s.push(3);  // after the end: dropped
  std::vector<int> seen;
  int ends = 0;
  // The stream has already ended, so both items and the end arrive during this call.
  s.listen([&](int v) { seen.push_back(v); }, {}, [&] { ++ends; });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(s.open());
}

TEST(NativeStream, CancelRunsTheProducersActionOnceAndSilencesTheRest) {
  Stream<int> s;
  int cancels = 0;
  s.onCancel([&] { ++cancels; });
  std::vector<int> seen;
  s.listen([&](int v) {
    seen.push_back(v);
    s.cancel();  // from inside the handler
  });
  s.push(1);
  s.push(2);
  // The handler has already cancelled at item 1, so item 2 is dropped and this second cancel does
  // not run the action again.
  s.cancel();
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_EQ(cancels, 1);
  // An ended stream has nothing to cancel at its producer.
  Stream<int> ended;
  int endedCancels = 0;
  ended.onCancel([&] { ++endedCancels; });
  ended.end();
  ended.cancel();
  EXPECT_EQ(endedCancels, 0);
}

TEST(NativeStream, FirstOfTakesOneItemOrNoneOrTheFailure) {
  Stream<int> items;
  items.push(7);
  items.push(8);
  EXPECT_EQ(testing::run([](Stream<int> s) -> QCoro::Task<std::optional<int>> {
              co_return co_await firstOf(s);
            }(items)),
            7);
  // firstOf cancels the stream once it has the 7, which leaves the 8 undelivered.
  EXPECT_TRUE(items.cancelled());
  Stream<int> empty;
  empty.end();
  EXPECT_EQ(testing::run([](Stream<int> s) -> QCoro::Task<std::optional<int>> {
              co_return co_await firstOf(s);
            }(empty)),
            std::nullopt);
  auto failed = Stream<int>::failed(std::make_exception_ptr(std::runtime_error("no")));
  EXPECT_THROW(testing::run([](Stream<int> s) -> QCoro::Task<std::optional<int>> {
                 co_return co_await firstOf(s);
               }(failed)),
               std::runtime_error);
}

}  // namespace
}  // namespace orvel::native
