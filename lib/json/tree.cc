#include "json/tree.h"

#include <fmt/format.h>

#include "text/utf8.h"

namespace vux::json {

namespace {

// Builds the tree as events arrive. `open_` holds the containers being filled, innermost
// last; each is the last element of its parent, which grows only once it is closed, so
// the pointers stay valid.
class TreeBuilder : public Handler {
 public:
  std::optional<Node> root;

  void beginObject() override { open_.push_back(&add(Kind::kObject)); }
  void beginArray() override { open_.push_back(&add(Kind::kArray)); }
  void endObject() override { open_.pop_back(); }
  void endArray() override { open_.pop_back(); }
  void key(std::string_view name) override { key_.assign(name); }
  void string(std::string_view value) override { add(Kind::kString).text.assign(value); }
  void number(std::string_view text) override { add(Kind::kNumber).text.assign(text); }
  void boolean(bool value) override { add(Kind::kBoolean).b = value; }
  void null() override { add(Kind::kNull); }

 private:
  Node& add(Kind k) {
    Node n;
    n.k = k;
    if (open_.empty()) return root.emplace(std::move(n));
    Node& parent = *open_.back();
    if (parent.k == Kind::kArray) return parent.items.emplace_back(std::move(n));
    return parent.members.emplace_back(key_, std::move(n)).second;
  }

  std::vector<Node*> open_;
  std::string key_;
};

}  // namespace

Result<Node> parseTree(std::string_view text) {
  TreeBuilder b;
  if (auto done = read(text, b); !done) return fail(done.error());
  return std::move(*b.root);
}

const Node* member(const Node& object, std::string_view name) {
  const Node* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name) found = &value;
  }
  return found;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (const char* e = text::sharedEscape(c)) {
      out += e;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace vux::json
