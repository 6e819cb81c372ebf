#pragma once

#include <string_view>

#include "json/json.h"

namespace vux::fuzz {

// Takes every event and keeps nothing: for the targets that need only the JSON reader's
// verdict on an input, to hold a decoder's verdict against it.
class IgnoreJson : public json::Handler {
  void beginObject() override {}
  void endObject() override {}
  void beginArray() override {}
  void endArray() override {}
  void key(std::string_view) override {}
  void string(std::string_view) override {}
  void number(std::string_view) override {}
  void boolean(bool) override {}
  void null() override {}
};

}  // namespace vux::fuzz
