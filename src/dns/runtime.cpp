/*
 * Runs an Asio io_context on one owned thread kept alive by a work guard; Stop runs once, drops
 * the guard, stops the context and joins or detaches the thread.
 */
#include "dns/runtime_asio.hpp"

#include "core/log.hpp"

namespace sl::dns {

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  impl_->work.emplace(impl_->io.get_executor());
  impl_->thread = std::thread([io = &impl_->io] {
    for (;;) {
      // A handler's exception is logged and run() is entered again; only a normal return ends the
      // thread.
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        log::Errorf("dns I/O task failed: %s", e.what());
      }
    }
  });
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->work.reset();
    impl_->io.stop();
    if (!impl_->thread.joinable()) return;
    // The last owner may let go on the I/O thread itself.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  });
}

}  // namespace sl::dns
