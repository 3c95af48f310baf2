// The process-wide registries: files (by path, with their packages and
// top-level declarations by full name) and message types (by full name).
// Registration here is part of the binding's contract: every binding files
// its schema at start, so that two bindings claiming one name are caught
// before the program runs and a schema's declarations can be found by name.
// The file builder resolves a dependency on another file's message through
// the type registry. Written while bindings build their files at start, read
// from any thread afterwards; each registry guards itself. Nothing is ever
// unregistered.
//
// A registration that meets a name already taken is a conflict. What it
// does is read from the environment setting PROTOBUF_REGISTRATION_CONFLICT
// at each conflict: "panic" (also when unset or unrecognised) ends the
// start (fatal.h), "warn" writes a warning to standard error and goes on,
// "ignore" goes on silently. Going on keeps the first registration of the
// clashing name.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace protobuf {

class FileDescriptor;
class MessageDescriptor;
class ServiceDescriptor;
class MessageInfo;
struct RecordType;

class FileRegistry {
 public:
  enum class Kind : uint8_t { kPackage, kMessage, kEnum, kExtension, kService };
  struct Declaration {
    Kind kind;
    const FileDescriptor* file;  // null for a package
    const void* descriptor;      // MessageDescriptor*, ServiceDescriptor*, ... ; null for a package
  };

  // Registers the file by path, its package and its top-level declarations.
  // A clash goes through the conflict policy.
  void Register(const FileDescriptor* file);

  const FileDescriptor* FindFileByPath(std::string_view path) const;
  std::optional<Declaration> FindByName(std::string_view full_name) const;
  const MessageDescriptor* FindMessageByName(std::string_view full_name) const;
  const ServiceDescriptor* FindServiceByName(std::string_view full_name) const;

 private:
  bool AddName(std::string_view name, Declaration decl, const FileDescriptor* file);

  mutable std::shared_mutex mu_;
  std::map<std::string, const FileDescriptor*, std::less<>> files_;
  std::map<std::string, Declaration, std::less<>> names_;
};

class TypeRegistry {
 public:
  // Registers a bound slot under its message's full name; a clash goes
  // through the conflict policy.
  void Register(MessageInfo* slot);

  MessageInfo* FindMessageByName(std::string_view full_name) const;
  MessageInfo* FindMessageByType(const RecordType* type) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, MessageInfo*, std::less<>> by_name_;
  std::map<const RecordType*, MessageInfo*> by_type_;
};

// Made on first use, so that bindings' start-up may run in any order
// relative to this library's; never destroyed.
FileRegistry& GlobalFiles();
TypeRegistry& GlobalTypes();

}  // namespace protobuf
