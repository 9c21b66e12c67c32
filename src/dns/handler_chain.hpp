// The server's ordered handler list: every query is offered to the matching
// handlers in priority order until one answers with something other than
// the pass-on signal.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dns/handler.hpp"

namespace sl::dns {

struct HandlerEntry {
  std::shared_ptr<Handler> handler;
  int priority = 0;
  std::string pattern;      // lower-case, fully qualified, without "*."
  std::string origPattern;  // as registered, lower-case, fully qualified
  bool isWildcard = false;
  bool matchSubdomains = false;
};

class HandlerChain {
 public:
  // Replaces an entry with the same pattern and priority.
  void AddHandler(std::string_view pattern, std::shared_ptr<Handler> handler, int priority);
  void RemoveHandler(std::string_view pattern, int priority);
  bool HasHandlers(std::string_view pattern) const;
  // Whether a "." handler exists at or below maxPriority.
  bool HasRootHandlerAtOrBelow(int maxPriority) const;
  std::vector<HandlerEntry> Entries() const;

  // Serves a query from the network (no priority limit).
  void ServeDNS(const Context& ctx, ResponseWriterPtr w, const Message& r) const;
  // The same walk over handlers of priority at most maxPriority.
  void ServeDNSLimited(const Context& ctx, ResponseWriterPtr w, const Message& r, int maxPriority) const;

  // Resolution from inside the program: the walk limited to maxPriority.
  // done runs exactly once, with the answer (anything but REFUSED) or an
  // error; ctx bounds the wait.
  using ResolveDone = std::function<void(Result<Message>)>;
  void ResolveInternalAsync(const Context& ctx, const Message& r, int maxPriority, ResolveDone done) const;
  Result<Message> ResolveInternal(const Context& ctx, const Message& r, int maxPriority) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<HandlerEntry> handlers_;
};

}  // namespace sl::dns
