// The system calls on which write_whole's promise rests, in the order it makes them: the new
// file's sync, the rename over the old one, then the folder's open and sync. They are the
// system's own; a test puts its own in to see the order or to fail one, before any save runs.
#pragma once

namespace brimtala::os {

struct DiskCalls {
  int (*sync)(int fd);  // the file's, then the folder's
  int (*rename)(const char* from, const char* to);
  int (*open_folder)(const char* path);
};

DiskCalls& disk_calls();

}  // namespace brimtala::os
