// A libnftables context that speaks JSON both ways: commands are built as
// JSON documents (so no outside text is ever parsed as nft syntax) and each
// batch is one kernel transaction, applied whole or not at all.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

struct nft_ctx;

namespace sl::firewall::nftables {

class Nft {
 public:
  static Result<std::unique_ptr<Nft>> Open();
  ~Nft();
  Nft(const Nft&) = delete;
  Nft& operator=(const Nft&) = delete;

  // Runs commands (a JSON array of command objects) as one transaction and
  // returns what nft echoes: the added objects with their handles, or the
  // listed ones. Failures carry nft's own message.
  Result<json::Value> Run(const json::Value& commands);

 private:
  Nft() = default;
  std::mutex mu_;
  nft_ctx* ctx_ = nullptr;
};

// The handles nft echoed for the rules a batch added, in command order.
std::vector<uint64_t> AddedRuleHandles(const json::Value& echo);

}  // namespace sl::firewall::nftables
