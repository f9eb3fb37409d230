#pragma once
// What may be used of paths and names that reach us from partners, from the
// page and from the local disk.  All three work on text only and never look
// at the disk; they keep no state and may run on any thread.
//
//  - pfad_pruefen: a received relative path ("/" or "\" between components)
//    becomes a local relative path, or is refused;
//  - pfadteil_pruefen: one component that can be created safely as a file or
//    folder name, by the strictest rules of the systems we exchange with;
//  - name_ignorieren: temporary, lock and system files and our own partial
//    files, which are never synchronised and never wake a sync.
//
// Lengths here are bytes of UTF-8.  Text that is not valid UTF-8 is refused by
// the first two; name_ignorieren looks at such bytes as they are.

#include <filesystem>
#include <optional>
#include <string_view>

namespace fennik::pfad {

// The components in their order, joined by the platform's separator: never a
// root, an empty component, "." or "..".  None when the text is refused.
std::optional<std::filesystem::path> pfad_pruefen(std::string_view text);

// True when `teil` (one component, UTF-8) may be used as a file or folder name.
bool pfadteil_pruefen(std::string_view teil);

// True when the file or folder `name` (one component, never a whole path) is
// one we leave alone.
bool name_ignorieren(std::string_view name);

}  // namespace fennik::pfad
