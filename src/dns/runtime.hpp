// The I/O thread the DNS server's sockets and upstream exchanges run on.
// Asio stays in runtime_asio.hpp, for the few files that use it.
#pragma once

#include <memory>

namespace sl::dns {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Ends the I/O thread after the work queued so far; idempotent. Must not
  // be called from the I/O thread itself.
  void Stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl::dns
