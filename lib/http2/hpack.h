// HPACK header compression (RFC 7541): the header table shared by both
// directions, the decoder for request header blocks and the encoder for
// response header and trailer blocks.
//
// Both sides are sans-I/O and belong to one connection; neither is
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http2/field_syntax.h"
#include "lib/http2/hpack_huffman.h"
#include "lib/log/function_ref.h"

namespace http2 {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// The table size we advertise and start with (SETTINGS_HEADER_TABLE_SIZE's
// default, RFC 9113 §6.5.2), and the size of an entry beyond its octets
// (RFC 7541 §4.1).
inline constexpr uint32_t kDefaultHeaderTableSize = 4096;
inline constexpr uint32_t kHeaderEntryOverhead = 32;

// Appends an HPACK integer (RFC 7541 §5.1): `value` in an N-bit prefix
// (1 <= prefix_bits <= 8), the prefix's first octet or'ed with `flags` (the
// representation's pattern bits above the prefix).
void AppendHpackInteger(std::string& out, uint8_t flags, int prefix_bits, uint64_t value);

// The static table and one dynamic table, addressed with HPACK's single
// index space (RFC 7541 §2.3.3): 1..61 the static table, 62 and up the
// dynamic table from the newest entry to the oldest.
//
// Entries live in one buffer of twice the capacity, used as a ring: an entry
// that would run past its end starts again at the front. As live entries
// never exceed the capacity, the free run ahead is always long enough, so
// after the first insertion the table allocates nothing.
//
// Each entry carries the syntax of its octets (field_syntax.h), given when
// it is added; static entries are all well formed.
class HeaderTable {
 public:
  static constexpr uint32_t kStaticCount = 61;

  // `capacity`: the largest maximum size the table will be given.
  explicit HeaderTable(uint32_t capacity = kDefaultHeaderTableSize) : capacity_(capacity), max_size_(capacity) {}

  // The entry at `index`, and its syntax when `syntax` is not null; false
  // when there is none (0, or past the end). The views stay valid until the
  // table next changes.
  bool Get(uint64_t index, HeaderField& out, FieldSyntax* syntax = nullptr) const;

  // Adds an entry at the front, first evicting from the end until it fits
  // (RFC 7541 §4.4). An entry larger than the maximum size empties the table
  // and is not added. `name` may be a view of an entry of this table, even
  // one this insertion evicts; `value` must not point into the table.
  // `syntax` is kept for Get: the decoder's classification of the octets
  // (the encoder, which never reads it back, leaves the default, which
  // reads as malformed).
  void Insert(std::string_view name, std::string_view value, FieldSyntax syntax = {});

  // Changes the maximum size (at most the capacity), evicting entries that
  // no longer fit (RFC 7541 §4.3).
  void SetMaxSize(uint32_t max_size);

  // Removes every dynamic entry, as adding an entry larger than the table
  // does (RFC 7541 §4.4).
  void Clear();

  struct Match {
    uint32_t index = 0;  // 0: the name is in neither table
    bool exact = false;  // the value matches too
  };
  // The lowest index whose name and value match, else the lowest whose name
  // matches; the static table is searched first.
  Match Find(std::string_view name, std::string_view value) const;

  uint32_t size() const { return size_; }          // octets plus 32 per entry
  uint32_t max_size() const { return max_size_; }
  size_t dynamic_count() const { return count_; }
  // The i-th dynamic entry, 0 the newest (index 62).
  HeaderField dynamic_entry(size_t i) const;

 private:
  struct Entry {
    uint32_t offset = 0;  // in bytes_
    uint32_t name_length = 0;
    uint32_t value_length = 0;
    FieldSyntax syntax;
  };
  const Entry& At(size_t i) const { return entries_[(newest_ + i) % entries_.size()]; }
  void EvictOldest();

  const uint32_t capacity_;
  uint32_t max_size_;
  uint32_t size_ = 0;
  std::vector<char> bytes_;     // 2 * capacity_, made at the first insertion
  std::vector<Entry> entries_;  // ring of capacity_ / 32 + 1 slots: newest_ .. newest_ + count_ - 1
  size_t newest_ = 0;
  size_t count_ = 0;
  uint32_t write_offset_ = 0;   // where the next entry's octets go
};

// What the decoder hands each field to: (name, value, syntax), called
// during Feed() only.
using FieldCallback = logging::FunctionRef<void(std::string_view, std::string_view, FieldSyntax)>;

// Decodes the header blocks one connection receives, in order. Usage:
//
//   decoder.BeginBlock(limit);
//   decoder.Feed(headers_payload, on_field);        // HEADERS fragment
//   decoder.Feed(continuation_payload, on_field);   // each CONTINUATION
//   decoder.EndBlock();                             // END_HEADERS seen
//
// Any kError is a COMPRESSION_ERROR (RFC 9113 §4.3): the connection must
// end, and every later call returns kError too.
class HpackDecoder {
 public:
  enum class Result { kOk, kError };

  // `max_table_size`: the SETTINGS_HEADER_TABLE_SIZE we advertised; the
  // dynamic table starts at that size, and the peer may not raise it past it.
  explicit HpackDecoder(uint32_t max_table_size = kDefaultHeaderTableSize);
  HpackDecoder(const HpackDecoder&) = delete;  // holds views of its own buffers
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Starts a header block (the previous one, if any, was ended with
  // EndBlock). `list_limit` bounds the decoded header list size:
  // the sum over fields of name length + value length + 32, on decoded
  // (not Huffman-coded) lengths.
  void BeginBlock(uint64_t list_limit);

  // Decodes the next fragment of the block. Each complete field goes to
  // `on_field(name, value, syntax)` (the views are valid only during that
  // call) as long as the list stays within the limit. `syntax` is
  // ClassifyField(name, value), worked out once per field octets: when a
  // literal completes, or when its entry was added to the dynamic table, so
  // a field sent by index costs the same whatever its length. From the first field that takes
  // it over, no more fields are delivered, but decoding goes on so that the
  // dynamic table stays in step with the peer. Decoded octets are kept only
  // while their field may still be delivered or still fits the dynamic
  // table, so memory stays bounded by the list limit however large the
  // fields are. A representation cut by the fragment's end is resumed by the
  // next Feed.
  [[nodiscard]] Result Feed(std::span<const uint8_t> fragment, FieldCallback on_field);

  // Ends the block: kError when a representation is left incomplete.
  [[nodiscard]] Result EndBlock();

  bool over_limit() const { return over_limit_; }
  // Delivers no more fields of this block (as if the list had passed its
  // limit) and drops the octets kept for delivery, so a block the caller will
  // refuse anyway costs no more memory than the dynamic table needs.
  void StopDelivering();
  // Octets the decoder holds in its buffers now, for the caller's memory
  // accounting.
  size_t buffered_bytes() const { return name_buffer_.capacity() + value_buffer_.capacity() + scratch_.capacity(); }
  // Gives back buffer space above `keep` bytes between blocks.
  void TrimBuffers(size_t keep);
  uint64_t list_size() const { return list_size_; }  // decoded size of the block so far
  const HeaderTable& table() const { return table_; }

 private:
  enum class State {
    kOpcode,       // first octet of a representation
    kInteger,      // continuation octets of an integer (see `integer_for_`)
    kStringStart,  // the octet with the H bit and the length prefix
    kString,       // string octets
  };
  enum class IntegerFor { kIndex, kNameIndex, kSizeUpdate, kStringLength };

  // Each step takes input and moves the state on; false: a decoding error.
  [[nodiscard]] bool StepOpcode(uint8_t octet);
  [[nodiscard]] bool StartInteger(uint8_t octet, int prefix_bits, IntegerFor what);
  [[nodiscard]] bool StepInteger(uint8_t octet);
  [[nodiscard]] bool IntegerDone();
  [[nodiscard]] bool EmitIndexed();
  [[nodiscard]] bool StartLiteral();
  [[nodiscard]] bool StartString(uint8_t octet);
  [[nodiscard]] bool StringLengthDone();
  [[nodiscard]] bool TakeString(std::span<const uint8_t> in, size_t& used);
  [[nodiscard]] bool TakeHuffman(std::span<const uint8_t> in);
  [[nodiscard]] bool StringDone();
  // Counts a complete field into the list and delivers it while the list
  // is within the limit.
  void FinishField(uint64_t octets, HeaderField field, FieldSyntax syntax);
  // Whether the decoded octets of a field whose name and value come to
  // `field_octets` so far are worth storing: it may still be delivered, or
  // it may still be added to the dynamic table.
  bool KeepOctets(uint64_t field_octets) const;
  Result Fail();

  HeaderTable table_;
  const uint32_t settings_table_size_;
  State state_ = State::kOpcode;
  bool failed_ = false;

  // The block.
  uint64_t list_limit_ = 0;
  uint64_t list_size_ = 0;
  bool over_limit_ = false;
  bool field_seen_ = false;  // a field representation came: size updates no longer allowed
  FieldCallback* on_field_ = nullptr;

  // The integer being read (RFC 7541 §5.1).
  IntegerFor integer_for_ = IntegerFor::kIndex;
  uint64_t integer_ = 0;
  int integer_shift_ = 0;

  // The literal being read (RFC 7541 §6.2).
  bool indexing_ = false;        // with incremental indexing
  bool reading_name_ = false;    // the string being read is the name
  std::string_view name_;        // the field's name once known
  FieldSyntax::Name name_syntax_ = FieldSyntax::Name::kMalformed;
  uint64_t name_length_ = 0;     // decoded length, also when the octets were dropped
  std::string name_buffer_;
  std::string value_buffer_;
  // The string being read.
  bool huffman_ = false;
  uint64_t string_left_ = 0;       // coded octets still to come
  uint64_t string_length_ = 0;     // decoded octets so far, kept or not
  bool keeping_ = true;            // the decoded octets are stored
  std::string* string_out_ = nullptr;
  HuffmanDecoder huffman_decoder_;
  std::string scratch_;            // decoded octets that are counted, then dropped
};

// Encodes the header blocks one connection sends, in order.
class HpackEncoder {
 public:
  enum class Huffman {
    kWhenNotLonger,  // Huffman-code a string unless that makes it longer
    kNever,
  };

  explicit HpackEncoder(Huffman huffman = Huffman::kWhenNotLonger) : huffman_(huffman) {}

  // The peer's SETTINGS_HEADER_TABLE_SIZE. We use a table of that size, up
  // to 4096 octets; a change of the size we use is signalled with dynamic
  // table size updates at the start of the next block (RFC 7541 §4.2, §6.3):
  // the smallest size seen since the last block, then the final one.
  void SetPeerMaxTableSize(uint32_t size);

  // Appends one header block for `fields` to `out`. Fields found whole in a
  // table are sent as an index; others as literals with incremental
  // indexing (or without indexing when the entry could never fit the table).
  void Encode(std::span<const HeaderField> fields, std::string& out);

  const HeaderTable& table() const { return table_; }

 private:
  void AppendString(std::string_view s, std::string& out) const;

  HeaderTable table_;
  Huffman huffman_;
  bool size_update_pending_ = false;
  uint32_t smallest_pending_size_ = 0;
  uint32_t final_pending_size_ = 0;
};

}  // namespace http2
