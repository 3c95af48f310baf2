/*
 * Turns a binding's build request into a file descriptor that lives for the rest of the process.
 * The outline is parsed first and the descriptor is kept in a process-wide list. Next the slot
 * table is checked against the parsed messages and the type list, and each slot is bound to its
 * record type and message descriptor. Only then are the file and the slots registered. Any failure
 * ends the process through Fatal, with the binding's package path in the text.
 */
#include "lib/protobuf/builder.h"

#include <mutex>
#include <string>
#include <vector>

#include "lib/protobuf/fatal.h"

namespace protobuf {

namespace {

// Every file descriptor built lives for the rest of the process, whichever
// registries it went into; the runtime keeps hold of them here.
void Keep(const FileDescriptor* file) {
  // The mutex serialises concurrent builds; the list is allocated with new and never deleted, so
  // it outlives static destruction.
  static std::mutex mu;
  static auto* built = new std::vector<const FileDescriptor*>;
  std::lock_guard lock(mu);
  built->push_back(file);
}

[[noreturn]] void BuildFailure(std::string_view package_path, std::string_view text) {
  std::string s = "proto: cannot build the file descriptor of the binding in \"";
  s.append(package_path).append("\": ").append(text);
  Fatal(s);
}
}  // namespace

const FileDescriptor* BuildFile(const FileBuildRequest& req) {
  // A null registry in the request stands for the global one, for both registries independently.
  TypeRegistry* types = req.type_registry != nullptr ? req.type_registry : &GlobalTypes();
  FileRegistry* files = req.file_registry != nullptr ? req.file_registry : &GlobalFiles();

  std::string error;
  FileDescriptor::Source source{req.package_path,   req.raw_descriptor, req.num_enums,
                                req.num_messages,   req.num_extensions, req.num_services,
                                req.types,          req.dependency_indexes, types};
  FileDescriptor* file = FileDescriptor::ParseOutline(source, &error);
  if (file == nullptr) BuildFailure(req.package_path, error);
  // Kept as soon as it exists, before the slot checks below can end the process.
  Keep(file);

  if (req.message_infos.size() != file->messages().size()) {
    BuildFailure(req.package_path, "mismatching message lengths");
  }
  // Messages follow the enums in the type list. With 2 enums and 3 slots, slot j takes types[2 +
  // j], so the list needs at least 5 entries.
  size_t first_message = static_cast<size_t>(req.num_enums);
  if (req.types.size() < first_message + req.message_infos.size()) {
    BuildFailure(req.package_path, "type list shorter than the file's declarations");
  }
  for (size_t j = 0; j < req.message_infos.size(); ++j) {
    const RecordType* type = req.types[first_message + j];
    if (type == nullptr) BuildFailure(req.package_path, "missing record type");
    req.message_infos[j].BindType(type, &file->messages()[j]);
  }

  // Registration comes after every slot is bound, so a slot reached through the type registry
  // already has its type and descriptor.
  files->Register(file);
  for (auto& slot : req.message_infos) types->Register(&slot);
  return file;
}

}  // namespace protobuf
