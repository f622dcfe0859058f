// Files embedded into a program at build time (see cmake/embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace dovretan::embed {

struct File {
  std::string_view name;  // path relative to the embedded directory, "/" separated
  std::string_view data;
};

}  // namespace dovretan::embed
