// Asio side of Runtime; include only from .cpp files that run on it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "dns/runtime.hpp"

namespace sl::dns {

struct Runtime::Impl {
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
  std::once_flag stopped;
};

inline boost::asio::io_context& IoContext(Runtime& rt) { return rt.impl().io; }

}  // namespace sl::dns
