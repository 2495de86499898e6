// Bounding one asynchronous step in time: the step races a timer, and the loser is cancelled.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorlan/result.h"

namespace quorlan::net {

// The step's own result, or `timeout_message` as the error when `limit` passes first.
template <class T>
boost::asio::awaitable<Result<T>> within(boost::asio::awaitable<Result<T>> step,
                                         std::chrono::steady_clock::duration limit, std::string timeout_message) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(step) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return fail(Error(std::move(timeout_message)));
  co_return std::get<0>(std::move(r));
}

}  // namespace quorlan::net
