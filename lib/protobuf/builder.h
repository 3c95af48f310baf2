// The file builder: what a binding calls once at start to turn its
// serialized descriptor into a file descriptor, bind its message-info slots
// and register everything process-wide.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/protobuf/descriptor.h"
#include "lib/protobuf/message.h"
#include "lib/protobuf/registry.h"

namespace protobuf {

// The build request, item for item. Every span must stay valid for the life
// of the process: the file descriptor keeps referring to the serialized
// descriptor, the type list and the dependency indexes, and the slots are
// bound in place.
struct FileBuildRequest {
  std::string_view package_path;            // the binding's package path (shown in conflict texts)
  std::span<const uint8_t> raw_descriptor;  // the serialized file descriptor, used in place
  int32_t num_enums = 0;
  int32_t num_messages = 0;
  int32_t num_extensions = 0;
  int32_t num_services = 0;
  FileRegistry* file_registry = nullptr;     // none: GlobalFiles()
  std::span<const RecordType* const> types;  // enums, then messages in descriptor order, then dependencies
  std::span<const int32_t> dependency_indexes;
  std::span<MessageInfo> message_infos;   // one zero-filled slot per message, in descriptor order
  TypeRegistry* type_registry = nullptr;  // none: GlobalTypes()
};

// Reads the outline, checks the counts against it ("mismatching
// cardinality") and the slot table against the messages ("mismatching
// message lengths"), binds slot j to type-list entry (enums + j) and
// message j, and registers the file, its package, its top-level names and
// its message types. Does not return on failure: the process ends with the
// failure text, a trace and exit status 2 (see fatal.h). Conflicts go
// through the conflict policy (registry.h).
const FileDescriptor* BuildFile(const FileBuildRequest& request);

}  // namespace protobuf
