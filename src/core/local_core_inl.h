#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace vocanta {

template <typename F>
auto LocalCore::offload(F work) -> asio::awaitable<decltype(work())> {
  using Result = decltype(work());
  // Named, not temporaries of the co_await expression (see the declaration).
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); };
  auto running = asio::co_spawn(workers_, std::move(task), asio::use_awaitable);
  // The awaiting coroutine resumes on its own executor, the strand.
  co_return co_await std::move(running);
}

}  // namespace vocanta
