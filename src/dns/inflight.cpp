/*
 * Caps how many DNS queries are handled at once. LimitInflight wraps a dispatch function with a
 * shared atomic counter and answers SERVFAIL once the cap is reached. Otherwise it hands the query
 * on with a CountedWriter, which decrements the counter when the first answer is written or when
 * the writer is destroyed unanswered.
 */
#include <atomic>

#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "dns/service.hpp"

namespace sl::dns {

namespace {

// Gives its slot back with the first answer, or when the query is dropped
// without one.
class CountedWriter final : public ResponseWriter {
 public:
  CountedWriter(ResponseWriterPtr inner, std::shared_ptr<std::atomic<size_t>> n)
      : inner_(std::move(inner)), n_(std::move(n)) {}
  ~CountedWriter() override { Release(); }
  Error WriteMsg(const Message& m) override {
    Release();
    return inner_->WriteMsg(m);
  }
  IPAddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  IPAddrPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string_view Network() const override { return inner_->Network(); }
  void SetLogField(const std::string& key, const std::string& value) override { inner_->SetLogField(key, value); }

 private:
  void Release() {
    // exchange makes the decrement happen once, even when both WriteMsg and the destructor call
    // Release or two writes race.
    if (!released_.exchange(true)) n_->fetch_sub(1);
  }
  ResponseWriterPtr inner_;
  std::shared_ptr<std::atomic<size_t>> n_;
  std::atomic<bool> released_{false};
};

LogBudget busyLog;

}  // namespace

DispatchFn LimitInflight(DispatchFn inner, size_t max) {
  auto n = std::make_shared<std::atomic<size_t>>(0);
  return [inner = std::move(inner), n, max](ResponseWriterPtr w, const Message& r) {
    // fetch_add returns the count before this query. With max 2, the third concurrent query sees
    // 2, undoes its own increment and is refused.
    if (n->fetch_add(1) >= max) {
      n->fetch_sub(1);
      log::Limitedf(busyLog, log::Level::Warn, "dns server busy: %d queries in flight, answering SERVFAIL to %s", max,
                    w->RemoteAddr().String());
      Message resp;
      resp.SetRcode(r, rcode::ServerFailure);
      (void)w->WriteMsg(resp);
      return;
    }
    inner(std::make_shared<CountedWriter>(std::move(w), n), r);
  };
}

}  // namespace sl::dns
