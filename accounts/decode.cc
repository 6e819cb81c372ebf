#include "accounts/decode.h"

#include <fmt/format.h>

#include "json/json.h"
#include "text/utf8.h"

namespace vux {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `s` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
void assignValidUtf8(std::string& out, std::string_view s) {
  out.clear();
  out.reserve(s.size());  // exact for valid text, so a long name is never copied to grow
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the common case, are copied whole.
    size_t ascii = i;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    out.append(s.substr(i, ascii - i));
    i = ascii;
    if (i >= s.size()) break;
    char32_t r;
    if (size_t n = text::decodeRune(s, i, r); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
}

// Builds the table while the reader goes: member names and string values are stored as
// they arrive, so the only memory beside the body is the table and one name. The first
// value of a wrong kind fails the body; the reader still goes on to the end, since a
// syntax fault anywhere is what the body is judged by first.
class TableBuilder : public json::Handler {
 public:
  std::shared_ptr<AccountTable> table = std::make_shared<AccountTable>();
  bool topIsNull = false;
  std::string kindError;

  void beginObject() override {
    if (depth_ > 0) wrongKind(json::Kind::kObject);
    ++depth_;
  }
  void endObject() override { --depth_; }
  void beginArray() override {
    wrongKind(json::Kind::kArray);
    ++depth_;
  }
  void endArray() override { --depth_; }
  void key(std::string_view name) override {
    if (depth_ == 1 && kindError.empty()) assignValidUtf8(key_, name);
  }
  void string(std::string_view value) override {
    if (depth_ != 1) return wrongKind(json::Kind::kString);
    if (!kindError.empty()) return;
    std::string account;
    assignValidUtf8(account, value);
    put(std::move(account));
  }
  void number(std::string_view) override { wrongKind(json::Kind::kNumber); }
  void boolean(bool) override { wrongKind(json::Kind::kBoolean); }
  void null() override {
    if (depth_ == 0) {
      topIsNull = true;
    } else if (depth_ == 1) {
      put(std::string());
    }
  }

 private:
  void put(std::string account) {
    // The name is used once: moved into the table, not copied.
    if (kindError.empty()) table->insert_or_assign(std::move(key_), std::move(account));
  }
  // Only values of the top level and of its members are judged; inside a value already
  // refused nothing more is.
  void wrongKind(json::Kind k) {
    if (!kindError.empty() || depth_ > 1) return;
    kindError = fmt::format("cannot decode {} as account {}", json::kindName(k),
                            depth_ == 0 ? "table" : "name");
    table.reset();  // nothing of it will be used; free it now
  }

  size_t depth_ = 0;
  std::string key_;
};

}  // namespace

Result<std::shared_ptr<AccountTable>> decodeAccounts(std::string_view body) {
  TableBuilder builder;
  if (auto done = json::read(body, builder); !done) return fail(done.error());
  if (!builder.kindError.empty()) return fail(std::move(builder.kindError));
  if (builder.topIsNull) return std::shared_ptr<AccountTable>();
  return std::move(builder.table);
}

}  // namespace vux
