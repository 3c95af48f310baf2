// Message records as the runtime sees them: the message state that a record
// carries as its first member, the message-info slot of each record type,
// and the reflective view (`Message`) through which the codec works.
//
// A record type is a plain struct whose first member is a MessageState; it
// describes itself to the runtime with a RecordType: a static table of its
// members (name, kind, offset and field number) and its Reset. The
// runtime reads that table once per type, when the type's slot is completed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/protobuf/once.h"

namespace protobuf {

class MessageInfo;
class MessageDescriptor;
class FieldDescriptor;
struct AbsentMessage;

// One atomically updated reference to the record's message-info slot; null
// until the record is first reflected or reset. Records are never copied, so
// neither is this.
class MessageState {
 public:
  constexpr MessageState() = default;
  MessageState(const MessageState&) = delete;
  MessageState& operator=(const MessageState&) = delete;

  MessageInfo* slot() const { return slot_.load(); }
  // Binding is idempotent (a record is only ever bound to its own type's
  // slot), so it is allowed on a record seen through a const reference.
  void Bind(MessageInfo* slot) const { slot_.store(slot); }
  void Unbind() { slot_.store(nullptr); }

 private:
  mutable std::atomic<MessageInfo*> slot_{nullptr};
};

enum class MemberKind : uint8_t {
  kMessageState,  // the record's MessageState (first member)
  kText,          // std::string holding UTF-8 text (a string field)
  kBytes,         // std::string holding raw bytes (e.g. unknownFields)
  kInt32,         // int32_t (e.g. sizeCache)
};

// One member of a record type.
struct MemberDesc {
  std::string_view name;  // the member's name in code: "Name", "unknownFields"
  MemberKind kind;
  size_t offset;          // offsetof(Record, member)
  uint32_t field_number;  // the schema field the member holds; 0 for the others
};

// What a record type tells the runtime about itself.
struct RecordType {
  std::string_view name;                // the record's name in code, for messages only
  std::span<const MemberDesc> members;  // in declaration order, message state first
  void (*reset)(void* record);          // the record's Reset: clears it and binds it
};

namespace internal {

// One schema field as the codec handles it.
struct FieldLayout {
  uint32_t number;
  size_t offset;                  // of the std::string in the record
  std::string_view name;          // the schema's field name
  const FieldDescriptor* descriptor;
};

// A completed slot's coding table, made once and kept for the process.
struct Layout {
  std::vector<FieldLayout> fields;  // in ascending field number
  size_t unknown_fields_offset;
  size_t size_cache_offset;
  void (*reset)(void* record);
};

}  // namespace internal

// The reflective view of a message: a small copyable handle. For a present
// record it is the record's own message state (whose address is the
// record's); for an absent record it is the slot's absent-message view.
class Message {
 public:
  Message() = default;

  // The view of a present record whose state is bound to its slot.
  static Message OfRecord(MessageState* state) { return Message(state, nullptr); }

  // False for an absent message (and for a default-made handle).
  bool IsValid() const { return state_ != nullptr; }

  // The slot of the message's type; null only for a default-made handle.
  MessageInfo* Info() const;
  // The record's address; null when absent.
  void* Record() const { return state_; }
  const MessageDescriptor* Descriptor() const;

  friend bool operator==(const Message&, const Message&) = default;

 private:
  friend class MessageInfo;
  Message(MessageState* state, const AbsentMessage* absent) : state_(state), absent_(absent) {}

  MessageState* state_ = nullptr;
  const AbsentMessage* absent_ = nullptr;
};

// A read-only view of a type with no record behind it; one per slot.
struct AbsentMessage {
  MessageInfo* slot;
};

// The runtime's record for one message type. Made zero-filled by a binding
// (static storage is enough), bound in place by the file builder to its
// record type and message descriptor, and completed on first use with its
// coding table under its own once-guard.
class MessageInfo {
 public:
  constexpr MessageInfo() = default;
  MessageInfo(const MessageInfo&) = delete;
  MessageInfo& operator=(const MessageInfo&) = delete;

  // Null until the file builder has bound the slot.
  const RecordType* type() const { return type_; }
  const MessageDescriptor* descriptor() const { return descriptor_; }

  // The one absent-message view of this slot. Concurrent first calls may
  // each make one; a compare-and-swap installs one and all return it.
  Message AbsentView();

  // The coding table; the first call completes the slot (reads the record
  // type's member table, matches it against the message descriptor). A
  // record type that does not fit its descriptor aborts the process.
  const internal::Layout& layout() {
    layout_once_.Do([this] { layout_ = MakeLayout(); });
    return *layout_;
  }

  // Used by the file builder only: binds the slot in place.
  void BindType(const RecordType* type, const MessageDescriptor* descriptor) {
    type_ = type;
    descriptor_ = descriptor;
  }

 private:
  // The coding table, kept for the life of the process.
  const internal::Layout* MakeLayout() const;

  const RecordType* type_ = nullptr;
  const MessageDescriptor* descriptor_ = nullptr;
  OnceGuard layout_once_;
  const internal::Layout* layout_ = nullptr;
  std::atomic<AbsentMessage*> absent_{nullptr};
};

inline MessageInfo* Message::Info() const {
  if (state_ != nullptr) return state_->slot();
  return absent_ != nullptr ? absent_->slot : nullptr;
}

// ProtoReflect of a present record: binds an unbound state to slot (one load
// and a compare once bound) and returns the record's own view.
inline Message Reflect(MessageState* state, MessageInfo* slot) {
  if (state->slot() == nullptr) state->Bind(slot);
  return Message::OfRecord(state);
}

}  // namespace protobuf
