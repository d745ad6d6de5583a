// What cannot be handled ends the whole process at once, from any thread, after one line on
// standard error naming the thread and the source position. Nothing is cleaned up.
#pragma once

#include <source_location>
#include <string_view>

namespace brimtala {

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace brimtala
