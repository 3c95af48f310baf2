/*
 * Checks that ToStatus takes the status from what an error is or wraps, keeping the outer text,
 * that Errorf formats its message and gives no error for OK, and that Is, FindStatus and Unwrap
 * compare errors by identity along the wrapping chain.
 */
#include "lib/rpc/error.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(ErrorTest, ToStatusFollowsWhatTheErrorIsOrWraps) {
  const Error unimplemented = Errorf(Code::Unimplemented, "method SayHello not implemented");
  struct Case {
    const char* name;
    Error err;
    Status want;
  };
  // A status two wraps down still sets the code while the outermost text, such as "a: b: c",
  // becomes the message; a plain error whose text equals the deadline's maps to Unknown because
  // only the shared deadline handle counts; a wrap of no error falls through to Unknown.
  const Case cases[] = {
      {"none", Error(), {Code::OK, ""}},
      {"status", unimplemented, {Code::Unimplemented, "method SayHello not implemented"}},
      {"wrapped status takes the whole text", Wrap("outer: inner", unimplemented),
       {Code::Unimplemented, "outer: inner"}},
      {"status two levels down", Wrap("a: b: c", Wrap("b: c", unimplemented)), {Code::Unimplemented, "a: b: c"}},
      {"deadline", ErrDeadlineExceeded(), {Code::DeadlineExceeded, "context deadline exceeded"}},
      {"wrapped deadline", Wrap("read: context deadline exceeded", ErrDeadlineExceeded()),
       {Code::DeadlineExceeded, "read: context deadline exceeded"}},
      {"cancellation", ErrCanceled(), {Code::Canceled, "context canceled"}},
      {"wrapped cancellation", Wrap("x", ErrCanceled()), {Code::Canceled, "x"}},
      {"deadline two levels down", Wrap("w", Wrap("v", ErrDeadlineExceeded())),
       {Code::DeadlineExceeded, "w"}},
      {"plain", NewError("boom"), {Code::Unknown, "boom"}},
      {"wrapped plain", Wrap("ctx: boom", NewError("boom")), {Code::Unknown, "ctx: boom"}},
      {"same text as the deadline is not the deadline", NewError("context deadline exceeded"),
       {Code::Unknown, "context deadline exceeded"}},
      {"wrapping nothing is plain", Wrap("alone", Error()), {Code::Unknown, "alone"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToStatus(c.err), c.want) << c.name;
  }
}

TEST(ErrorTest, ErrorfFormatsAndReturnsNoErrorForOk) {
  EXPECT_FALSE(Errorf(Code::OK, "fine %d", 1));

  // The %v verb inserts the error argument's text, and the result carries Internal as its own
  // status, not a wrapped one.
  const Error err = Errorf(Code::Internal, "grpc: error unmarshalling request: %v",
                           NewError("string field contains invalid UTF-8"));
  ASSERT_TRUE(err);
  ASSERT_NE(err.OwnStatus(), nullptr);
  EXPECT_EQ(err.OwnStatus()->code, Code::Internal);
  EXPECT_EQ(err.Text(), "grpc: error unmarshalling request: string field contains invalid UTF-8");

  // A format with no verb is the message itself, byte for byte.
  EXPECT_EQ(Errorf(Code::Unimplemented, "method SayHello not implemented").Text(),
            "method SayHello not implemented");
}

TEST(ErrorTest, IsFindsTheTargetAlongTheChainOnly) {
  const Error inner = NewError("inner");
  const Error outer = Wrap("outer", inner);
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(Is(inner, inner));
  EXPECT_FALSE(Is(inner, outer));
  // A fresh error with the same text is a different handle, so it does not match.
  EXPECT_FALSE(Is(outer, NewError("inner")));
  EXPECT_FALSE(Is(Error(), inner));
  // The chain walk stops before any null error, so a null target is never found.
  EXPECT_FALSE(Is(outer, Error()));
  EXPECT_EQ(FindStatus(outer), nullptr);
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_FALSE(inner.Unwrap());
}

}  // namespace
}  // namespace rpc
