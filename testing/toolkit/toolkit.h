#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

// Scaffolding the C++ tests share: a temporary folder, a scripted program, a guarded
// environment variable. Header-only, so any test can include it without a link.
namespace vux::testkit {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vux-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `content` to the file `name` in the folder, as bytes; returns its path.
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Writes a shell script to `path` ("#!/bin/sh" and `body`) that only its owner may run,
// for failures a real program cannot show. Returns the path.
inline std::string writeProgram(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// Sets (or with nullopt, unsets) one environment variable and puts back the old value,
// or its absence, when the object goes.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value) : EnvGuard(std::move(name)) {
    set(value);
  }
  // Leaves the variable as it is now, for a test that changes it, and restores it.
  explicit EnvGuard(std::string name) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
  }
  ~EnvGuard() { set(old_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vux::testkit
