/*
 * Gives a message its descriptor through its slot, makes each slot's single absent view, and
 * builds a slot's coding table. MakeLayout runs under the slot's once-guard from layout(). Reading
 * the descriptor's fields there completes the file's detail first. Any mismatch between the record
 * type's members and the schema ends the process through Fatal, naming the type when it is known.
 * The table and the absent view are allocated once and never freed.
 */
#include "lib/protobuf/message.h"

#include <algorithm>
#include <string>

#include "lib/protobuf/descriptor.h"
#include "lib/protobuf/fatal.h"

namespace protobuf {

namespace {

constexpr std::string_view kUnknownFieldsName = "unknownFields";
constexpr std::string_view kSizeCacheName = "sizeCache";

[[noreturn]] void LayoutFailure(const MessageInfo& slot, std::string_view what) {
  std::string text = "proto: message type ";
  if (slot.descriptor() != nullptr) text.append("\"").append(slot.descriptor()->full_name()).append("\" ");
  text.append("cannot be used: ").append(what);
  Fatal(text);
}

}  // namespace

const MessageDescriptor* Message::Descriptor() const {
  MessageInfo* slot = Info();
  return slot != nullptr ? slot->descriptor() : nullptr;
}

Message MessageInfo::AbsentView() {
  AbsentMessage* view = absent_.load(std::memory_order_acquire);
  if (view == nullptr) {
    auto* made = new AbsentMessage{this};
    // On failure compare_exchange_strong stores the installed pointer into view, so every caller
    // returns the winning view.
    if (absent_.compare_exchange_strong(view, made, std::memory_order_acq_rel)) {
      view = made;
    } else {
      delete made;  // another thread installed its view first; `view` now holds it
    }
  }
  return Message(nullptr, view);
}

const internal::Layout* MessageInfo::MakeLayout() const {
  if (type_ == nullptr || descriptor_ == nullptr) LayoutFailure(*this, "its file has not been built");
  if (descriptor_->file()->syntax() != Syntax::kProto3) LayoutFailure(*this, "only proto3 is supported");

  auto members = type_->members;
  // Offset 0 makes the state's address the record's address, which Message::Record returns.
  if (members.empty() || members[0].kind != MemberKind::kMessageState || members[0].offset != 0) {
    LayoutFailure(*this, "the record's first member is not its message state");
  }

  auto* layout = new internal::Layout{};
  layout->reset = type_->reset;
  bool have_unknown = false, have_size_cache = false;
  auto fields = descriptor_->fields();
  // After the state, unknownFields and sizeCache are recognised by both name and kind; every other
  // member with a nonzero field number must hold a singular string field that is not
  // proto3-optional.
  for (const MemberDesc& m : members.subspan(1)) {
    if (m.name == kUnknownFieldsName && m.kind == MemberKind::kBytes) {
      layout->unknown_fields_offset = m.offset;
      have_unknown = true;
      continue;
    }
    if (m.name == kSizeCacheName && m.kind == MemberKind::kInt32) {
      layout->size_cache_offset = m.offset;
      have_size_cache = true;
      continue;
    }
    const uint32_t number = m.field_number;
    if (number == 0) continue;
    auto fd = std::find_if(fields.begin(), fields.end(),
                           [&](const FieldDescriptor& f) { return static_cast<uint32_t>(f.number()) == number; });
    if (fd == fields.end()) LayoutFailure(*this, "a member names no field of the schema");
    if (m.kind != MemberKind::kText || fd->type() != FieldType::kString || fd->label() != FieldLabel::kOptional ||
        fd->proto3_optional()) {
      LayoutFailure(*this, "only singular string fields are supported");
    }
    layout->fields.push_back({number, m.offset, fd->name(), &*fd});
  }
  if (!have_unknown) LayoutFailure(*this, "the record has no unknownFields");
  if (!have_size_cache) LayoutFailure(*this, "the record has no sizeCache");
  // Each matched member adds one entry, so a count below the schema's means some field has no
  // member: 3 schema fields with 2 members fail here.
  if (layout->fields.size() != fields.size()) LayoutFailure(*this, "a schema field has no member in the record");
  // The codec walks fields in ascending number, whatever the members' declaration order.
  std::sort(layout->fields.begin(), layout->fields.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });

  return layout;
}

}  // namespace protobuf
