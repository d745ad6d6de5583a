// Saves two versions of one file in turn, for ever: the process that the store test ends in the
// middle of a save. Windows only.
//   store_save_loop <file>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <filesystem>
#include <string>

#include "platform/plugins/store_file.h"

using namespace brimtala::plugins::store;

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc != 2) return 2;
  const std::filesystem::path file = argv[1];
  // The same two texts as the test's.
  auto big = [](char fill) {
    Entries e;
    for (int i = 0; i < 2000; ++i) {
      std::string key = "k";  // not "k" + ..., which GCC 12 misreads as an overlapping copy
      e.emplace_back(key + std::to_string(i), Json(std::string(1000, fill)));
    }
    return to_text(e);
  };
  const std::string a = big('a'), b = big('b');
  // A save the test's reading holds up fails; the next one goes ahead.
  for (unsigned i = 0;; ++i) (void)write_whole(file, i % 2 ? a : b);
}
