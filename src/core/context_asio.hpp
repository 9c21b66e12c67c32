// Waiting on a Context from Asio coroutines. Include only where Asio is
// already used; it pulls in Asio. The coroutine's executor must be a strand or
// a single-threaded io_context, so the cancellation posted to it cannot run
// between a Done() check and the wait that follows it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/context.hpp"

namespace sl {

// Emits an Asio cancellation on the given executor when ctx ends, for use
// with bind_cancellation_slot on any asynchronous operation. Stops listening
// when destroyed. Use from one coroutine at a time.
class ContextCancellation {
 public:
  ContextCancellation(const Context& ctx, boost::asio::any_io_executor ex)
      : state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    reg_ = ctx.OnDone([weak, ex] {
      boost::asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->signal.emit(boost::asio::cancellation_type::terminal);
      });
    });
  }
  ~ContextCancellation() { reg_.Stop(); }
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;

  boost::asio::cancellation_slot slot() { return state_->signal.slot(); }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
  };
  std::shared_ptr<State> state_;
  AfterFunc reg_;
};

// Sleeps for d on the coroutine's executor unless ctx ends first; returns
// ctx.Err() then, nil otherwise.
inline boost::asio::awaitable<Error> AsyncSleep(Context ctx, Duration d) {
  if (auto err = ctx.Err()) co_return err;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, d);
  ContextCancellation cancel(ctx, ex);
  boost::system::error_code ec;
  co_await timer.async_wait(
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
  if (auto err = ctx.Err()) co_return err;
  co_return Error();
}

// Completes when ctx ends.
inline boost::asio::awaitable<void> AsyncWaitDone(Context ctx) {
  if (ctx.Done()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, SteadyTime::max());
  ContextCancellation cancel(ctx, ex);
  boost::system::error_code ec;
  while (!ctx.Done()) {
    co_await timer.async_wait(
        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
  }
}

}  // namespace sl
