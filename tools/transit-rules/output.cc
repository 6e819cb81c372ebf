/*
 * Writes text to standard output, shortens a failed child's standard error to one line for
 * messages, and hands textfiles to their writer, logging a failure there.
 */
#include "output.h"

#include <unistd.h>

#include <chrono>

#include "log/log.h"
#include "text/file.h"
#include "text/text.h"
#include "textfile.h"

namespace vux::transit {

void writeOut(const std::string& s) { text::writeAll(STDOUT_FILENO, s); }

void say(const std::string& line) { writeOut(line + "\n"); }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string firstLine(std::string_view err) {
  auto lines = text::splitLines(err);
  for (auto l : lines) {
    if (!text::trimSpace(l).empty()) return std::string(text::trimSpace(l));
  }
  // Input that is empty or all blank gives "", which withDetail() takes as nothing to add. With
  // "\n Error: x \n" and the error "exit 1", withDetail() gives "exit 1: Error: x".
  return "";
}

std::string withDetail(const std::string& error, std::string_view err) {
  std::string detail = firstLine(err);
  return detail.empty() ? error : error + ": " + detail;
}

void publish(const std::string& dir, std::string_view name, const std::string& text) {
  if (dir.empty()) return;
  if (auto w = writeTextfile(dir, name, text); !w) {
    log::printf("textfile not written: {}", w.error());
  }
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vux::transit
