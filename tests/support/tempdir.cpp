/*
 * Makes a unique directory with mkdtemp, writes files into it with a given mode, and removes the
 * whole tree on destruction.
 */
#include "support/tempdir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sltest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sltest-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, unsigned mode) const {
  std::string p = File(name);
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
  return p;
}

}  // namespace sltest
