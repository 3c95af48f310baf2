/*
 * Implements HPACK header compression: the static table with a small hash index over its names,
 * the integer encoding, a dynamic table kept as a ring over one octet buffer, a streaming decoder
 * and an encoder. HeaderTable is shared by both directions: the decoder reads indices out of it
 * and inserts literals marked for indexing, and the encoder searches it with Find and inserts what
 * it sends with indexing, so each side's table follows the same order of insertions as its peer's.
 * The decoder is a byte-driven state machine (opcode, integer continuation, string start, string
 * octets) that Feed can stop and resume at any fragment boundary. Within a block, fields are
 * counted against a list limit, and decoded octets are stored only while KeepOctets says the field
 * may still be delivered or indexed.
 */
#include "lib/http2/hpack.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace http2 {
namespace {

using namespace std::string_view_literals;

// RFC 7541 Appendix A.
constexpr std::array<HeaderField, HeaderTable::kStaticCount> kStaticTable = {{
    {":authority"sv, ""sv},
    {":method"sv, "GET"sv},
    {":method"sv, "POST"sv},
    {":path"sv, "/"sv},
    {":path"sv, "/index.html"sv},
    {":scheme"sv, "http"sv},
    {":scheme"sv, "https"sv},
    {":status"sv, "200"sv},
    {":status"sv, "204"sv},
    {":status"sv, "206"sv},
    {":status"sv, "304"sv},
    {":status"sv, "400"sv},
    {":status"sv, "404"sv},
    {":status"sv, "500"sv},
    {"accept-charset"sv, ""sv},
    {"accept-encoding"sv, "gzip, deflate"sv},
    {"accept-language"sv, ""sv},
    {"accept-ranges"sv, ""sv},
    {"accept"sv, ""sv},
    {"access-control-allow-origin"sv, ""sv},
    {"age"sv, ""sv},
    {"allow"sv, ""sv},
    {"authorization"sv, ""sv},
    {"cache-control"sv, ""sv},
    {"content-disposition"sv, ""sv},
    {"content-encoding"sv, ""sv},
    {"content-language"sv, ""sv},
    {"content-length"sv, ""sv},
    {"content-location"sv, ""sv},
    {"content-range"sv, ""sv},
    {"content-type"sv, ""sv},
    {"cookie"sv, ""sv},
    {"date"sv, ""sv},
    {"etag"sv, ""sv},
    {"expect"sv, ""sv},
    {"expires"sv, ""sv},
    {"from"sv, ""sv},
    {"host"sv, ""sv},
    {"if-match"sv, ""sv},
    {"if-modified-since"sv, ""sv},
    {"if-none-match"sv, ""sv},
    {"if-range"sv, ""sv},
    {"if-unmodified-since"sv, ""sv},
    {"last-modified"sv, ""sv},
    {"link"sv, ""sv},
    {"location"sv, ""sv},
    {"max-forwards"sv, ""sv},
    {"proxy-authenticate"sv, ""sv},
    {"proxy-authorization"sv, ""sv},
    {"range"sv, ""sv},
    {"referer"sv, ""sv},
    {"refresh"sv, ""sv},
    {"retry-after"sv, ""sv},
    {"server"sv, ""sv},
    {"set-cookie"sv, ""sv},
    {"strict-transport-security"sv, ""sv},
    {"transfer-encoding"sv, ""sv},
    {"user-agent"sv, ""sv},
    {"vary"sv, ""sv},
    {"via"sv, ""sv},
    {"www-authenticate"sv, ""sv},
}};

// The static entries' syntax: all are well formed, the pseudo-header ones
// named as such.
constexpr std::array<FieldSyntax, HeaderTable::kStaticCount> kStaticSyntax = [] {
  std::array<FieldSyntax, HeaderTable::kStaticCount> syntax{};
  for (size_t i = 0; i < kStaticTable.size(); ++i) {
    // Static names are never empty, so reading name[0] is always in range.
    syntax[i].name = kStaticTable[i].name[0] == ':' ? FieldSyntax::Name::kPseudo : FieldSyntax::Name::kRegular;
    syntax[i].value_ok = true;
  }
  return syntax;
}();

// The static table's names, hashed, for the encoder's lookups: each slot
// holds the 0-based position of the first entry with a name (entries with
// the same name are adjacent), or -1.
constexpr size_t kNameSlots = 128;

// A cheap mix of length and three characters. For ":method": 7*131 + ':'(58)*7 + 't'(116)*3 +
// 'd'(100) = 1771, and 1771 % 128 = 107.
constexpr size_t HashName(std::string_view name) {
  if (name.empty()) return 0;
  return (name.size() * 131 + static_cast<unsigned char>(name[0]) * 7 +
          static_cast<unsigned char>(name[name.size() / 2]) * 3 + static_cast<unsigned char>(name.back())) %
         kNameSlots;
}

constexpr std::array<int8_t, kNameSlots> BuildNameSlots() {
  std::array<int8_t, kNameSlots> slots{};
  for (auto& s : slots) s = -1;
  for (size_t i = 0; i < kStaticTable.size(); ++i) {
    // Only the first entry of each run of equal names gets a slot; Find walks the rest of the run
    // from there.
    if (i > 0 && kStaticTable[i - 1].name == kStaticTable[i].name) continue;
    size_t slot = HashName(kStaticTable[i].name);
    while (slots[slot] >= 0) slot = (slot + 1) % kNameSlots;
    slots[slot] = static_cast<int8_t>(i);
  }
  return slots;
}

constexpr std::array<int8_t, kNameSlots> kNameSlotsTable = BuildNameSlots();

// Position of the first static entry named `name`, or -1.
int FindStaticName(std::string_view name) {
  // Probes from the hash slot until the name matches or an empty slot is reached. At least one
  // slot is always empty, so the loop always ends.
  for (size_t slot = HashName(name);; slot = (slot + 1) % kNameSlots) {
    const int i = kNameSlotsTable[slot];
    if (i < 0 || kStaticTable[static_cast<size_t>(i)].name == name) return i;
  }
}

// StepInteger checks the shift before adding, so shifts 0, 7, 14, 21 and 28 are accepted and a
// sixth continuation octet is an error.
constexpr uint64_t kMaxInteger = 0xffffffff;  // larger values are refused, not wrapped
constexpr int kMaxIntegerShift = 28;          // at most 5 continuation octets
// Buffers that grew past this for one large field are given back after it.
constexpr size_t kRetainedBufferCapacity = 64 * 1024;
// Huffman input is decoded in slices so that dropped output stays small.
constexpr size_t kHuffmanSlice = 4096;

uint64_t EntrySize(std::string_view name, std::string_view value) {
  // Summed in 64 bits, so long inputs cannot wrap a 32-bit size.
  return uint64_t{name.size()} + value.size() + kHeaderEntryOverhead;
}

}  // namespace

void AppendHpackInteger(std::string& out, uint8_t flags, int prefix_bits, uint64_t value) {
  const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
  // A value equal to the all-ones prefix still needs a continuation octet (of 0). Example: 1337
  // with a 5-bit prefix gives 31, then 1306 as 0x9a (26 | 0x80) and 0x0a (10).
  if (value < max_prefix) {
    out.push_back(static_cast<char>(flags | value));
    return;
  }
  out.push_back(static_cast<char>(flags | max_prefix));
  value -= max_prefix;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// ---------------------------------------------------------------------------
// HeaderTable

bool HeaderTable::Get(uint64_t index, HeaderField& out, FieldSyntax* syntax) const {
  if (index == 0) return false;
  if (index <= kStaticCount) {
    out = kStaticTable[index - 1];
    if (syntax != nullptr) *syntax = kStaticSyntax[index - 1];
    return true;
  }
  // Index 62 maps to dynamic position 0, the newest entry.
  const uint64_t i = index - kStaticCount - 1;
  if (i >= count_) return false;
  out = dynamic_entry(static_cast<size_t>(i));
  if (syntax != nullptr) *syntax = At(static_cast<size_t>(i)).syntax;
  return true;
}

HeaderField HeaderTable::dynamic_entry(size_t i) const {
  const Entry& e = At(i);
  const char* p = bytes_.data() + e.offset;
  return HeaderField{std::string_view(p, e.name_length), std::string_view(p + e.name_length, e.value_length)};
}

void HeaderTable::Insert(std::string_view name, std::string_view value, FieldSyntax syntax) {
  const uint64_t entry_size = EntrySize(name, value);
  // Evicting one by one would also empty the table here; clearing directly skips the loop.
  if (entry_size > max_size_) {
    Clear();
    return;
  }
  while (size_ + entry_size > max_size_) EvictOldest();
  // The buffers are allocated lazily. Each entry costs at least 32 octets, so capacity_/32 + 1
  // ring slots are more than the live entries can fill.
  if (bytes_.empty()) {
    bytes_.resize(size_t{2} * capacity_);
    entries_.resize(capacity_ / kHeaderEntryOverhead + 1);
  }
  const size_t length = name.size() + value.size();
  // An empty table rewinds to the front, so the buffer starts again from offset 0.
  if (count_ == 0) write_offset_ = 0;
  // A name and value are stored contiguously, so an entry that would run past the end starts again
  // at offset 0 instead of being split.
  if (write_offset_ + length > bytes_.size()) write_offset_ = 0;
  // memmove: the caller's views may point at octets just evicted.
  char* p = bytes_.data() + write_offset_;
  if (!name.empty()) std::memmove(p, name.data(), name.size());
  if (!value.empty()) std::memmove(p + name.size(), value.data(), value.size());
  // newest_ moves backwards, so At(i) = entries_[newest_ + i] runs from newest to oldest without
  // shifting any slot.
  newest_ = (newest_ + entries_.size() - 1) % entries_.size();
  entries_[newest_] =
      Entry{write_offset_, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size()), syntax};
  write_offset_ += static_cast<uint32_t>(length);
  ++count_;
  size_ += static_cast<uint32_t>(entry_size);
}

void HeaderTable::SetMaxSize(uint32_t max_size) {
  // Clamped to capacity_ so that the buffers allocated from capacity_ always suffice.
  max_size_ = std::min(max_size, capacity_);
  while (size_ > max_size_) EvictOldest();
}

void HeaderTable::Clear() {
  while (count_ > 0) EvictOldest();
}

void HeaderTable::EvictOldest() {
  // The oldest entry is at position count_ - 1. Its octets are not erased, so a view of them stays
  // readable until they are overwritten.
  --count_;
  const Entry& e = At(count_);
  size_ -= e.name_length + e.value_length + kHeaderEntryOverhead;
}

HeaderTable::Match HeaderTable::Find(std::string_view name, std::string_view value) const {
  Match match;
  auto consider = [&](HeaderField f, uint32_t index) {
    if (f.name != name) return false;
    // An exact match overrides any name-only fallback recorded earlier.
    if (f.value == value) {
      match = Match{index, true};
      return true;
    }
    // Only the first name match is kept, which is the lowest index, as static positions come
    // first.
    if (match.index == 0) match.index = index;
    return false;
  };
  const int first = FindStaticName(name);
  // When the name has no static entry, the loop starts at kStaticCount and does nothing.
  for (size_t i = first < 0 ? kStaticCount : static_cast<size_t>(first); i < kStaticCount; ++i) {
    if (kStaticTable[i].name != name) break;
    if (consider(kStaticTable[i], static_cast<uint32_t>(i + 1))) return match;
  }
  // The dynamic table has no index and is searched linearly, newest first.
  for (size_t i = 0; i < count_; ++i) {
    if (consider(dynamic_entry(i), static_cast<uint32_t>(kStaticCount + 1 + i))) return match;
  }
  return match;
}

// ---------------------------------------------------------------------------
// HpackDecoder

HpackDecoder::HpackDecoder(uint32_t max_table_size)
    : table_(max_table_size), settings_table_size_(max_table_size) {}

void HpackDecoder::BeginBlock(uint64_t list_limit) {
  list_limit_ = list_limit;
  list_size_ = 0;
  over_limit_ = false;
  field_seen_ = false;
}

HpackDecoder::Result HpackDecoder::Feed(std::span<const uint8_t> fragment, FieldCallback on_field) {
  if (failed_) return Result::kError;
  // The callback is reached through this pointer only during this call; it is cleared before
  // returning.
  on_field_ = &on_field;
  size_t i = 0;
  bool ok = true;
  while (ok && i < fragment.size()) {
    switch (state_) {
      case State::kOpcode:
        ok = StepOpcode(fragment[i++]);
        break;
      case State::kInteger:
        ok = StepInteger(fragment[i++]);
        break;
      case State::kStringStart:
        ok = StartString(fragment[i++]);
        break;
      case State::kString: {
        size_t used = 0;
        // A string can take many octets at once; every other state takes one octet per step.
        ok = TakeString(fragment.subspan(i), used);
        i += used;
        break;
      }
    }
  }
  on_field_ = nullptr;
  return ok ? Result::kOk : Fail();
}

HpackDecoder::Result HpackDecoder::EndBlock() {
  if (failed_) return Result::kError;
  // A block that ends mid-representation, or inside a string or integer, is a compression error.
  if (state_ != State::kOpcode) return Fail();
  return Result::kOk;
}

HpackDecoder::Result HpackDecoder::Fail() {
  failed_ = true;
  return Result::kError;
}

bool HpackDecoder::StepOpcode(uint8_t octet) {
  if (octet & 0x80) return StartInteger(octet, 7, IntegerFor::kIndex);  // §6.1 indexed
  if ((octet & 0xc0) == 0x40) {                                       // §6.2.1 incremental indexing
    indexing_ = true;
    return StartInteger(octet, 6, IntegerFor::kNameIndex);
  }
  if ((octet & 0xe0) == 0x20) return StartInteger(octet, 5, IntegerFor::kSizeUpdate);  // §6.3
  indexing_ = false;  // §6.2.2 without indexing (0000) and §6.2.3 never indexed (0001)
  return StartInteger(octet, 4, IntegerFor::kNameIndex);
}

bool HpackDecoder::StartInteger(uint8_t octet, int prefix_bits, IntegerFor what) {
  const uint8_t max_prefix = static_cast<uint8_t>((1u << prefix_bits) - 1);
  integer_for_ = what;
  integer_ = octet & max_prefix;
  // Example: octet 0x82 has 7-bit prefix 2 < 127, so the integer completes at once and indexed
  // entry 2 (:method GET) is emitted.
  if (integer_ < max_prefix) return IntegerDone();
  integer_shift_ = 0;
  state_ = State::kInteger;
  return true;
}

bool HpackDecoder::StepInteger(uint8_t octet) {
  if (integer_shift_ > kMaxIntegerShift) return false;
  integer_ += uint64_t{octet & 0x7fu} << integer_shift_;
  integer_shift_ += 7;
  if (integer_ > kMaxInteger) return false;
  if (octet & 0x80) return true;
  return IntegerDone();
}

bool HpackDecoder::IntegerDone() {
  switch (integer_for_) {
    case IntegerFor::kIndex:
      field_seen_ = true;
      // The state is reset before emitting, because the callback runs inside EmitIndexed.
      state_ = State::kOpcode;
      return EmitIndexed();
    case IntegerFor::kNameIndex:
      field_seen_ = true;
      return StartLiteral();
    case IntegerFor::kSizeUpdate:
      // §4.2: only at the start of a block, and never above our setting.
      if (field_seen_ || integer_ > settings_table_size_) return false;
      table_.SetMaxSize(static_cast<uint32_t>(integer_));
      state_ = State::kOpcode;
      return true;
    case IntegerFor::kStringLength:
      return StringLengthDone();
  }
  return false;
}

bool HpackDecoder::EmitIndexed() {
  HeaderField field;
  FieldSyntax syntax;
  // Index 0 or an index past the dynamic table fails Get, which makes this a decoding error. The
  // syntax comes from the table, so nothing is reclassified.
  if (!table_.Get(integer_, field, &syntax)) return false;
  FinishField(field.name.size() + field.value.size(), field, syntax);
  return true;
}

bool HpackDecoder::StartLiteral() {
  name_buffer_.clear();
  value_buffer_.clear();
  state_ = State::kStringStart;
  // Name index 0 means a literal name string follows before the value.
  if (integer_ == 0) {
    reading_name_ = true;
    return true;
  }
  HeaderField field;
  FieldSyntax syntax;
  if (!table_.Get(integer_, field, &syntax)) return false;
  reading_name_ = false;
  name_length_ = field.name.size();
  name_ = field.name;  // the table is unchanged until this field is added to it
  name_syntax_ = syntax.name;
  return true;
}

bool HpackDecoder::StartString(uint8_t octet) {
  // The H bit sits above the 7-bit length prefix of the same octet.
  huffman_ = (octet & 0x80) != 0;
  return StartInteger(octet, 7, IntegerFor::kStringLength);
}

bool HpackDecoder::StringLengthDone() {
  string_left_ = integer_;
  string_length_ = 0;
  string_out_ = reading_name_ ? &name_buffer_ : &value_buffer_;
  // The first decision covers the octets already known for this field: none while reading the
  // name, the name's decoded length while reading the value.
  keeping_ = KeepOctets(reading_name_ ? 0 : name_length_);
  huffman_decoder_.Reset();
  // A zero-length string completes here and never enters State::kString.
  if (string_left_ == 0) return StringDone();
  state_ = State::kString;
  return true;
}

bool HpackDecoder::TakeString(std::span<const uint8_t> in, size_t& used) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), string_left_));
  used = n;
  string_left_ -= n;
  const uint64_t before = reading_name_ ? 0 : name_length_;
  if (huffman_) {
    if (!TakeHuffman(in.first(n))) return false;
  } else {
    // Once octets stop being kept, keeping_ stays false for the rest of this string and what was
    // stored is discarded. string_length_ still counts every octet, so the list size stays exact.
    if (keeping_ && KeepOctets(before + string_length_ + n)) {
      string_out_->append(reinterpret_cast<const char*>(in.data()), n);
    } else if (keeping_) {
      keeping_ = false;
      string_out_->clear();
    }
    string_length_ += n;
  }
  if (string_left_ > 0) return true;
  // The Huffman decoder's final check must pass once all coded octets are in; a failure ends
  // decoding.
  if (huffman_ && !huffman_decoder_.Finish()) return false;
  return StringDone();
}

bool HpackDecoder::TakeHuffman(std::span<const uint8_t> in) {
  const uint64_t before = reading_name_ ? 0 : name_length_;
  while (!in.empty()) {
    // Decoding slice by slice bounds dropped output to what one slice decodes to, since scratch_
    // is emptied after each slice.
    const auto slice = in.first(std::min(in.size(), kHuffmanSlice));
    in = in.subspan(slice.size());
    std::string& sink = keeping_ ? *string_out_ : scratch_;
    const size_t had = sink.size();
    if (!huffman_decoder_.Decode(slice, sink)) return false;
    string_length_ += sink.size() - had;
    if (!keeping_) {
      scratch_.clear();
    } else if (!KeepOctets(before + string_length_)) {
      keeping_ = false;
      string_out_->clear();
    }
  }
  return true;
}

bool HpackDecoder::StringDone() {
  if (reading_name_) {
    reading_name_ = false;
    name_length_ = string_length_;
    name_ = name_buffer_;
    // Dropped octets (keeping_ false) belong to a field that is neither
    // delivered nor added to the table: its syntax is never read.
    name_syntax_ = keeping_ ? ClassifyFieldName(name_) : FieldSyntax::Name::kMalformed;
    state_ = State::kStringStart;
    return true;
  }
  state_ = State::kOpcode;
  // A name whose octets were dropped left name_ shorter than name_length_, so the field cannot be
  // stored.
  const bool kept = keeping_ && name_.size() == name_length_;
  const HeaderField field{name_, value_buffer_};
  const FieldSyntax syntax{name_syntax_, kept && FieldValueOk(field.value)};
  // A field whose octets were dropped failed KeepOctets for delivery, so its full size already
  // passes the limit (or over_limit_ is set) and FinishField does not deliver it.
  FinishField(name_length_ + string_length_, field, syntax);
  if (indexing_) {
    // Octets are dropped only for a field too large for the table, whose
    // addition empties it.
    if (kept) {
      table_.Insert(field.name, field.value, syntax);
    } else {
      table_.Clear();
    }
  }
  // Buffers grown for one large field are released instead of being held for the rest of the
  // connection.
  if (value_buffer_.capacity() > kRetainedBufferCapacity) std::string().swap(value_buffer_);
  if (name_buffer_.capacity() > kRetainedBufferCapacity) std::string().swap(name_buffer_);
  // name_ may view the table or name_buffer_, both of which change after this point.
  name_ = {};
  return true;
}

void HpackDecoder::FinishField(uint64_t octets, HeaderField field, FieldSyntax syntax) {
  // The size is counted even past the limit, so list_size() reports the whole block. Example: with
  // a limit of 100, a field of 40 octets makes 72, and a second one makes 144, which is over;
  // later fields are not delivered either.
  list_size_ += octets + kHeaderEntryOverhead;
  if (over_limit_ || list_size_ > list_limit_) {
    over_limit_ = true;
    return;
  }
  (*on_field_)(field.name, field.value, syntax);
}

void HpackDecoder::StopDelivering() {
  over_limit_ = true;
  // A value still being stored for the dynamic table must keep value_buffer_.
  const bool value_in_use = state_ == State::kString && keeping_ && string_out_ == &value_buffer_;
  // A string in progress keeps its octets only while they may still go into
  // the dynamic table.
  if (state_ == State::kString && keeping_ && !KeepOctets((reading_name_ ? 0 : name_length_) + string_length_)) {
    keeping_ = false;
    std::string().swap(*string_out_);
  } else if (!value_in_use) {
    std::string().swap(value_buffer_);
  }
  std::string().swap(scratch_);
}

void HpackDecoder::TrimBuffers(size_t keep) {
  for (std::string* b : {&name_buffer_, &value_buffer_, &scratch_}) {
    // The whole buffer is released, not just the part above `keep`.
    if (b->capacity() > keep) std::string().swap(*b);
  }
}

bool HpackDecoder::KeepOctets(uint64_t field_octets) const {
  const uint64_t entry = field_octets + kHeaderEntryOverhead;
  // Example: a limit of 200, list_size_ 150 and 30 field octets give an entry of 62; 212 is over
  // 200, so the octets are kept only when indexing and 62 fits the table.
  const bool may_deliver = !over_limit_ && list_size_ + entry <= list_limit_;
  const bool may_index = indexing_ && entry <= table_.max_size();
  return may_deliver || may_index;
}

// ---------------------------------------------------------------------------
// HpackEncoder

void HpackEncoder::SetPeerMaxTableSize(uint32_t size) {
  const uint32_t use = std::min(size, kDefaultHeaderTableSize);
  // Example: 0 then 4096 before a block gives smallest 0 and final 4096. Encode then sends an
  // update to 0, which empties the table, then one to 4096.
  smallest_pending_size_ = size_update_pending_ ? std::min(smallest_pending_size_, use) : use;
  final_pending_size_ = use;
  size_update_pending_ = true;
}

void HpackEncoder::Encode(std::span<const HeaderField> fields, std::string& out) {
  if (size_update_pending_) {
    size_update_pending_ = false;
    if (smallest_pending_size_ < final_pending_size_) {
      AppendHpackInteger(out, 0x20, 5, smallest_pending_size_);
      table_.SetMaxSize(smallest_pending_size_);
    }
    // No update is sent when the final size equals the one in use.
    if (final_pending_size_ != table_.max_size()) {
      AppendHpackInteger(out, 0x20, 5, final_pending_size_);
      table_.SetMaxSize(final_pending_size_);
    }
  }
  for (const HeaderField& f : fields) {
    const HeaderTable::Match match = table_.Find(f.name, f.value);
    if (match.exact) {
      AppendHpackInteger(out, 0x80, 7, match.index);
      continue;
    }
    // An entry larger than the table would only empty it on insertion, so such fields go without
    // indexing (the 0000 pattern) and leave the table untouched.
    const bool indexing = EntrySize(f.name, f.value) <= table_.max_size();
    if (indexing) {
      AppendHpackInteger(out, 0x40, 6, match.index);
    } else {
      AppendHpackInteger(out, 0x00, 4, match.index);
    }
    if (match.index == 0) AppendString(f.name, out);
    AppendString(f.value, out);
    // Inserted after the representation is written, in the same order as the decoder's insertion,
    // so both tables stay in step. match.index was already emitted, so any eviction here cannot
    // change it.
    if (indexing) table_.Insert(f.name, f.value);
  }
}

void HpackEncoder::AppendString(std::string_view s, std::string& out) const {
  if (huffman_ == Huffman::kWhenNotLonger) {
    const size_t coded = HuffmanEncodedLength(s);
    // Ties go to Huffman coding; the length written is the coded length, with the H bit set.
    if (coded <= s.size()) {
      AppendHpackInteger(out, 0x80, 7, coded);
      HuffmanEncode(s, out);
      return;
    }
  }
  AppendHpackInteger(out, 0x00, 7, s.size());
  out.append(s);
}

}  // namespace http2
