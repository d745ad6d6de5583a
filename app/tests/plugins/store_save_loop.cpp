// Saves two versions of one file in turn (store_versions.h), for ever: the process that the store
// test ends in the middle of a save. Windows only.
//   store_save_loop <file>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <filesystem>
#include <string>

#include "platform/plugins/store_file.h"
#include "store_versions.h"

using namespace brimtala::plugins::store;

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc != 2) return 2;
  const std::filesystem::path file = argv[1];
  const std::string a = large_store_text('a'), b = large_store_text('b');
  // A save the test's reading holds up fails; the next one goes ahead.
  for (unsigned i = 0;; ++i) (void)write_whole(file, i % 2 ? a : b);
}
