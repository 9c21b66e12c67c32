/*
 * Reads and writes whole JSON documents: parent directories are created first, the context is
 * checked, the document is encoded, and the text is then handed to the shared file writer.
 */
#include "client/profilemanager/jsonfile.hpp"

#include "core/format.hpp"
#include "core/fs.hpp"

namespace sl::profilemanager {

Error WriteJson(const Context& ctx, const std::string& path, const json::Value& doc) {
  // A bare file name has no directory part to create, so MkdirAll runs only when the path contains
  // a slash.
  if (path.find('/') != std::string::npos) {
    if (auto err = fs::MkdirAll(fs::Dir(path), 0750)) return err;
  }
  if (auto err = ctx.Err()) return Errorf("write json start: %w", err);
  std::string data;
  try {
    data = json::Write(doc, json::Layout::Indent4NoNewline);
  } catch (const std::exception& e) {
    return Errorf("marshal: %w", NewError(e.what()));
  }
  return WriteFileBytes(ctx, path, data);
}

Error WriteJsonWithRestrictedPermission(const Context& ctx, const std::string& path, const json::Value& doc) {
  return WriteJson(ctx, path, doc);
}

Result<json::Value> ReadJson(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return text.error();
  return json::Parse(*text);
}

}  // namespace sl::profilemanager
