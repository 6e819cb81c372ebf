/*
 * Packs one echo and one domiflist command per domain into a few long virsh command strings, and
 * later splits the combined output by the echoed marker lines. Both halves must use the same
 * marker, and count must exceed the highest index echoed.
 */
#include "virsh_batch.h"

#include <fmt/format.h>

#include <algorithm>

namespace vux::transit {

std::string virshQuote(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> interfaceBatches(const std::vector<std::string>& domains,
                                          std::string_view marker, size_t firstIndex,
                                          size_t maxBytes) {
  std::vector<std::string> cmds;
  size_t total = 0;
  for (size_t i = 0; i < domains.size(); ++i) {
    cmds.push_back(fmt::format("echo {} {};domiflist --domain {};", marker, firstIndex + i,
                               virshQuote(domains[i])));
    total += cmds.back().size();
  }
  // As few batches as the limit allows, of about equal size: they run side by side, so
  // the largest one sets the time.
  const size_t count = std::max<size_t>(1, (total + maxBytes - 1) / maxBytes);
  // Both divisions round up: 300 bytes with a limit of 127 give 3 batches and a target of 100. The
  // minimum of 1 above avoids dividing by zero when there are no domains.
  const size_t target = (total + count - 1) / count;
  std::vector<std::string> batches;
  std::string cur;
  for (std::string& cmd : cmds) {
    // The check for an empty cur lets a command longer than the limit form a batch alone instead
    // of pushing an empty one.
    if (!cur.empty() && (cur.size() >= target || cur.size() + cmd.size() > maxBytes))
      batches.push_back(std::move(cur)), cur.clear();
    cur += cmd;
  }
  if (!cur.empty()) batches.push_back(std::move(cur));
  return batches;
}

// Text before the first marker is dropped. A domain whose marker came with no text after it gets
// an empty string, unlike one never seen.
std::vector<std::optional<std::string>> cutSections(std::string_view out, std::string_view marker,
                                                    size_t count) {
  std::vector<std::optional<std::string>> sections(count);
  std::optional<std::string>* current = nullptr;
  const std::string prefix = std::string(marker) + " ";
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl == std::string_view::npos ? out.size() : nl + 1);
    out.remove_prefix(line.size());
    std::string_view bare = line;
    if (bare.ends_with('\n')) bare.remove_suffix(1);
    if (bare.starts_with(prefix)) {
      std::string_view digits = bare.substr(prefix.size());
      size_t index = 0;
      // At most nine digits are accepted, which keeps the index far from overflow.
      bool ok = !digits.empty() && digits.size() < 10;
      for (char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      // A line with a bad or too large index is not a marker and stays in the current section as
      // text.
      if (ok && index < count) {
        current = &sections[index];
        *current = std::string();
        continue;
      }
    }
    if (current != nullptr) (*current)->append(line);
  }
  return sections;
}

}  // namespace vux::transit
