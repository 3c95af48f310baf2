// The Protocol Buffers wire codec for records that carry their own layout
// (message.h). Supports proto3 messages whose fields are singular strings:
// unknown fields are kept as raw bytes, in the order met, and written again
// after the known fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/protobuf/error.h"
#include "lib/protobuf/message.h"

namespace protobuf {

// The encoded size of m; 0 for an absent message. Stores it in the record's
// sizeCache (0 when it does not fit in 32 bits).
size_t Size(Message m);

// Appends the encoding of m to out: known fields in field-number order
// (empty strings left out), then the unknown fields as kept. An absent
// message encodes as nothing. Fails only when a string is not valid UTF-8;
// out is then left as it was.
std::optional<Error> Marshal(Message m, std::string& out);

// Resets the record (through its Reset), then decodes `in` into it. For a
// string field the last occurrence wins; a known number with another wire
// type, and every unknown number, go to unknownFields. Errors:
// kInvalidUtf8 for a string that is not UTF-8; kInvalidWireFormat for a
// truncated tag, length or value, a field number of 0 or above 2^29-1, a
// stray or mismatched end group, or wire type 6 or 7. After an error the
// record holds what was decoded before it. m must be a present record's
// view: decoding into an absent message ends the process.
std::optional<Error> Unmarshal(std::span<const uint8_t> in, Message m);

// The message on one line in the text format: "<nil>" for an absent message;
// otherwise each set field as name:"value" in descriptor order, then each
// unknown field as number:value, separated by single spaces. The records'
// String() is this text, which makes it part of the binding's contract (for
// logs and debugging); serving never calls it.
std::string TextForm(Message m);

}  // namespace protobuf
