/*
 * Tests the Error value: its nil state, identity comparison of sentinels, wrapping with Errorf's
 * %w, chain searches with Is and As, status codes, combined errors and errno errors. Wrapped
 * messages are joined with ": ", while Is, As, CodeOf and ErrnoOf look through every wrapping
 * layer.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/context.hpp"
#include "core/format.hpp"

namespace sl {
namespace {

// A concrete ErrorImpl, so the tests can check that As finds a specific type through wrapping
// layers.
class CodedError final : public ErrorImpl {
 public:
  explicit CodedError(int c) : code(c) {}
  std::string Message() const override { return "coded " + std::to_string(code); }
  int code;
};

TEST(Error, NilAndIdentity) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  Error a = NewError("same"), b = NewError("same");
  // Errors with equal text stay distinct; equality and Is compare the identity of the underlying
  // value.
  EXPECT_FALSE(a == b) << "sentinels compare by identity, not text";
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(nil, Error()));
}

TEST(Error, ChainIsAndAs) {
  Error leaf(std::make_shared<CodedError>(7));
  Error mid = Errorf("read file: %w", leaf);
  Error top = Errorf("load config: %w", mid);
  EXPECT_EQ(top.Message(), "load config: read file: coded 7");
  EXPECT_TRUE(Is(top, leaf));
  EXPECT_TRUE(Is(top, mid));
  const CodedError* c = As<CodedError>(top);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<CodedError>(NewError("x")), nullptr);
}

TEST(Error, StatusCodeSurvivesWrapping) {
  Error s = StatusError(StatusCode::PermissionDenied, "peer is not registered");
  EXPECT_EQ(s.Message(), "rpc error: code = PermissionDenied desc = peer is not registered");
  Error w = Errorf("login: %w", Errorf("attempt: %w", s));
  EXPECT_EQ(CodeOf(w), StatusCode::PermissionDenied);
  EXPECT_EQ(StatusDesc(w), "peer is not registered");
  EXPECT_EQ(CodeOf(Error()), StatusCode::OK);
  // A nil error reports OK, an error with no status reports Unknown, and the context errors map to
  // their matching codes, even when wrapped.
  EXPECT_EQ(CodeOf(NewError("plain")), StatusCode::Unknown);
  EXPECT_EQ(CodeOf(Errorf("x: %w", ErrDeadlineExceeded)), StatusCode::DeadlineExceeded);
  EXPECT_EQ(CodeOf(ErrCanceled), StatusCode::Canceled);
}

TEST(Error, Combined) {
  Error a = NewError("first"), b = NewError("second");
  EXPECT_EQ(CombineErrors({}), Error());
  EXPECT_EQ(CombineErrors({Error(), Error()}), Error());
  EXPECT_EQ(CombineErrors({a}).Message(), "1 error occurred:\n\t* first");
  // Nil entries are dropped, so the count here is 2, and a list holding only nils gives a nil
  // error.
  Error both = CombineErrors({a, Error(), b});
  EXPECT_EQ(both.Message(), "2 errors occurred:\n\t* first\n\t* second");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  // Appending flattens rather than nesting.
  Error c = NewError("third");
  Error all = AppendErrors(both, {c});
  EXPECT_EQ(all.Message(), "3 errors occurred:\n\t* first\n\t* second\n\t* third");
  EXPECT_EQ(AppendErrors(Error(), {Error()}), Error());
}

TEST(Error, Errno) {
  Error e = Errorf("bind: %w", PathError("open", "/dev/net/tun", ENOENT));
  EXPECT_EQ(e.Message(), "bind: open /dev/net/tun: no such file or directory");
  // ErrnoOf finds the errno through the wrap and returns 0 when there is none; messages use the
  // system's error text.
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  EXPECT_EQ(ErrnoOf(NewError("x")), 0);
  EXPECT_EQ(ErrnoError(EADDRINUSE).Message(), "address already in use");
}

}  // namespace
}  // namespace sl
