#pragma once
// What a file watcher reports of its file.

namespace tavrin::document {

enum class FileWatcherEvent { write, rename, deleted, revoke };

}  // namespace tavrin::document
