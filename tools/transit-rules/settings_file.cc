/*
 * Brings options kept in a file to the command line in three steps: read the file, cut its setting
 * into words, and parse those words with an option table before filling in what the command line
 * left out. An absent file, an absent key and an empty value all end as an empty word list, which
 * merges as nothing. No part of the words is merged until all of them have parsed.
 */
#include "settings_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "text/errno.h"
#include "text/fd.h"
#include "text/file.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux::transit {

namespace {

constexpr std::string_view kKey = "VUX_TRANSIT_RULES_OPTS=";
// A settings file is a few lines; more is not one.
constexpr size_t kMaxSettings = size_t{64} * 1024;

}  // namespace

std::vector<std::string> settingsWords(std::string_view content) {
  std::string_view value;
  bool found = false;
  for (std::string_view line : text::splitLines(content)) {
    if (line.starts_with(kKey)) {
      value = line.substr(kKey.size());
      found = true;
    }
  }
  std::vector<std::string> words;
  if (!found) return words;
  // Quotes come off only as a matching pair: `"-uplink u'` keeps both as part of its words. The
  // size test stops a lone quote from being its own partner.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  for (std::string_view w : text::fields(value)) words.emplace_back(w);
  return words;
}

Result<void> mergeSettings(const std::vector<flags::Option>& options,
                           const std::vector<std::string>& words, std::string_view file,
                           flags::Outcome& cmdline) {
  if (words.empty()) return {};
  std::vector<std::string> argv{std::string(file)};
  argv.insert(argv.end(), words.begin(), words.end());
  flags::Outcome f = flags::parse(options, argv);
  if (f.exitStatus) {
    auto lines = text::splitLines(f.message);
    return fail(fmt::format("VUX_TRANSIT_RULES_OPTS in {}: {}", file,
                            lines.empty() ? "not options" : std::string(lines[0])));
  }
  if (!f.rest.empty()) {
    return fail(fmt::format("VUX_TRANSIT_RULES_OPTS in {} holds {}, which is no option", file,
                            text::goQuote(f.rest[0])));
  }
  for (const auto& [name, values] : f.given) {
    // An empty list means not given, so the entry that [] may create here does no harm.
    if (values.empty() || !cmdline.given[name].empty()) continue;
    cmdline.given[name] = values;
    cmdline.values[name] = f.values[name];
  }
  return {};
}

Result<std::string> readSettingsFile(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return fail(fmt::format("cannot read {}: {}", path, text::errnoText(errno)));
  }
  // Asking for one byte past the limit tells a file of exactly 65536 bytes, which passes, from a
  // longer one.
  text::FileRead r = text::readUpTo(fd.get(), kMaxSettings + 1);
  if (r.err != 0) return fail(fmt::format("cannot read {}: {}", path, text::errnoText(r.err)));
  if (r.content.size() > kMaxSettings) {
    return fail(
        fmt::format("{} is larger than {} bytes, which no settings file is", path, kMaxSettings));
  }
  return std::move(r.content);
}

}  // namespace vux::transit
