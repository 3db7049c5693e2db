/*
 * Runs a callable away from the awaiting coroutine and brings its value or exception back as an
 * awaitable. One template spawns the callable on workers_; the other hands it to network_ together
 * with a stop token and posts the outcome to the handler's executor. In both, an exception from
 * the work surfaces at the caller's co_await.
 */
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <stop_token>
#include <utility>

namespace vocanta {

template <typename F>
auto LocalCore::offload(F work) -> asio::awaitable<decltype(work())> {
  using Result = decltype(work());
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); };
  auto running = asio::co_spawn(workers_, std::move(task), asio::use_awaitable);
  // The awaiting coroutine resumes on its own executor, the strand.
  co_return co_await std::move(running);
}

template <typename F>
auto LocalCore::offloadWait(F work, std::stop_token cancel)
    -> asio::awaitable<decltype(work(std::stop_token{}))> {
  using Result = decltype(work(std::stop_token{}));
  auto initiate = [this, work = std::move(work), cancel](auto handler) mutable {
    network_.start(
        [work = std::move(work), handler = std::move(handler)](std::stop_token stop) mutable {
          std::exception_ptr error;
          // Result has to be default-constructible and not void, since the handler receives a
          // value even when error is set.
          Result result{};
          try {
            result = work(stop);
          } catch (...) {
            error = std::current_exception();
          }
          // The executor is read before the handler is moved into the posted lambda. Posting lets
          // the coroutine resume there instead of on the thread that ran the work.
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor,
                     [handler = std::move(handler), error, result = std::move(result)]() mutable {
                       std::move(handler)(error, std::move(result));
                     });
        },
        cancel);
  };
  auto waiting =
      asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
          std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

}  // namespace vocanta
