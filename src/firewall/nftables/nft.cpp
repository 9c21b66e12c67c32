/*
 * Runs nftables JSON command batches through one libnftables context and merges the library's
 * line-by-line JSON replies into a single {"nftables": [...]} document, from which
 * AddedRuleHandles pulls the echoed rule handles. Open must succeed before Run. The context and
 * its output and error buffers are shared, so a mutex serializes their use.
 */
#include "firewall/nftables/nft.hpp"

#include <nftables/libnftables.h>

#include "core/format.hpp"

namespace sl::firewall::nftables {

namespace {

// Strips trailing newlines, spaces and tabs, then leading newlines and spaces; an all-blank string
// becomes empty.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && (s[b] == '\n' || s[b] == ' ')) ++b;
  return s.substr(b);
}

}  // namespace

Result<std::unique_ptr<Nft>> Nft::Open() {
  // The object owns the context from here on, so the error return below frees it through the
  // destructor.
  std::unique_ptr<Nft> n(new Nft());
  n->ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!n->ctx_) return NewError("nftables: cannot create a context");
  // JSON output also makes the library read JSON input.
  nft_ctx_output_set_flags(n->ctx_, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_ECHO);
  // Without buffering, replies and errors would go to the process's own output streams instead of
  // being readable here.
  if (nft_ctx_buffer_output(n->ctx_) != 0 || nft_ctx_buffer_error(n->ctx_) != 0)
    return NewError("nftables: cannot buffer the library's output");
  return n;
}

Nft::~Nft() {
  if (ctx_) nft_ctx_free(ctx_);
}

Result<json::Value> Nft::Run(const json::Value& commands) {
  json::Value doc = json::Value::object();
  doc["nftables"] = commands;
  const std::string text = doc.dump();
  std::string out, err;
  int rc;
  {
    // Both buffers belong to the one context, so they are copied out before another Run can
    // overwrite them.
    std::lock_guard lk(mu_);
    rc = nft_run_cmd_from_buffer(ctx_, text.c_str());
    // Reading a buffer also rewinds it for the next batch.
    const char* o = nft_ctx_get_output_buffer(ctx_);
    const char* e = nft_ctx_get_error_buffer(ctx_);
    out = o ? o : "";
    err = e ? e : "";
  }
  if (rc != 0) {
    err = Trim(err);
    if (err.empty()) err = "unknown failure";
    return Errorf("nftables: %s", err);
  }
  // One JSON document per line: a listing and then, with echo on, the
  // command itself. Their arrays are joined.
  json::Value all = json::Value::array();
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = Trim(out.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    auto v = json::Value::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return Errorf("nftables: unreadable answer");
    auto it = v.find("nftables");
    if (it == v.end() || !it->is_array()) continue;
    // For example, lines {"nftables":[a]} and {"nftables":[b,c]} give [a,b,c]; an object without
    // an nftables array adds nothing.
    for (auto& o : *it) all.push_back(std::move(o));
  }
  json::Value answer = json::Value::object();
  answer["nftables"] = std::move(all);
  return answer;
}

std::vector<uint64_t> AddedRuleHandles(const json::Value& echo) {
  std::vector<uint64_t> out;
  auto it = echo.find("nftables");
  if (it == echo.end() || !it->is_array()) return out;
  for (const auto& cmd : *it) {
    for (const char* verb : {"add", "insert"}) {
      auto c = cmd.find(verb);
      if (c == cmd.end() || !c->is_object()) continue;
      auto r = c->find("rule");
      if (r == c->end() || !r->is_object()) continue;
      auto h = r->find("handle");
      // A rule echoed without an unsigned handle is skipped, so the result can be shorter than the
      // number of added rules.
      if (h != r->end() && h->is_number_unsigned()) out.push_back(h->get<uint64_t>());
    }
  }
  return out;
}

}  // namespace sl::firewall::nftables
