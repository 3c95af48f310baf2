// Descriptors of a schema file, built from its serialized form (the
// Protocol Buffers encoding of a file descriptor) by the file builder
// (builder.h). The builder reads only the outline at start (names and
// counts of the top-level declarations); fields, methods and the resolution
// of dependencies are completed once, on first need, under the file's own
// once-guard. Descriptors live for the whole process and are never freed.
//
// The codec reads a message's fields from here when it completes a slot.
// The rest (services and methods, names, the file's outline and raw bytes)
// is part of the binding's contract: a binding exposes its file descriptor
// and each record's message descriptor so that a program can inspect the
// schema it was built from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protobuf/once.h"

namespace protobuf {

class FileDescriptor;
class MessageDescriptor;
class TypeRegistry;
struct RecordType;

enum class Syntax : uint8_t { kProto2, kProto3, kEditions };

// Field types and labels with the numbers of the descriptor schema.
enum class FieldType : int32_t {
  kDouble = 1, kFloat = 2, kInt64 = 3, kUint64 = 4, kInt32 = 5, kFixed64 = 6,
  kFixed32 = 7, kBool = 8, kString = 9, kGroup = 10, kMessage = 11, kBytes = 12,
  kUint32 = 13, kEnum = 14, kSfixed32 = 15, kSfixed64 = 16, kSint32 = 17, kSint64 = 18,
};
enum class FieldLabel : int32_t { kOptional = 1, kRequired = 2, kRepeated = 3 };

class FieldDescriptor {
 public:
  std::string_view name() const { return name_; }
  std::string_view json_name() const { return json_name_; }
  int32_t number() const { return number_; }
  FieldLabel label() const { return label_; }
  FieldType type() const { return type_; }
  std::string_view type_name() const { return type_name_; }
  bool proto3_optional() const { return proto3_optional_; }
  // For a message or group field: its resolved type.
  const MessageDescriptor* message_type() const { return message_type_; }
  const MessageDescriptor* containing_type() const { return containing_; }

 private:
  friend class FileDescriptor;
  std::string_view name_, json_name_, type_name_;
  int32_t number_ = 0;
  FieldLabel label_ = FieldLabel::kOptional;
  FieldType type_ = FieldType::kString;
  bool proto3_optional_ = false;
  const MessageDescriptor* message_type_ = nullptr;
  const MessageDescriptor* containing_ = nullptr;
};

class MessageDescriptor {
 public:
  std::string_view name() const { return name_; }
  const std::string& full_name() const { return full_name_; }
  int index() const { return index_; }  // among the file's messages
  const FileDescriptor* file() const { return file_; }
  // Completes the file's detail on first call.
  std::span<const FieldDescriptor> fields() const;

 private:
  friend class FileDescriptor;
  std::string_view name_;
  std::string full_name_;
  int index_ = 0;
  const FileDescriptor* file_ = nullptr;
  std::span<const uint8_t> raw_;  // the DescriptorProto's bytes, read at detail time
  std::vector<FieldDescriptor> fields_;
};

class MethodDescriptor {
 public:
  std::string_view name() const { return name_; }
  const std::string& full_name() const { return full_name_; }
  const MessageDescriptor* input() const { return input_; }
  const MessageDescriptor* output() const { return output_; }
  bool client_streaming() const { return client_streaming_; }
  bool server_streaming() const { return server_streaming_; }

 private:
  friend class FileDescriptor;
  std::string_view name_, input_type_name_, output_type_name_;
  std::string full_name_;
  const MessageDescriptor* input_ = nullptr;
  const MessageDescriptor* output_ = nullptr;
  bool client_streaming_ = false;
  bool server_streaming_ = false;
};

class ServiceDescriptor {
 public:
  std::string_view name() const { return name_; }
  const std::string& full_name() const { return full_name_; }
  const FileDescriptor* file() const { return file_; }
  // Completes the file's detail on first call.
  std::span<const MethodDescriptor> methods() const;

 private:
  friend class FileDescriptor;
  std::string_view name_;
  std::string full_name_;
  const FileDescriptor* file_ = nullptr;
  std::span<const uint8_t> raw_;
  std::vector<MethodDescriptor> methods_;
};

// A top-level enum or extension: only its name is kept (this runtime codes
// no enum or extension values).
struct NamedDeclaration {
  std::string_view name;
  std::string full_name;
};

class FileDescriptor {
 public:
  // Everything the file builder hands over. The spans must stay valid for
  // the life of the process: the descriptor goes on reading them.
  struct Source {
    std::string_view package_path;  // the binding's package path, for messages only
    std::span<const uint8_t> raw;
    int32_t num_enums, num_messages, num_extensions, num_services;
    std::span<const RecordType* const> types;
    std::span<const int32_t> dependency_indexes;
    TypeRegistry* types_registry;  // resolves types of other files
  };

  // Reads the outline. On failure returns null and sets *error.
  static FileDescriptor* ParseOutline(const Source& source, std::string* error);

  std::string_view path() const { return path_; }
  std::string_view package() const { return package_; }
  Syntax syntax() const { return syntax_; }
  // The package path of the binding that built this file.
  std::string_view package_path() const { return source_.package_path; }
  std::span<const uint8_t> raw() const { return source_.raw; }

  std::span<const MessageDescriptor> messages() const { return messages_; }
  std::span<const ServiceDescriptor> services() const { return services_; }
  std::span<const NamedDeclaration> enums() const { return enums_; }
  std::span<const NamedDeclaration> extensions() const { return extensions_; }

  // Completes fields, methods and dependencies once; a malformed detail
  // aborts the process (it can only come from a faulty binding).
  void EnsureDetail() const {
    detail_once_.Do([this] { const_cast<FileDescriptor*>(this)->CompleteDetail(); });
  }

 private:
  FileDescriptor() = default;
  // Runs once, under detail_once_: the detail is written before the guard
  // publishes it, although callers see the descriptor as const.
  void CompleteDetail();
  void ParseDetail();
  void ResolveDependencies();
  const MessageDescriptor* ResolveMessage(int32_t index) const;

  Source source_{};
  std::string_view path_, package_;
  Syntax syntax_ = Syntax::kProto2;
  std::vector<MessageDescriptor> messages_;
  std::vector<ServiceDescriptor> services_;
  std::vector<NamedDeclaration> enums_;
  std::vector<NamedDeclaration> extensions_;

  mutable OnceGuard detail_once_;
};

inline std::span<const FieldDescriptor> MessageDescriptor::fields() const {
  file_->EnsureDetail();
  return fields_;
}

inline std::span<const MethodDescriptor> ServiceDescriptor::methods() const {
  file_->EnsureDetail();
  return methods_;
}

}  // namespace protobuf
